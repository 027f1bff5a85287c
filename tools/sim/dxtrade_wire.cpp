/*
 * Turns market engine records into the text and JSON that the DXtrade front sends, with no state
 * kept between calls. Push messages go through envelope, which wraps a body with its type and
 * account, serialises it and hands the text to frame for the length prefix; error_body returns
 * bare serialised JSON without that prefix. The record builders return Json values, so the caller
 * decides whether one becomes a push body, a list element or an HTTP answer. They share a few
 * number helpers, so prices, quantities and absent values look the same across messages. Keys come
 * out in the order they are assigned, because Json is the ordered variant.
 */
#include "sim/dxtrade_wire.hpp"

#include <cmath>
#include <limits>

namespace velmora::sim::dxtrade {

// Counts from lead bytes alone, without decoding or validating. For example "a€😀" is 1 + 3 + 4 = 8
// bytes but counts 1 + 1 + 2 = 4, and 4 is what a JavaScript string length gives. Using the byte
// count instead would make the reader wait for characters that belong to the next message.
std::size_t utf16_length(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        n += (c >= 0xF0) ? 2 : 1;          // four-byte sequences are surrogate pairs
    }
    return n;
}

// The length covers the message only, not its own digits or the bar. An empty message gives "0|".
std::string frame(std::string_view message) {
    std::string out = std::to_string(utf16_length(message));
    out += '|';
    out += message;
    return out;
}

// The trailing bar is part of the message and is counted. With tracking id "abc" and 60000 ms the
// message is "abc|60000|X|", 12 characters, so the frame is "12|abc|60000|X|".
std::string handshake_frame(const std::string& tracking_id, std::int64_t heartbeat_ms) {
    return frame(tracking_id + "|" + std::to_string(heartbeat_ms) + "|X|");
}

std::string heartbeat_frame() { return frame("X"); }

// Takes the body by value so a caller can move a large one in. dump throws on strings that are not
// valid UTF-8, so the record texts placed in a body must be UTF-8.
std::string envelope(std::string_view type, const std::string& account, Json body) {
    Json e;
    e["type"] = type;
    e["accountId"] = account.empty() ? Json(nullptr) : Json(account);
    e["body"] = std::move(body);
    return frame(e.dump());
}

// Keeps 100.0 from printing as "100.0": whole values go out as 100, while 0.5 stays a double. The
// bound 9.0e15 lies below 2^53, where doubles still hold every integer exactly, so the cast loses
// nothing. Infinities and NaN skip the cast, which would be undefined for them, and the library
// serialises them as null.
Json number(double v) {
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15)
        return static_cast<std::int64_t>(v);
    return v;
}

// Four decimals: 1.23456 becomes 12345.6, rounds to 12346 and comes back as 1.2346. Non-finite
// values pass through unchanged.
double price(double v) {
    if (!std::isfinite(v)) return v;
    return std::round(v * 10000.0) / 10000.0;
}

namespace {

// Separates "no price" (null) from a real price of zero. The value is ignored when present is
// false, so callers may pass any placeholder.
Json opt_price(double v, bool present) { return present ? Json(price(v)) : Json(nullptr); }

// Rounds to the nearest integer with halves away from zero, so 2.5 gives 3 and -2.5 gives -3. The
// input must be finite and fit in 64 bits. Unlike number, it drops fractions.
std::int64_t whole(double v) { return static_cast<std::int64_t>(std::llround(v)); }

}  // namespace

std::string error_body(std::string_view code, std::string_view description) {
    Json j;
    j["errorCode"] = code;
    j["description"] = description;
    return j.dump();
}

// The switch has no default, so a compiler can warn when a new state is added without a text. The
// return after it covers values outside the enumerators. Note the wire spelling CANCELED with one
// L.
std::string order_status_text(OrderState s) {
    switch (s) {
        case OrderState::Working:
            return "WORKING";
        case OrderState::PartiallyFilled:
            return "PARTIALLY_FILLED";
        case OrderState::Filled:
            return "FILLED";
        case OrderState::Cancelled:
            return "CANCELED";
        case OrderState::Rejected:
            return "REJECTED";
    }
    return "WORKING";
}

std::string order_type_text(OrderType t) { return to_string(t); }

std::string tif_text(TimeInForce t) {
    switch (t) {
        case TimeInForce::Day:
            return "DAY";
        case TimeInForce::Gtc:
            return "GTC";
        case TimeInForce::Ioc:
            return "IOC";
    }
    return "DAY";
}

std::string order_code(OrderId id) { return "DX" + std::to_string(id); }

