/*
 * Turns the text of a server frame into typed messages and those into broker events.
 * parse_atmosphere_frame cuts the text at '|', parses the parts as JSON and hands them to
 * WsEnvelope::read, which finds the type, account and body; into_message then picks a decoder by
 * type. A body its decoder refuses becomes an Unknown message that keeps only the type name, so
 * one bad body doesn't stop the rest of the frame. into_broker_events finally moves the contents
 * into events, which leaves the message spent. The envelope points into the JsonDoc, so it has to
 * be used up before that document is parsed again.
 */
#include "dxtrade/messages.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "debug.hpp"
#include "json_writer.hpp"

namespace velmora::dxtrade {

namespace {

using Idx = JsonDoc::Index;
using K = JsonDoc::Kind;
constexpr Idx kNone = JsonDoc::npos;

// ---- reading members of wire records ----------------------------------------------
//
// Each reader returns false when the member has the wrong kind (which fails
// the whole body). "Optional" members treat a missing member and null alike.

// The members of a record, looked up by name in an object or by position in
// the array form [m0, m1, ...]. Unknown members are ignored; members past the
// end of a short array count as missing.
template <std::size_t N>
bool record_fields(const JsonDoc& d, Idx node, const std::array<std::string_view, N>& names,
                   std::array<Idx, N>& out) {
    // Clearing first means a name that never turns up reads as missing, and that no index from an
    // earlier record survives when the caller's array is used again.
    out.fill(kNone);
    if (node == kNone) return false;
    const auto& n = d[node];
    if (n.kind == K::Object) {
        // Children are walked by index until the index reaches the node's end, which lies just
        // past its last child; next() is what steps over a child's own nested content.
        for (Idx c = JsonDoc::first_child(node); c != n.end; c = d.next(c)) {
            const std::string_view key = d[c].key;
            for (std::size_t k = 0; k < N; ++k) {
                if (key == names[k]) {
                    // When a key is repeated in the object, the later one overwrites the earlier,
                    // so the last occurrence counts.
                    out[k] = c;
                    break;
                }
            }
        }
        return true;
    }
    if (n.kind == K::Array) {
        // Refusing longer arrays also keeps out[k++] within bounds. With N = 2, [7] gives out =
        // {index of 7, kNone}, while [7, 8, 9] fails the record.
        if (n.count > N) return false;
        std::size_t k = 0;
        for (Idx c = JsonDoc::first_child(node); c != n.end; c = d.next(c)) out[k++] = c;
        return true;
    }
    return false;
}

// kNone has to be ruled out before the node is looked at, because it isn't a valid index into the
// document.
bool present(const JsonDoc& d, Idx i) { return i != kNone && d[i].kind != K::Null; }

bool opt_text(const JsonDoc& d, Idx i, std::optional<std::string>& out) {
    // Success without a value: out isn't touched, so whatever the caller had there stays. The
    // other opt_ readers do the same.
    if (!present(d, i)) return true;
    if (d[i].kind != K::String) return false;
    out.emplace(d[i].str);
    return true;
}

bool req_text(const JsonDoc& d, Idx i, std::string& out) {
    // Null isn't a String, so a required text fails on null as well as on a missing member.
    // req_int and req_number behave alike.
    if (i == kNone || d[i].kind != K::String) return false;
    out.assign(d[i].str);
    return true;
}

// integer: a literal without fraction or exponent that fits 64 signed bits.
bool opt_int(const JsonDoc& d, Idx i, std::optional<std::int64_t>& out) {
    if (!present(d, i)) return true;
    if (d[i].kind != K::Int) return false;
    out = d[i].i;
    return true;
}

bool req_int(const JsonDoc& d, Idx i, std::int64_t& out) {
    if (i == kNone || d[i].kind != K::Int) return false;
    out = d[i].i;
    return true;
}

bool opt_number(const JsonDoc& d, Idx i, std::optional<double>& out) {
    if (!present(d, i)) return true;
    // Looser than opt_int: the test is is_number rather than one kind, and the value is converted
    // to double.
    if (!d.is_number(i)) return false;
    out = d.as_double(i);
    return true;
}

bool req_number(const JsonDoc& d, Idx i, double& out) {
    if (i == kNone || !d.is_number(i)) return false;
    out = d.as_double(i);
    return true;
}

bool opt_bool(const JsonDoc& d, Idx i, std::optional<bool>& out) {
    if (!present(d, i)) return true;
    if (d[i].kind == K::True) {
        out = true;
        return true;
    }
    if (d[i].kind == K::False) {
        out = false;
        return true;
    }
    return false;
}

// A list member: absent/null leaves `out` empty; otherwise an array whose
// every element reads with `read`.
template <class T, class Read>
bool opt_list(const JsonDoc& d, Idx i, std::vector<T>& out, Read read) {
    if (!present(d, i)) return true;
    if (d[i].kind != K::Array) return false;
    // Space is taken once from the node's element count, so the loop doesn't reallocate as it
    // appends.
    out.reserve(d[i].count);
    for (Idx c = JsonDoc::first_child(i); c != d[i].end; c = d.next(c)) {
        T v{};
        // One bad element fails the whole list. The elements read before it remain in out, so a
        // caller must drop out when this returns false.
        if (!read(d, c, v)) return false;
        out.push_back(std::move(v));
    }
    return true;
}

// The body as a list: it must be an array and every element must read.
template <class T, class Read>
bool body_list(const JsonDoc& d, Idx i, std::vector<T>& out, Read read) {
    // opt_list accepts a missing or null list as empty; a message body may not be either, so the
    // kind is checked here first.
    if (i == kNone || d[i].kind != K::Array) return false;
    return opt_list(d, i, out, read);
}

// Gives req_text under the reader signature that opt_list expects for its elements.
bool read_text(const JsonDoc& d, Idx i, std::string& out) { return req_text(d, i, out); }

// A JSON object whose values are all texts.
bool text_map(const JsonDoc& d, Idx i, std::map<std::string, std::string>& out) {
    // A missing or null map fails here, unlike the optional lists; an empty object passes and
    // gives an empty map.
    if (i == kNone || d[i].kind != K::Object) return false;
    for (Idx c = JsonDoc::first_child(i); c != d[i].end; c = d.next(c)) {
        if (d[c].kind != K::String) return false;
        // emplace doesn't replace an existing entry, so with a repeated key the first value stays.
        // This is the reverse of record_fields, where the last one counts.
        out.emplace(std::string(d[c].key), std::string(d[c].str));
    }
    return true;
}

// Prices of summaries: null/missing -> absent, a number -> its value, "NaN" or
// "nan" -> absent, another string must parse as a decimal number.
bool nan_as_none_price(const JsonDoc& d, Idx i, std::optional<double>& out) {
    if (!present(d, i)) return true;
    if (d.is_number(i)) {
        const double v = d.as_double(i);
        if (!std::isnan(v)) out = v;
        return true;
    }
    if (d[i].kind != K::String) return false;
    std::string_view s = d[i].str;
    if (s == "NaN" || s == "nan") return true;
    // std::from_chars doesn't accept a leading plus sign, so one is taken off: "+1.5" is read as
    // 1.5.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Catches an empty text, a lone "+" and a second plus sign such as "++1".
    if (s.empty() || s.front() == '+') return false;
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it can't use, so the end pointer must be compared
    // too: "12abc" would otherwise pass as 12. A value outside the range of double sets ec and
    // fails as well.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    // from_chars also reads other spellings such as "NAN" as not-a-number; these end up absent
    // like the two spellings tested above.
    if (!std::isnan(v)) out = v;
    return true;
}

// Stands in for the creation time when a locate record carries none, in the same text form as
// converted wire times.
std::string now_iso() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return epoch_ms_to_iso(ms);
}

// ---- bodies -----------------------------------------------------------------------

bool read_account(const JsonDoc& d, Idx i, DxTradeAccount& a) {
    // The order of the names matters twice: it fixes the f[] indexes used below and the positions
    // in the array form of the record. Inserting or moving a name changes both. The other name
    // tables here work the same way.
    static constexpr std::array<std::string_view, 6> kNames = {
        "id", "accountCode", "paperMoney", "cashType", "tradeAssetTypes", "currency"};
    std::array<Idx, 6> f;
    if (!record_fields(d, i, kNames, f)) return false;
    if (f[0] == kNone) return false;  // id is required (any value, null included)
    // The id may be of any JSON kind, so it is kept as a JSON value here and only becomes text in
    // into_normalized.
    a.id = d.to_json(f[0]);
    if (!opt_text(d, f[1], a.accountCode) || !opt_bool(d, f[2], a.paperMoney) ||
        !opt_text(d, f[3], a.cashType) || !opt_text(d, f[5], a.currency))
        return false;
    // Reading into a local vector keeps two cases apart: a missing or null member leaves
    // tradeAssetTypes unset, while [] sets it to an empty list.
    if (present(d, f[4])) {
        std::vector<std::string> types;
        if (!opt_list(d, f[4], types, read_text)) return false;
        a.tradeAssetTypes = std::move(types);
    }
    return true;
}

bool decode_accounts(const JsonDoc& d, Idx body, msg::Accounts& out) {
    static constexpr std::array<std::string_view, 2> kNames = {"currentAccount", "availableAccounts"};
    std::array<Idx, 2> f;
    if (!record_fields(d, body, kNames, f)) return false;
    // A missing or null current account is fine and leaves the field unset, but one that is there
    // and doesn't read fails the whole message, list included.
    if (present(d, f[0])) {
        DxTradeAccount a;
        if (!read_account(d, f[0], a)) return false;
        out.current_account = std::move(a);
    }
    return opt_list(d, f[1], out.available_accounts, read_account);
}

bool decode_account_metrics(const JsonDoc& d, Idx body, velmora::AccountMetrics& out) {
    static constexpr std::array<std::string_view, 1> kNames = {"allMetrics"};
    std::array<Idx, 1> f;
    if (!record_fields(d, body, kNames, f)) return false;
    // Metrics have no useful empty form, so unlike the lists a null or missing allMetrics fails
    // the body.
    if (!present(d, f[0])) return false;
    auto m = account_metrics_from_json(d.to_json(f[0]));
    if (!m) return false;
    out = std::move(*m);
    return true;
}

// A list body read element by element with one of the core's record readers.
template <class T, class FromJson>
bool decode_records(const JsonDoc& d, Idx body, std::vector<T>& out, FromJson from_json) {
    return body_list(d, body, out, [&](const JsonDoc& doc, Idx i, T& v) {
        // The record readers work on nlohmann JSON, so each element is converted to that form
        // first. An empty result from the reader fails the element and, through body_list, the
        // whole body.
        auto r = from_json(doc.to_json(i));
        if (!r) return false;
        v = std::move(*r);
        return true;
    });
}

// Fills gaps in an order from its other fields. Apart from the renamed stop type, a value that is
// already set is left alone, so the server's own data takes precedence over what is derived here.
void normalize_order(Order& o, const std::string& account) {
    // An empty account text means the envelope had none; the field then stays unset rather than
    // becoming an empty text.
    if (!o.account && !account.empty()) o.account = account;
    if (!o.instrument && o.instruments && o.instruments->is_object() && !o.instruments->empty())
        o.instrument = o.instruments->begin().key();  // keys are kept in ascending byte order
    // The sign of the quantity gives the side: 100 and 0 give BUY, -100 gives SELL. The quantity
    // itself keeps its sign.
    if (!o.side && o.quantity) o.side = *o.quantity >= 0 ? "BUY" : "SELL";
    if (!o.tif && o.timeInForce) o.tif = *o.timeInForce;
    // This must come before the stop price step below, which tests for the new name; in the other
    // order a "STOP" order would not get its price from the leg.
    if (o.type == "STOP") o.type = "STOP_MARKET";  // one name for the stop market order everywhere
    // A stop market order has no limit: a price its leg carries is the stop.
    if (!o.stopPrice && o.type == "STOP_MARKET" && o.legs && !o.legs->empty()) o.stopPrice = o.legs->front().price;
    if (!o.issueTime && o.createdTime) o.issueTime = epoch_ms_to_iso(*o.createdTime);
    // The last fill is preferred to the last modification. With neither time known,
    // transactionTime stays unset.
    if (!o.transactionTime) {
        if (o.lastFillTime)
            o.transactionTime = epoch_ms_to_iso(*o.lastFillTime);
        else if (o.modifiedTime)
            o.transactionTime = epoch_ms_to_iso(*o.modifiedTime);
    }
}

// Elements without a symbol are dropped after they have been checked.
bool decode_quotes(const JsonDoc& d, Idx body, std::vector<PriceQuote>& out) {
    if (body == kNone || d[body].kind != K::Array) return false;
    static constexpr std::array<std::string_view, 5> kNames = {"symbol", "bid", "ask", "markPrice",
                                                               "date"};
    out.reserve(d[body].count);
    for (Idx c = JsonDoc::first_child(body); c != d[body].end; c = d.next(c)) {
        std::array<Idx, 5> f;
        if (!record_fields(d, c, kNames, f)) return false;
        std::optional<std::string> symbol;
        PriceQuote q;
        // Checking comes before the symbol test, so [{"bid":"x"}] fails the whole list even though
        // its element has no symbol and would have been dropped. The mark price is stored as the
        // last price.
        if (!opt_text(d, f[0], symbol) || !opt_number(d, f[1], q.bid) ||
            !opt_number(d, f[2], q.ask) || !opt_number(d, f[3], q.last) ||
            !opt_int(d, f[4], q.timestamp))
            return false;
        // Not an error: the element is well formed but can't be assigned to an instrument, so the
        // rest of the list is still used.
        if (!symbol) continue;
        q.symbol = std::move(*symbol);
        out.push_back(std::move(q));
    }
    return true;
}

bool decode_trades(const JsonDoc& d, Idx body, std::vector<PriceQuote>& out) {
    if (body == kNone || d[body].kind != K::Array) return false;
    static constexpr std::array<std::string_view, 6> kNames = {"symbol", "last",     "volume",
                                                               "quantity", "time", "lastDirection"};
    out.reserve(d[body].count);
    for (Idx c = JsonDoc::first_child(body); c != d[body].end; c = d.next(c)) {
        std::array<Idx, 6> f;
        if (!record_fields(d, c, kNames, f)) return false;
        std::optional<std::string> symbol;
        // These two are read only so that a wrong kind fails the body; their values are not passed
        // on.
        std::optional<std::int64_t> quantity, direction;
        PriceQuote q;
        if (!opt_text(d, f[0], symbol) || !opt_number(d, f[1], q.last) ||
            !opt_int(d, f[2], q.volume) || !opt_int(d, f[3], quantity) ||
            !opt_int(d, f[4], q.timestamp) || !opt_int(d, f[5], direction))
            return false;
        if (!symbol) continue;
        q.symbol = std::move(*symbol);
        out.push_back(std::move(q));
    }
    return true;
}

// Summaries are checked for their shape and then discarded.
bool check_summaries(const JsonDoc& d, Idx body) {
    // Returns true for an empty array too; only the shape decides whether the message is reported
    // as Summaries or as Unknown.
    if (body == kNone || d[body].kind != K::Array) return false;
    static constexpr std::array<std::string_view, 8> kNames = {
        "symbol",       "dayHigh",      "dayLow",       "dayOpen",
        "dayClosePrice", "prevDayClose", "openInterest", "quantity"};
    for (Idx c = JsonDoc::first_child(body); c != d[body].end; c = d.next(c)) {
        std::array<Idx, 8> f;
        if (!record_fields(d, c, kNames, f)) return false;
        std::optional<std::string> symbol;
        // One set of throwaway targets serves the whole loop body, as only the readers' return
        // values matter.
        std::optional<double> price;
        std::optional<std::int64_t> n;
        if (!opt_text(d, f[0], symbol)) return false;
        // Positions 1 to 5 are dayHigh to prevDayClose, which may come as numbers or as texts.
        // Positions 6 and 7 must be integers and are checked separately below.
        for (std::size_t k = 1; k <= 5; ++k)
            if (!nan_as_none_price(d, f[k], price)) return false;
        if (!opt_int(d, f[6], n) || !opt_int(d, f[7], n)) return false;
    }
    return true;
}

bool read_exchange(const JsonDoc& d, Idx i, LadderExchangeWire& out) {
    static constexpr std::array<std::string_view, 2> kNames = {"exchangeCode", "size"};
    std::array<Idx, 2> f;
    // The chain relies on && going left to right: record_fields has to fill f before the later
    // calls use it. The other short readers below are built the same way.
    return record_fields(d, i, kNames, f) && req_text(d, f[0], out.exchangeCode) &&
           req_int(d, f[1], out.size);
}

bool read_level(const JsonDoc& d, Idx i, LadderLevelWire& out) {
    static constexpr std::array<std::string_view, 3> kNames = {"price", "size", "marketMakerTOs"};
    std::array<Idx, 3> f;
    // Price and size are required, but a level without marketMakerTOs passes with an empty list.
    return record_fields(d, i, kNames, f) && req_number(d, f[0], out.price) &&
           req_int(d, f[1], out.size) && opt_list(d, f[2], out.marketMakerTOs, read_exchange);
}

bool read_book(const JsonDoc& d, Idx i, LadderBookWire& out) {
    static constexpr std::array<std::string_view, 3> kNames = {"orderBookSymbol", "bids", "asks"};
    static constexpr std::array<std::string_view, 2> kSymbol = {"symbol", "modelFilter"};
    std::array<Idx, 3> f;
    std::array<Idx, 2> s;
    // The nested symbol record is required, since record_fields returns false for kNone. The two
    // sides may be missing or null, which gives an empty side.
    return record_fields(d, i, kNames, f) && record_fields(d, f[0], kSymbol, s) &&
           req_text(d, s[0], out.orderBookSymbol.symbol) &&
           req_text(d, s[1], out.orderBookSymbol.modelFilter) &&
           opt_list(d, f[1], out.bids, read_level) && opt_list(d, f[2], out.asks, read_level);
}

bool read_print(const JsonDoc& d, Idx i, TimeAndSaleEntryWire& out) {
    static constexpr std::array<std::string_view, 5> kNames = {"time", "exchangeCode", "price",
                                                               "size", "type"};
    std::array<Idx, 5> f;
    // Size is read as a number here and may have a fraction, whereas the ladder's sizes must be
    // integers.
    return record_fields(d, i, kNames, f) && req_int(d, f[0], out.time) &&
           opt_text(d, f[1], out.exchangeCode) && req_number(d, f[2], out.price) &&
           req_number(d, f[3], out.size) && opt_text(d, f[4], out.type);
}

bool read_time_and_sale(const JsonDoc& d, Idx i, TimeAndSaleSymbolWire& out) {
    static constexpr std::array<std::string_view, 2> kNames = {"symbol", "list"};
    std::array<Idx, 2> f;
    return record_fields(d, i, kNames, f) && req_text(d, f[0], out.symbol) &&
           opt_list(d, f[1], out.list, read_print);
}

// Picks rejected orders out of a mixed list of notices. Unlike the other decoders it skips
// elements that don't match instead of failing on them, and it reports failure only when nothing
// was found.
bool decode_rejections(const JsonDoc& d, Idx body, std::vector<OrderRejection>& out) {
    if (body == kNone || d[body].kind != K::Array) return false;
    // Gives nothing both for a missing member and for one that isn't text, so the callers treat
    // the two alike. The view points into the document and is copied into a string before it
    // leaves this function.
    auto string_member = [&](Idx obj, std::string_view name) -> std::optional<std::string_view> {
        const Idx m = d.member(obj, name);
        if (m == kNone || d[m].kind != K::String) return std::nullopt;
        return d[m].str;
    };
    for (Idx item = JsonDoc::first_child(body); item != d[body].end; item = d.next(item)) {
        // An empty optional compares unequal to any text, so an item without a category is skipped
        // as well.
        if (string_member(item, "messageCategory") != "TRADE_LOG") continue;
        const Idx p = d.member(item, "parametersTO");
        if (p == kNone) continue;
        if (string_member(p, "orderStatus") != "REJECTED") continue;
        const std::string_view reason = string_member(p, "rejectReason").value_or("");
        const std::string_view symbol = string_member(p, "symbol").value_or("");
        std::string_view code = "";
        // orderKey is preferred and orderCode is the fallback. With neither, the code stays empty
        // and the rejection is still reported.
        if (auto k = string_member(p, "orderKey"))
            code = *k;
        else if (auto c = string_member(p, "orderCode"))
            code = *c;
        // A rejection without a reason has nothing to tell the user, so it is neither logged nor
        // counted.
        if (reason.empty()) continue;
        log_line(fmt::format("[ws] ORDER REJECTED: symbol={} reason={}", symbol, reason));
        out.push_back(OrderRejection{std::string(code), std::string(symbol), std::string(reason)});
    }
    // With no rejection found, into_message turns the whole MESSAGE frame into Unknown.
    return !out.empty();
}

// ---- short locate --------------------------------------------------------------------

bool decode_locate_destinations(const JsonDoc& d, Idx body, std::vector<std::string>& out) {
    static constexpr std::array<std::string_view, 1> kNames = {"destinationCodes"};
    std::array<Idx, 1> f;
    // A record without destinationCodes is still a success and gives an empty list.
    return record_fields(d, body, kNames, f) && opt_list(d, f[0], out, read_text);
}

// Members of a locate order default when missing; null is a wrong kind.
bool dflt_int(const JsonDoc& d, Idx i, std::int64_t& out) {
    // Nothing is written, so the default is whatever the caller initialised out with. The number
    // and text versions follow the same rule.
    if (i == kNone) return true;
    return req_int(d, i, out);
}
bool dflt_number(const JsonDoc& d, Idx i, double& out) {
    if (i == kNone) return true;
    return req_number(d, i, out);
}
bool dflt_text(const JsonDoc& d, Idx i, std::string& out) {
    if (i == kNone) return true;
    return req_text(d, i, out);
}

bool read_locate_order(const JsonDoc& d, Idx i, ShortLocateRequest& out) {
    static constexpr std::array<std::string_view, 15> kNames = {
        "orderId",     "accountId",      "accountCode",    "createdTime", "state",
        "symbol",      "requestedQuantity", "offerQuantity", "filledQuantity", "offerPrice",
        "fillPrice",   "totalPrice",     "provider",       "expiresIn",   "rejectReason"};
    std::array<Idx, 15> f;
    if (!record_fields(d, i, kNames, f)) return false;
    // These initial values are the defaults for missing members, and the later tests for "> 0"
    // depend on them: zero stands for not given.
    std::int64_t order_id = 0, created = 0, requested = 0, offer_qty = 0, filled = 0, expires = 0;
    std::string account_id, account_code, state, symbol, provider;
    double offer_price = 0, fill_price = 0, total_price = 0;
    std::optional<std::string> reject_reason;
    // Only orderId is required. Several members, such as the account, the fill figures and the
    // reject reason, are checked for their kind but not carried into the request.
    if (!req_int(d, f[0], order_id) || !dflt_text(d, f[1], account_id) ||
        !dflt_text(d, f[2], account_code) || !dflt_int(d, f[3], created) ||
        !dflt_text(d, f[4], state) || !dflt_text(d, f[5], symbol) ||
        !dflt_int(d, f[6], requested) || !dflt_int(d, f[7], offer_qty) ||
        !dflt_int(d, f[8], filled) || !dflt_number(d, f[9], offer_price) ||
        !dflt_number(d, f[10], fill_price) || !dflt_number(d, f[11], total_price) ||
        !dflt_text(d, f[12], provider) || !dflt_int(d, f[13], expires) ||
        !opt_text(d, f[14], reject_reason))
        return false;
    out.id = std::to_string(order_id);
    out.symbol = std::move(symbol);
    out.requestedQuantity = requested;
    out.destination = std::move(provider);
    // A missing state is an empty text here, which maps to Pending.
    out.status = locate_status_from_order_state(state);
    // An offer exists only with a positive quantity. Offer quantity 300 at price 0.01 with total 3
    // gives a quote with these figures; with quantity 0 the quote stays unset whatever the prices
    // say. An expiry of 0 leaves an empty expiry text.
    if (offer_qty > 0)
        out.quote = ShortLocateQuote{offer_qty, offer_price, total_price,
                                     expires > 0 ? epoch_ms_to_iso(expires) : std::string()};
    out.createdAt = created > 0 ? epoch_ms_to_iso(created) : now_iso();
    return true;
}

// Reads one body shape for several message types, where the same fact may come under different
// names. All members are checked first, then the alternatives are settled in a fixed order of
// preference.
bool decode_locate_update(const JsonDoc& d, Idx body, ShortLocateRequest& out) {
    static constexpr std::array<std::string_view, 15> kNames = {
        "id",           "requestId", "symbol",       "requestedQuantity", "quantity",
        "destination",  "status",    "availableQuantity", "rate",         "ratePerShare",
        "totalCost",    "expiresAt", "expirationTime", "createdTime",     "message"};
    std::array<Idx, 15> f;
    if (!record_fields(d, body, kNames, f)) return false;
    std::optional<std::string> id, request_id, symbol, destination, status, expires_at, message;
    std::optional<std::int64_t> requested, quantity, available, expiration, created;
    std::optional<double> rate, rate_per_share, total_cost;
    if (!opt_text(d, f[0], id) || !opt_text(d, f[1], request_id) || !opt_text(d, f[2], symbol) ||
        !opt_int(d, f[3], requested) || !opt_int(d, f[4], quantity) ||
        !opt_text(d, f[5], destination) || !opt_text(d, f[6], status) ||
        !opt_int(d, f[7], available) || !opt_number(d, f[8], rate) ||
        !opt_number(d, f[9], rate_per_share) || !opt_number(d, f[10], total_cost) ||
        !opt_text(d, f[11], expires_at) || !opt_int(d, f[12], expiration) ||
        !opt_int(d, f[13], created) || !opt_text(d, f[14], message))
        return false;
    // The request needs an identifier to be matched to anything, so a body with neither id nor
    // requestId fails. id takes precedence when both are there.
    if (id)
        out.id = std::move(*id);
    else if (request_id)
        out.id = std::move(*request_id);
    else
        return false;
    out.symbol = symbol.value_or("");
    // requestedQuantity takes precedence over quantity. It must be settled before the quote below,
    // which falls back on it.
    out.requestedQuantity = requested ? *requested : quantity.value_or(0);
    out.destination = destination.value_or("");
    out.status = locate_status_from_update_status(status);
    // Any one of these three is enough to make a quote; a total cost or an expiry alone is not.
    if (available || rate || rate_per_share) {
        ShortLocateQuote q;
        q.ratePerShare = rate_per_share ? *rate_per_share : rate.value_or(0);
        // Quantity and rate must be set before the total, which may be computed from them.
        // Requested 500, rate 0.02 and nothing else gives available 500 and total 500 * 0.02 = 10.
        q.availableQuantity = available.value_or(out.requestedQuantity);
        q.totalCost = total_cost ? *total_cost
                                 : static_cast<double>(q.availableQuantity) * q.ratePerShare;
        // A text expiry is used as it stands and takes precedence; a numeric one is milliseconds
        // since the epoch and is converted.
        if (expires_at)
            q.expiresAt = std::move(*expires_at);
        else if (expiration)
            q.expiresAt = epoch_ms_to_iso(*expiration);
        out.quote = std::move(q);
    }
    out.createdAt = created ? epoch_ms_to_iso(*created) : now_iso();
    return true;
}

// ---- frame parts ------------------------------------------------------------------

bool all_digits(std::string_view s) {
    // An empty text also counts as all digits, so the caller tests for emptiness on its own.
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool looks_like_tracking_id(std::string_view s) {
    // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens. Only the length and
    // the characters are tested, not where the hyphens stand.
    if (s.size() != 36) return false;
    for (char c : s) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

// Indexed by the variant's index, so the names must be in the order of its alternatives. The size
// comes from the variant: a name too many won't compile, but one too few would leave an empty name
// at the end.
constexpr std::array<std::string_view, std::variant_size_v<DxTradeMessage::Variant>> kKindNames = {
    "Accounts",        "AccountSwitched",         "AccountMetrics",    "Orders",
    "Positions",       "Instruments",             "Quotes",            "Trades",
    "Summaries",       "ShortLocateDestinations", "ShortLocateUpdate", "ShortLocateOrders",
    "DefaultRoutes",   "UserSettings",            "Ladder",            "TimeAndSale",
    "OrderRejectReasons", "Unknown"};

}  // namespace

// ---- public -----------------------------------------------------------------------------

std::string value_to_string(const nlohmann::json& v) {
    if (v.is_null()) return {};
    // Texts are returned without the quotes that dump would put around them.
    if (v.is_string()) return v.get_ref<const std::string&>();
    // Compact output on one line. The replace handler puts a substitute character in place of
    // invalid UTF-8, where the default handler would throw.
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Gives scalars their text directly from the node, which spares building a JSON value for the
// common ids; other kinds go through the overload above. A missing node gives an empty text, as
// null does.
std::string value_to_string(const JsonDoc& doc, JsonDoc::Index i) {
    if (i == kNone) return {};
    const auto& n = doc[i];
    switch (n.kind) {
        case K::Null: return {};
        case K::String: return std::string(n.str);
        case K::Int: return std::to_string(n.i);
        case K::Uint: return std::to_string(n.u);
        default: return value_to_string(doc.to_json(i));
    }
}

// Moves the fields out, so the source account is spent afterwards. The id becomes text here
// whatever its JSON kind was: 42 and "42" both give 42.
Account DxTradeAccount::into_normalized() && {
    Account a;
    a.id = value_to_string(id);
    a.accountCode = std::move(accountCode);
    a.paperMoney = paperMoney;
    a.cashType = std::move(cashType);
    a.tradeAssetTypes = std::move(tradeAssetTypes);
    a.currency = std::move(currency);
    return a;
}

ShortLocateStatus locate_status_from_order_state(std::string_view s) {
    if (s == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
    if (s == "LOCATE_OFFER_ACCEPTED" || s == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
    if (s == "EXPIRED") return ShortLocateStatus::Expired;
    if (s == "REJECTED") return ShortLocateStatus::Failed;
    // A state not named above, including the empty one, counts as still pending rather than as an
    // error.
    return ShortLocateStatus::Pending;
}

ShortLocateStatus locate_status_from_update_status(const std::optional<std::string>& status) {
    if (!status) return ShortLocateStatus::Pending;
    const std::string_view s = *status;
    if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
    if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
    // A refusal by the user is Declined, while a plain "REJECTED" below is Failed.
    if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
    if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
    if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
    return ShortLocateStatus::Pending;
}

std::optional<WsEnvelope> WsEnvelope::read(const JsonDoc& doc) {
    static constexpr std::array<std::string_view, 3> kNames = {"type", "accountId", "body"};
    std::array<Idx, 3> f;
    // The size is tested before root() so that an empty document is turned away without touching a
    // node.
    if (doc.size() == 0 || !record_fields(doc, doc.root(), kNames, f)) return std::nullopt;
    if (f[0] == kNone || doc[f[0]].kind != K::String) return std::nullopt;
    // Neither the account nor the body is checked here; either may be kNone. The envelope keeps a
    // pointer to doc, so doc has to outlive it.
    return WsEnvelope{doc[f[0]].str, &doc, f[1], f[2]};
}

DxTradeMessage WsEnvelope::into_message() && {
    const JsonDoc& d = *doc;
    const std::string_view t = type;
    // Shared way out for a type with no branch and for a body that doesn't decode. The type name
    // is copied, so the message doesn't depend on the document.
    auto unknown = [&] { return DxTradeMessage(msg::Unknown{std::string(t)}); };

    if (t == "QUOTE") {  // by far the most frequent type
        msg::Quotes m;
        if (!decode_quotes(d, body, m.quotes)) return unknown();
        return m;
    }
    if (t == "ACCOUNTS") {
        msg::Accounts m;
        if (!decode_accounts(d, body, m)) return unknown();
        return m;
    }
    // Here the account comes from the body, not from the envelope. If it is missing or isn't text,
    // the message is still delivered with account_id left at its default.
    if (t == "ACCOUNT_SWITCHED") {
        msg::AccountSwitched m;
        const Idx a = d.member(body, "accountId");
        if (a != kNone && d[a].kind == K::String) m.account_id.assign(d[a].str);
        return m;
    }
    if (t == "ACCOUNT_METRICS") {
        msg::AccountMetrics m;
        if (!decode_account_metrics(d, body, m.metrics)) return unknown();
        // The envelope's account may be a number or a text; both end up as text, and a missing one
        // as an empty text.
        m.account_id = value_to_string(d, account_id);
        return m;
    }
    if (t == "ORDERS") {
        msg::Orders m;
        if (!decode_records(d, body, m.orders, order_from_json)) return unknown();
        // Must be set before the loop below, which gives this account to orders that have none of
        // their own.
        m.account_id = value_to_string(d, account_id);
        for (Order& o : m.orders) normalize_order(o, m.account_id);
        return m;
    }
    if (t == "POSITIONS") {
        msg::Positions m;
        if (!decode_records(d, body, m.positions, position_from_json)) return unknown();
        m.account_id = value_to_string(d, account_id);
        return m;
    }
    if (t == "TRADE") {
        msg::Trades m;
        if (!decode_trades(d, body, m.quotes)) return unknown();
        return m;
    }
    if (t == "SUMMARY") {
        if (!check_summaries(d, body)) return unknown();
        // The checked values are dropped, so the message only records that a well-formed summary
        // arrived.
        return msg::Summaries{};
    }
    if (t == "SHORT_LOCATE_DESTINATIONS") {
        msg::ShortLocateDestinations m;
        if (!decode_locate_destinations(d, body, m.destinations)) return unknown();
        return m;
    }
    if (t == "SHORT_LOCATE_ORDER") {
        msg::ShortLocateOrders m;
        if (!body_list(d, body, m.requests, read_locate_order)) return unknown();
        return m;
    }
    // Four type names share one body shape and one decoder, and come out as the same message.
    if (t == "SHORT_LOCATE_UPDATE" || t == "SHORT_LOCATE_QUOTE" || t == "SHORT_LOCATE_STATUS" ||
        t == "SHORT_LOCATE_REQUEST") {
        msg::ShortLocateUpdate m;
        if (!decode_locate_update(d, body, m.request)) return unknown();
        return m;
    }
    if (t == "INSTRUMENTS") {
        msg::Instruments m;
        if (!decode_records(d, body, m.instruments, instrument_from_json)) return unknown();
        return m;
    }
    if (t == "CMEG_DEFAULT_BROKERAGE_ROUTING") {
        static constexpr std::array<std::string_view, 1> kNames = {"defaultRoutes"};
        std::array<Idx, 1> f;
        msg::DefaultRoutes m;
        if (!record_fields(d, body, kNames, f) || f[0] == kNone || d[f[0]].kind != K::Object)
            return unknown();
        // Two levels of map: an outer name leads to an object of texts. One inner value that isn't
        // text makes the whole message Unknown.
        for (Idx c = JsonDoc::first_child(f[0]); c != d[f[0]].end; c = d.next(c)) {
            std::map<std::string, std::string> routes;
            if (!text_map(d, c, routes)) return unknown();
            m.routes.emplace(std::string(d[c].key), std::move(routes));
        }
        return m;
    }
    if (t == "USER_SETTINGS") {
        static constexpr std::array<std::string_view, 1> kNames = {"settings"};
        std::array<Idx, 1> f;
        msg::UserSettings m;
        if (!record_fields(d, body, kNames, f) || !text_map(d, f[0], m.settings)) return unknown();
        return m;
    }
    if (t == "LADDER") {
        msg::Ladder m;
        if (!body_list(d, body, m.books, read_book)) return unknown();
        return m;
    }
    if (t == "TIME_AND_SALE") {
        msg::TimeAndSale m;
        if (!body_list(d, body, m.symbols, read_time_and_sale)) return unknown();
        return m;
    }
    if (t == "MESSAGE") {
        msg::OrderRejectReasons m;
        if (!decode_rejections(d, body, m.rejections)) return unknown();
        return m;
    }
    return unknown();
}

ParsedFrame parse_atmosphere_frame(std::string_view text) {
    ParsedFrame out;
    // One document serves all parts of the frame. That works because each envelope is turned into
    // a message that owns its data before the next parse replaces the content.
    JsonDoc doc;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t bar = text.find('|', pos);
        // For "12|{}" the bar is at 2, so the part is "12" and pos moves to 3. After a final '|'
        // pos equals the text's size, which substr accepts and answers with an empty part.
        const std::string_view part =
            text.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
        // Parts made of digits alone are skipped here because they would also parse as JSON
        // numbers.
        if (!part.empty() && !all_digits(part)) {
            // Only the first match is taken as the tracking id. The test comes before the JSON
            // parse, and a later part of the same form goes on to the parser instead.
            if (!out.tracking_id && looks_like_tracking_id(part)) {
                out.tracking_id.emplace(part);
            } else if (doc.parse(part)) {
                // Valid JSON without a text "type" member is passed over without producing a
                // message.
                if (auto env = WsEnvelope::read(doc)) out.messages.push_back(std::move(*env).into_message());
            }
        }
        if (bar == std::string_view::npos) break;
        pos = bar + 1;
    }
    return out;
}

std::string_view DxTradeMessage::kind_name() const {
    // An unknown message reports the type it arrived with, not the word from the table. The view
    // points into this message and is valid only as long as it lives.
    if (const auto* u = std::get_if<msg::Unknown>(&v_)) return u->msg_type;
    return kKindNames[v_.index()];
}

// Appends to out without clearing it, so the events of several messages can be gathered in one
// vector. A message may add none, one or many events.
void DxTradeMessage::into_broker_events(std::vector<BrokerEvent>& out) && {
    auto quotes = [&](std::vector<PriceQuote>& qs) {
        for (PriceQuote& q : qs) out.emplace_back(event::PriceUpdate{std::move(q)});
    };
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, msg::Accounts>) {
                event::Accounts e;
                if (m.current_account) e.current_account = std::move(*m.current_account).into_normalized();
                e.available_accounts.reserve(m.available_accounts.size());
                for (DxTradeAccount& a : m.available_accounts)
                    e.available_accounts.push_back(std::move(a).into_normalized());
                out.emplace_back(std::move(e));
            } else if constexpr (std::is_same_v<M, msg::AccountSwitched> ||
                                 std::is_same_v<M, msg::AccountMetrics> || std::is_same_v<M, msg::Orders> ||
                                 std::is_same_v<M, msg::Positions> || std::is_same_v<M, msg::Instruments> ||
                                 std::is_same_v<M, msg::ShortLocateDestinations> ||
                                 std::is_same_v<M, msg::ShortLocateUpdate> ||
                                 std::is_same_v<M, msg::DefaultRoutes> || std::is_same_v<M, msg::UserSettings>) {
                // These message types are alternatives of BrokerEvent themselves, so they are
                // moved in whole. A type added to this list must be one too, or the line won't
                // compile.
                out.emplace_back(std::move(m));  // the message is the event
            } else if constexpr (std::is_same_v<M, msg::Quotes> || std::is_same_v<M, msg::Trades> ||
                                 std::is_same_v<M, msg::Summaries>) {
                // Summaries take this path as well, but into_message builds them empty, so they
                // add no events.
                quotes(m.quotes);
            } else if constexpr (std::is_same_v<M, msg::ShortLocateOrders>) {
                for (ShortLocateRequest& r : m.requests)
                    out.emplace_back(event::ShortLocateUpdate{std::move(r)});
            } else if constexpr (std::is_same_v<M, msg::Ladder>) {
                for (LadderBookWire& b : m.books) {
                    // Only books with the "ORDER" filter become depth updates; other books are
                    // dropped without an event.
                    if (b.orderBookSymbol.modelFilter != "ORDER") continue;
                    // Turns one side of the book into depth levels in wire order, moving the
                    // exchange codes out of the wire records.
                    auto levels = [](std::vector<LadderLevelWire>& ls) {
                        std::vector<event::DepthLevel> r;
                        r.reserve(ls.size());
                        for (LadderLevelWire& l : ls) {
                            event::DepthLevel lv{l.price, l.size, {}};
                            lv.market_makers.reserve(l.marketMakerTOs.size());
                            for (LadderExchangeWire& x : l.marketMakerTOs)
                                lv.market_makers.push_back({std::move(x.exchangeCode), x.size});
                            r.push_back(std::move(lv));
                        }
                        return r;
                    };
                    out.emplace_back(event::DepthUpdate{std::move(b.orderBookSymbol.symbol),
                                                        levels(b.bids), levels(b.asks)});
                }
            } else if constexpr (std::is_same_v<M, msg::TimeAndSale>) {
                // One event per print. The symbol is copied rather than moved because every print
                // in the list needs it, and a missing exchange code becomes an empty text.
                for (TimeAndSaleSymbolWire& s : m.symbols)
                    for (TimeAndSaleEntryWire& e : s.list)
                        out.emplace_back(event::Trade{s.symbol, e.time, e.price, e.size,
                                                      e.exchangeCode.value_or("")});
            } else if constexpr (std::is_same_v<M, msg::OrderRejectReasons>) {
                for (OrderRejection& r : m.rejections) out.emplace_back(std::move(r));
            } else {
                // Unknown adds no event. The assertion makes a new message alternative without a
                // branch of its own a compile error instead of a silently lost message.
                static_assert(std::is_same_v<M, msg::Unknown>);
            }
        },
        v_);
}

// Convenience form for a single message; the work is done by the overload that appends.
std::vector<BrokerEvent> DxTradeMessage::into_broker_events() && {
    std::vector<BrokerEvent> out;
    std::move(*this).into_broker_events(out);
    return out;
}

// Writes the request by hand with its keys in ascending order. A map holding a = 1 gives
// {"body":{"settings":{"a":"1"}},"type":"SAVE_USER_SETTINGS"}; an empty map gives an empty
// settings object.
std::string save_user_settings_text(const std::map<std::string, std::string>& settings) {
    std::string out = R"({"body":{"settings":{)";
    bool first = true;
    for (const auto& [name, value] : settings) {  // std::map: ascending byte order
        if (!first) out.push_back(',');
        first = false;
        // Names and values both go through the JSON writer, so quotes and control characters in
        // them can't break the hand-built text.
        append_json_string(out, name);
        out.push_back(':');
        append_json_string(out, value);
    }
    // The first two braces close settings and body; the last one closes the outer object opened at
    // the start.
    out += R"(}},"type":"SAVE_USER_SETTINGS"})";
    return out;
}

}  // namespace velmora::dxtrade
