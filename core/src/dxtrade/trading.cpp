// Trading and market-data operations of DxTradeHandle.
//
// Every JSON body written here is compact with the members of each object in
// ascending byte order of their names: nlohmann::json's default object type is
// a std::map<std::string, ...>, which orders keys exactly that way. Its number
// printer writes doubles in floating form (150 -> 150.0, -0 -> -0.0), which is
// what the platform expects for prices and fractional quantities.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "dxtrade/handle.hpp"
#include "dxtrade/rest_answers.hpp"

namespace velmora::dxtrade {

using nlohmann::json;

namespace {

// Text that is not valid UTF-8 gets replacement characters here instead of an exception, so a
// badly encoded symbol does not stop an order or a subscription. close_position does not use this
// helper.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A signed 64-bit decimal integer: optional "+" or "-", then digits only.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    // std::from_chars takes a leading minus but not a plus, so the text is rebuilt without the
    // plus: "+12" gives 12 and "-7" gives -7. A lone sign, "12a" and 9223372036854775808, one
    // above the largest value, all give nullopt.
    std::string digits;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        if (s.front() == '-') digits.push_back('-');
        s.remove_prefix(1);
    }
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    digits.append(s);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

// The order quantity: positive, negated for "SELL". Whole non-zero amounts are
// JSON integers (clamped to the 64-bit range), everything else a float.
json signed_quantity(double quantity, std::string_view side) {
    // The side alone sets the sign: 100 or -100 with "SELL" becomes -100, and with any other side
    // 100. 2.5 stays a float, and so does 0.
    double q = std::fabs(quantity);
    if (side == "SELL") q = -q;
    if (quantity != 0 && q == std::floor(q)) {
        // 2^63 is exact as a double, while the largest int64 is not. The two tests keep
        // out-of-range values away from the cast below, which would be undefined for them.
        constexpr double two63 = 9223372036854775808.0;
        if (q >= two63) return std::numeric_limits<std::int64_t>::max();
        if (q <= -two63) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(q);
    }
    return q;
}

json string_array(const std::vector<std::string>& items) {
    json a = json::array();
    for (const auto& s : items) a.push_back(s);
    return a;
}

// Each symbol takes two entries, one per model filter, so three symbols give six. subscribe_depth
// builds its add and remove lists both this way.
json depth_entries(const std::vector<std::string>& symbols) {
    json a = json::array();
    for (const auto& s : symbols) {
        a.push_back(json{{"modelFilter", "ORDER"}, {"symbol", s}});
        a.push_back(json{{"modelFilter", "COMPOSITE_REGIONAL"}, {"symbol", s}});
    }
    return a;
}

// Only logs, whatever happened: a transport error, a line made by pre_check_line, or the status
// with a shortened body. It returns nothing, so the order in place_order cannot come to depend on
// it.
void log_pre_check(const Result<HttpReply>& reply) {
    if (!reply) {
        log_line(fmt::format("[order] pre-check failed (continuing): {}", reply.error().detail()));
        return;
    }
    if (auto line = pre_check_line(reply->status, reply->body)) {
        log_line(*line);
        return;
    }
    log_line(fmt::format("[order] pre-check response ({}): {}", reply->status,
                         first_chars(reply->body, 500)));
}

}  // namespace

// Builds one body, posts it to the pre-check address and then to the order address, and returns
// the server's raw answer to the second. A transport error or an error status of that second
// request becomes the caller's error. modify_order uses this for the replacement order.
Result<std::string> DxTradeHandle::place_order(
    const std::string& symbol, const std::string& side, const std::string& order_type,
    double quantity, std::optional<double> price, std::optional<double> stop_price,
    const std::string& time_in_force, std::optional<std::string> position_effect,
    std::optional<std::string> instrument_id) {
    const std::string account = current_account().value_or("");

    json leg = json::object();
    // An id that is not a whole 64-bit number is left out without an error, and the leg then names
    // the instrument by symbol alone.
    if (instrument_id)
        if (auto id = parse_i64(*instrument_id)) leg["instrumentId"] = *id;
    leg["positionEffect"] = position_effect.value_or("OPENING");
    leg["ratioQuantity"] = 1;
    leg["symbol"] = symbol;

    json body = json::object();
    body["accountId"] = account;
    if (default_stock_route_) body["additionalParameters"] = json{{"DXBRO_ROUTING", *default_stock_route_}};
    body["legs"] = json::array({leg});
    // A price that does not fit the order type is dropped here, not refused: a MARKET order with a
    // price goes out without limitPrice. modify_order refuses such a change before it gets this
    // far.
    if ((order_type == "LIMIT" || order_type == "STOP_LIMIT") && price) body["limitPrice"] = *price;
    body["orderSide"] = side;
    body["orderType"] = order_type;
    body["quantity"] = signed_quantity(quantity, side);
    // Made once per call, so the pre-check and the order carry the same requestId.
    body["requestId"] = request_id(tracking_id_);
    if ((order_type == "STOP_MARKET" || order_type == "STOP_LIMIT") && stop_price)
        body["stopPrice"] = *stop_price;
    body["timeInForce"] = time_in_force;

    const std::string payload = dump(body);
    log_line(fmt::format("[order] payload: {}", payload));

    // The buying-power pre-check is informative only; the order goes out whatever it says.
    const std::string pre_check_url = url("/api/prospectiveMetrics/orders/single");
    log_line(fmt::format("[order] POST {} (pre-check)", pre_check_url));
    log_pre_check(http_send_logged("POST", pre_check_url, payload));

    const std::string order_url = url("/api/orders/single");
    log_line(fmt::format("[order] POST {} (order)", order_url));
    auto reply = http_send_logged("POST", order_url, payload);
    if (!reply) return std::unexpected(reply.error());
    if (is_error_status(reply->status))
        return std::unexpected(
            Error::http(fmt::format("Order rejected: HTTP {} {}", reply->status, reply->body)));
    return std::move(reply->body);
}