// These are the client's words, not the engine's: a pending locate reads as a price inquiry and an
// accepted one as filled. A failed locate shares the text REJECTED with rejected orders, so the
// text alone does not tell the two apart.
std::string locate_state_text(LocateState s) {
    switch (s) {
        case LocateState::Pending:
            return "PRICE_INQUIRED";
        case LocateState::Offered:
            return "LOCATE_OFFER_RECEIVED";
        case LocateState::Accepted:
            return "LOCATE_FILLED";
        case LocateState::Declined:
            return "LOCATE_OFFER_DECLINED";
        case LocateState::Expired:
            return "EXPIRED";
        case LocateState::Failed:
            return "REJECTED";
    }
    return "PRICE_INQUIRED";
}

Json account_json(const Account& a) {
    Json j;
    j["id"] = a.id;
    j["accountCode"] = a.id;
    j["paperMoney"] = a.paper;
    j["cashType"] = "MARGIN";
    j["tradeAssetTypes"] = Json::array({"STOCK", "ETF"});
    j["currency"] = "USD";
    return j;
}

// The null is assigned first so that currentAccount is present, and ahead of the list, even when
// current matches no account. The matching account appears twice, once as current and once in the
// list, which keeps the order of the input.
Json accounts_body(const std::vector<Account>& all, const std::string& current) {
    Json body;
    body["currentAccount"] = nullptr;
    Json list = Json::array();
    for (const auto& a : all) {
        if (a.id == current) body["currentAccount"] = account_json(a);
        list.push_back(account_json(a));
    }
    body["availableAccounts"] = std::move(list);
    return body;
}

Json metrics_body(const AccountMetrics& m) {
    // Rounds to cents, unlike price with its four decimals: 1234.567 becomes 1234.57. Equity feeds
    // both equity and netLiquidation, and cash feeds both cashWithoutLoan and settledFunds, so
    // each pair must stay equal.
    auto money = [](double v) { return std::round(v * 100.0) / 100.0; };
    Json all;
    all["availableFunds"] = money(m.available_funds);
    all["openPl"] = money(m.unrealized_pnl);
    all["equity"] = money(m.equity);
    all["initialMargin"] = money(m.initial_margin);
    all["maintenanceMargin"] = money(m.maintenance_margin);
    all["netLiquidation"] = money(m.equity);
    all["cashWithoutLoan"] = money(m.cash);
    all["stockBuyingPower"] = money(m.buying_power);
    all["settledFunds"] = money(m.cash);
    all["dayClosedPl"] = money(m.day_closed_pnl);
    all["dayNetPl"] = money(m.day_net_pnl);
    all["dayOpenPl"] = money(m.day_open_pnl);
    Json body;
    body["allMetrics"] = std::move(all);
    return body;
}

Json instrument_json(const Instrument& i) {
    Json j;
    j["id"] = i.id;
    j["symbol"] = i.symbol;
    j["description"] = i.description;
    j["type"] = "STOCK";
    j["subtype"] = "COMMON";
    j["currency"] = "USD";
    j["currencyPrecision"] = 2;
    j["precision"] = 2;
    j["pipsSize"] = i.tick_size;
    j["quantityIncrement"] = 1;
    j["quantityPrecision"] = 0;
    j["priceIncrement"] = i.tick_size;
    j["lotSize"] = 1;
    j["multiplier"] = 1;
    j["open"] = true;
    j["tradingHours"] = "09:30-16:00 America/New_York";
    Json fields;
    fields["EXCHANGE"] = i.exchange;
    fields["SECTOR"] = i.sector;
    fields["INDUSTRY"] = i.industry;
    // The flag is inverted and sent as text, not as a JSON boolean: a hard-to-borrow instrument
    // gives "false".
    fields["VELOCITY_EASY_TO_BORROW"] = i.hard_to_borrow ? "false" : "true";
    j["additionalFields"] = std::move(fields);
    return j;
}