// Both ids go into the query through encode_query_value, so that a character such as "&" in them
// does not start a new parameter. modify_order relies on the error returned here to stop before
// placing anything.
Result<std::string> DxTradeHandle::cancel_order(const std::string& account_id,
                                                const std::string& order_chain_id) {
    const std::string u = url(fmt::format("/api/orders/cancel?accountId={}&orderChainId={}",
                                          encode_query_value(account_id),
                                          encode_query_value(order_chain_id)));
    auto reply = http_send_logged("DELETE", u, "");
    if (!reply) return std::unexpected(reply.error());
    if (is_error_status(reply->status))
        return std::unexpected(
            Error::http(fmt::format("Cancel rejected: HTTP {} {}", reply->status, reply->body)));
    return std::move(reply->body);
}

// Replaces an order by cancelling it and placing a new one for what is left. Each check that can
// refuse the change stands before the cancel, so a refused change leaves the working order
// untouched. Prices and quantity missing from the change come from the working order.
Result<std::string> DxTradeHandle::modify_order(const Order& working, const OrderChange& change) {
    const std::string chain = working.orderChainId.value_or(working.orderId.value_or(""));
    auto refuse = [&](std::string_view why) {
        return std::unexpected(Error::http(fmt::format("Order {} not changed: {}", chain, why)));
    };
    if (chain.empty()) return refuse("no order chain id");
    const std::string symbol = working.instrument.value_or("");
    if (symbol.empty()) return refuse("no symbol");
    const std::string side = working.side.value_or("");
    if (side != "BUY" && side != "SELL") return refuse("no side");
    const std::string type = working.type.value_or("");
    const bool limit = type == "LIMIT" || type == "STOP_LIMIT";
    const bool stop = type == "STOP_MARKET" || type == "STOP_LIMIT";
    if (!limit && !stop && type != "MARKET") return refuse(fmt::format("order type {} cannot be replaced", type));
    if (change.price && !limit) return refuse(fmt::format("a {} order has no limit price", type));
    if (change.stop_price && !stop) return refuse(fmt::format("a {} order has no stop price", type));
    const auto price = change.price ? change.price : working.limitPrice;
    const auto stop_price = change.stop_price ? change.stop_price : working.stopPrice;
    // Written as a negated "greater than" so that NaN is refused along with zero, negative and
    // missing prices.
    if (limit && !(price && *price > 0)) return refuse("no limit price");
    if (stop && !(stop_price && *stop_price > 0)) return refuse("no stop price");
    // Quantities are the order's whole size, as on brokers that change orders
    // in place; what has filled already is not asked for again.
    const double filled = std::fabs(working.filledQuantity.value_or(0));
    // Example: an order for 100 with 30 filled. A change to 80 places 50; without a new quantity
    // the remaining 70 is used, or 100 - 30 = 70 when no non-zero remaining quantity is known.
    double quantity = 0;
    if (change.quantity) {
        quantity = *change.quantity - filled;
    } else if (working.remainingQuantity && std::fabs(*working.remainingQuantity) > 0) {
        quantity = std::fabs(*working.remainingQuantity);
    } else {
        quantity = std::fabs(working.quantity.value_or(0)) - filled;
    }
    // Lowering that order to 30 leaves 0, which is refused while the old order is still in place.
    if (!(quantity > 0)) return refuse(fmt::format("nothing left to order after {} filled", filled));
    std::optional<std::string> position_effect;
    // Taken over from the first leg, so that replacing a closing order does not produce an opening
    // one, which is place_order's default.
    if (working.legs && !working.legs->empty()) position_effect = working.legs->front().positionEffect;
    std::optional<std::string> instrument_id;
    // The object is keyed by symbol. The integer id becomes text here because place_order takes
    // text and parses it back; any other shape leaves the id out.
    if (working.instruments && working.instruments->is_object()) {
        auto it = working.instruments->find(symbol);
        if (it != working.instruments->end() && it->is_object()) {
            auto id = it->find("id");
            if (id != it->end() && id->is_number_integer()) instrument_id = std::to_string(id->get<std::int64_t>());
        }
    }
    const std::string account = working.account.value_or(current_account().value_or(""));

    // Nothing is placed unless the old order is known to be cancelled.
    auto cancelled = cancel_order(account, chain);
    if (!cancelled) return std::unexpected(cancelled.error());
    // Prices that do not belong to the type are held back, since the working order may carry them
    // anyway.
    auto placed = place_order(symbol, side, type, quantity, limit ? price : std::nullopt,
                              stop ? stop_price : std::nullopt,
                              working.tif.value_or(working.timeInForce.value_or("DAY")), position_effect,
                              instrument_id);
    // By now the old order is cancelled, so this failure has its own error kind: the caller must
    // not assume that an order is still working.
    if (!placed) return std::unexpected(Error::not_replaced(placed.error().detail()));
    return "Replaced: new order " + *placed;
}