Json order_json(const Order& o, const Instrument* instrument, const std::string& position_effect) {
    // Selling is shown by a negative quantity, while filled and remaining amounts keep their own
    // sign. A sell of 100 with 40 filled goes out as quantity -100, filledQuantity 40 and, while
    // still open, remainingQuantity 60.
    const double sign = o.side == Side::Sell ? -1.0 : 1.0;
    // Both tests are needed: the type must use the price and the optional must hold one. The flags
    // also guard the dereferences below, since opt_price's argument is evaluated before the call.
    const bool limit = has_limit(o.type) && o.limit_price.has_value();
    const bool stop = is_stop(o.type) && o.stop_price.has_value();
    const bool filled = o.filled > 0;
    // A finished order has nothing left to fill, even if it was cancelled partway, so cancelling
    // after 40 of 100 reports 0 and not 60.
    const double remaining = is_final(o.state) ? 0.0 : o.remaining();

    Json leg;
    leg["instrument"] = o.symbol;
    leg["positionEffect"] = position_effect;
    leg["price"] = opt_price(limit ? *o.limit_price : 0, limit);
    leg["legRatio"] = 1;
    leg["quantity"] = number(sign * o.quantity);
    leg["filledQuantity"] = number(o.filled);
    leg["remainingQuantity"] = number(remaining);
    leg["averagePrice"] = opt_price(o.avg_fill_price, filled);

    Json instruments = Json::object();
    Json ref;
    // The instrument pointer may be null. The id is then null, while the symbol still comes from
    // the order.
    ref["id"] = instrument ? Json(instrument->id) : Json(nullptr);
    ref["symbol"] = o.symbol;
    ref["type"] = "STOCK";
    instruments[o.symbol] = std::move(ref);

    Json j;
    j["orderId"] = o.id;
    j["orderCode"] = order_code(o.id);
    j["version"] = o.version;
    j["clientOrderId"] = o.client_ref;
    j["legCount"] = 1;
    j["type"] = order_type_text(o.type);
    j["status"] = order_status_text(o.state);
    j["finalStatus"] = is_final(o.state);
    // The leg is moved out here, so it must be complete before this line and not used after it.
    j["legs"] = Json::array({std::move(leg)});
    j["orderChainId"] = o.id;
    j["quantity"] = number(sign * o.quantity);
    j["limitPrice"] = opt_price(limit ? *o.limit_price : 0, limit);
    j["stopPrice"] = opt_price(stop ? *o.stop_price : 0, stop);
    j["averagePrice"] = opt_price(o.avg_fill_price, filled);
    j["filledQuantity"] = number(o.filled);
    j["remainingQuantity"] = number(remaining);
    j["rejectReason"] = o.state == OrderState::Rejected ? Json(o.reject_text) : Json(nullptr);
    j["timeInForce"] = tif_text(o.tif);
    j["instruments"] = std::move(instruments);
    j["createdTime"] = o.created_ms;
    j["modifiedTime"] = o.modified_ms;
    j["lastFillTime"] = filled ? Json(o.modified_ms) : Json(nullptr);
    return j;
}

Json position_json(const Position& p, const std::string& position_code, const std::string& user) {
    Json key;
    key["instrumentId"] = p.instrument_id;
    key["positionCode"] = position_code;
    Json j;
    j["uid"] = position_code;
    j["accountId"] = p.account;
    j["positionKey"] = std::move(key);
    j["quantity"] = number(p.quantity);
    // Cost and openCost use avg_price, costBasis uses avg_cost; keep the two averages apart. The
    // products take the sign of the quantity, so -100 at an avg_price of 5.25 gives -525.
    j["cost"] = price(p.quantity * p.avg_price);
    j["costBasis"] = price(p.quantity * p.avg_cost);
    j["openCost"] = price(p.quantity * p.avg_price);
    j["marginRate"] = 0.25;
    j["time"] = p.opened_ms;
    j["modifiedTime"] = p.modified_ms;
    j["userLogin"] = user;
    j["takeProfit"] = nullptr;
    j["stopLoss"] = nullptr;
    j["symbol"] = p.symbol;
    return j;
}

Json quote_json(const Quote& q) {
    Json j;
    j["symbol"] = q.symbol;
    j["bid"] = price(q.bid);
    j["ask"] = price(q.ask);
    j["markPrice"] = price(q.last);
    j["date"] = q.time_ms;
    return j;
}

Json trade_json(const Quote& q, bool up_tick) {
    Json j;
    j["symbol"] = q.symbol;
    j["last"] = price(q.last);
    j["volume"] = q.volume;
    j["quantity"] = whole(q.last_size);
    j["time"] = q.time_ms;
    // There is no value for an unchanged price: the caller has to settle such a trade as up or
    // down.
    j["lastDirection"] = up_tick ? 1 : -1;
    return j;
}

Json summary_json(const Instrument& i, double day_open, double day_high, double day_low) {
    Json j;
    j["symbol"] = i.symbol;
    j["dayHigh"] = price(day_high);
    j["dayLow"] = price(day_low);
    j["dayOpen"] = price(day_open);
    j["dayClosePrice"] = "NaN";  // the day has not closed
    j["prevDayClose"] = price(i.prev_close);
    j["openInterest"] = 0;
    return j;
}