// Names the position by code and symbol and sends no quantity. Without a current account it leaves
// accountId out, where place_order sends an empty one.
Result<std::string> DxTradeHandle::close_position(const std::string& position_code,
                                                  const std::string& symbol) {
    const auto account = current_account();
    json key = json::object();
    if (account) key["accountId"] = *account;
    key["positionCode"] = position_code;
    key["symbol"] = symbol;
    // A fresh random id for each call, where place_order builds its requestId from tracking_id_.
    const json body{{"positionKey", key}, {"requestId", request_id(random_uuid_v4())}};
    std::string payload;
    try {
        payload = body.dump();  // strict: text that is not UTF-8 is refused, not altered
    } catch (const json::exception& e) {
        return std::unexpected(
            Error::http(fmt::format("Failed to serialize close-position payload: {}", e.what())));
    }
    auto reply = http_send_logged("POST", url("/api/positions/close"), payload);
    if (!reply) return std::unexpected(reply.error());
    if (is_error_status(reply->status))
        return std::unexpected(
            Error::http(fmt::format("Close rejected: HTTP {} {}", reply->status, reply->body)));
    return std::move(reply->body);
}

// instrumentTypes is given once per type asked for, here stocks and ETFs. An answer that cannot be
// read is an error, not an empty list.
Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(const std::string& query) {
    const std::string u = url(fmt::format(
        "/api/suggest/multiasset?text={}&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
        encode_query_value(query)));
    auto reply = http_send_logged("GET", u, "");
    if (!reply) return std::unexpected(reply.error());
    if (is_error_status(reply->status))
        return std::unexpected(
            Error::http(fmt::format("search_symbol HTTP {} {}", reply->status, reply->body)));
    auto hits = read_suggestions(reply->body);
    if (!hits)
        return std::unexpected(
            Error::http(fmt::format("search_symbol parse error: {}", hits.error().detail())));
    return hits;
}

Result<Instrument> DxTradeHandle::get_instrument_info(const std::string& symbol) {
    const std::string u =
        url(fmt::format("/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true",
                        encode_query_value(symbol)));
    auto reply = http_send_logged("GET", u, "");
    if (!reply) return std::unexpected(reply.error());
    if (is_error_status(reply->status))
        return std::unexpected(
            Error::http(fmt::format("get_instrument_info HTTP {} {}", reply->status, reply->body)));
    auto fail = [](std::string_view why) {
        return std::unexpected(Error::http(fmt::format("get_instrument_info parse error: {}", why)));
    };
    auto instrument = read_instrument_info(reply->body);
    if (!instrument) return fail(instrument.error().detail());
    return instrument;
}

// Sends two requests, the symbols first and then the market data, and returns success without
// looking at either reply. It only adds: symbolsToRemove is empty.
Result<void> DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
    (void)http_send_logged("PUT", url("/api/instruments/subscribeInstrumentSymbols"),
                           dump(json{{"instruments", string_array(symbols)}}));
    (void)http_send_logged(
        "PUT", url("/api/marketdata"),
        dump(json{{"symbolsToAdd", string_array(symbols)}, {"symbolsToRemove", json::array()}}));
    return {};
}

// The symbols pass through depth_entries, so each one appears twice in its list. The reply is not
// looked at.
Result<void> DxTradeHandle::subscribe_depth(const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) {
    (void)http_send_logged(
        "PUT", url("/api/marketdepth"),
        dump(json{{"symbolsToAdd", depth_entries(add)}, {"symbolsToRemove", depth_entries(remove)}}));
    return {};
}

Result<void> DxTradeHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                                  const std::vector<std::string>& remove) {
    (void)http_send_logged(
        "PUT", url("/api/timeandsale"),
        dump(json{{"symbolsToAdd", string_array(add)}, {"symbolsToRemove", string_array(remove)}}));
    return {};
}

// Success says only that the request was attempted: the result carries no orders, and the reply is
// dropped. Both times go into the query as given.
Result<void> DxTradeHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
    (void)http_send_logged("POST", url(fmt::format("/api/orders/historyToOrders?from={}&to={}", from_ms, to_ms)),
                           "");
    return {};
}

}  // namespace velmora::dxtrade