Json ladder_book(const Depth& d, const std::string& model) {
    // Converts one side and keeps the order of the levels as given; a side without levels becomes
    // an empty array, not null. Sizes are rounded to whole shares.
    auto side = [&](const std::vector<DepthLevel>& levels) {
        Json out = Json::array();
        for (const auto& l : levels) {
            Json level;
            level["price"] = price(l.price);
            level["size"] = whole(l.size);
            Json makers = Json::array();
            // Models other than "ORDER" still get a marketMakerTOs key, but with an empty array,
            // so a reader can iterate over it in either case.
            if (model == "ORDER") {
                for (const auto& m : l.makers) {
                    Json mm;
                    mm["exchangeCode"] = m.name;
                    mm["size"] = whole(m.size);
                    makers.push_back(std::move(mm));
                }
            }
            level["marketMakerTOs"] = std::move(makers);
            out.push_back(std::move(level));
        }
        return out;
    };
    Json book;
    Json sym;
    sym["symbol"] = d.symbol;
    sym["modelFilter"] = model;
    book["orderBookSymbol"] = std::move(sym);
    book["bids"] = side(d.bids);
    book["asks"] = side(d.asks);
    return book;
}

Json time_and_sale_json(const std::string& symbol, const std::vector<Print>& prints) {
    Json list = Json::array();
    for (const auto& p : prints) {
        Json e;
        e["time"] = p.time_ms;
        e["exchangeCode"] = p.exchange;
        e["price"] = price(p.price);
        e["size"] = number(p.size);
        // A buyer who starts the trade lifts the ask, so the print is marked AT_ASK; otherwise the
        // seller hit the bid.
        e["type"] = p.buyer_initiated ? "AT_ASK" : "AT_BID";
        list.push_back(std::move(e));
    }
    Json j;
    j["symbol"] = symbol;
    j["list"] = std::move(list);
    return j;
}

Json rejection_message(const Order& o, const std::string& code, std::int64_t now_ms) {
    Json params;
    params["orderKey"] = code;
    params["orderCode"] = code;
    params["orderStatus"] = "REJECTED";
    params["rejectReason"] = o.reject_text;
    params["symbol"] = o.symbol;
    params["side"] = o.side == Side::Sell ? "SELL" : "BUY";
    // The quantity is not negated for a sell, unlike in order_json, because the side has a field
    // of its own here.
    params["quantity"] = number(o.quantity);
    Json item;
    item["key"] = "order.rejected";
    item["messageCategory"] = "TRADE_LOG";
    item["timestamp"] = now_ms;
    item["parametersTO"] = std::move(params);
    return item;
}

Json locate_order_json(const Locate& l) {
    // The offer terms stay zero while a price is still being asked for or after a failure, even if
    // the record holds an offered amount. Declined and expired locates with an offered amount keep
    // showing their terms.
    const bool offer =
        l.offered > 0 && l.state != LocateState::Pending && l.state != LocateState::Failed;
    Json j;
    j["orderId"] = l.id;
    j["accountId"] = l.account;
    j["accountCode"] = l.account;
    j["createdTime"] = l.created_ms;
    j["state"] = locate_state_text(l.state);
    j["symbol"] = l.symbol;
    j["requestedQuantity"] = whole(l.requested);
    j["offerQuantity"] = offer ? whole(l.offered) : 0;
    // An accepted locate counts as filled for the whole offer, not for the requested amount: with
    // 500 requested and 300 offered, accepting gives filledQuantity 300.
    j["filledQuantity"] = l.state == LocateState::Accepted ? whole(l.offered) : 0;
    j["offerPrice"] = offer ? price(l.price_per_share) : 0.0;
    j["fillPrice"] = l.state == LocateState::Accepted ? price(l.price_per_share) : 0.0;
    j["totalPrice"] = offer ? price(l.total_price) : 0.0;
    j["provider"] = l.destination;
    j["expiresIn"] = offer ? l.expires_ms : 0;
    j["rejectReason"] = l.state == LocateState::Failed ? Json(l.reason) : Json(nullptr);
    return j;
}

Json locate_declined_json(const Locate& l) {
    Json j;
    // The id is sent as text here, while locate_order_json passes it on as stored.
    j["id"] = std::to_string(l.id);
    j["symbol"] = l.symbol;
    j["requestedQuantity"] = whole(l.requested);
    j["destination"] = l.destination;
    j["status"] = "DECLINED";
    j["createdTime"] = l.created_ms;
    return j;
}

Json suggest_json(const Instrument& i) {
    Json j;
    j["id"] = i.id;
    j["name"] = i.symbol;
    j["description"] = i.description;
    j["type"] = "STOCK";
    j["exchange"] = i.exchange;
    j["tickSize"] = i.tick_size;
    return j;
}

}  // namespace velmora::sim::dxtrade
