/*
 * Translates TWS reports into the core records. The small string mappers handle status, order
 * type, side, time in force and security type, and the record builders call them while copying
 * fields across. Optional members are filled only when the report holds a usable value, so a
 * reader can tell "absent" from zero. Order identity goes both ways: order_chain_id writes the
 * text and parse_order_chain_id reads it back. The functions keep no state between calls apart
 * from one constant lookup table.
 */
#include "ibkr/types.hpp"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "ibkr/tws/wire.hpp"

namespace velmora::ibkr {

std::string normalize_order_status(std::string_view s) {
    // Matching is exact and case-sensitive. PreSubmitted counts as pending, so an order turns
    // WORKING only with "Submitted".
    if (s == "ApiPending" || s == "PendingSubmit" || s == "PreSubmitted") return "PENDING";
    if (s == "Submitted") return "WORKING";
    if (s == "Filled") return "FILLED";
    if (s == "Cancelled" || s == "ApiCancelled") return "CANCELLED";
    if (s == "Inactive") return "REJECTED";
    return std::string(s);
}

std::string order_type_from_ibkr(std::string_view t) {
    if (t == "MKT") return "MARKET";
    if (t == "LMT") return "LIMIT";
    if (t == "STP") return "STOP_MARKET";
    if (t == "STP LMT") return "STOP_LIMIT";
    return std::string(t);
}

std::string side_from_ibkr(std::string_view action) { return action == "BUY" ? "BUY" : "SELL"; }

std::string tif_from_ibkr(std::string_view tif) {
    if (tif == "GTC" || tif == "IOC" || tif == "GTD") return std::string(tif);
    return "DAY";
}

std::string security_type_name(std::string_view t) {
    // Built once on first use. The string_view keys point at literals, which live as long as the
    // program.
    static const std::map<std::string_view, const char*> names = {
        {"STK", "Stock"},      {"OPT", "Option"},        {"FUT", "Future"},     {"IND", "Index"},
        {"FOP", "FuturesOption"}, {"CASH", "ForexPair"}, {"BAG", "Spread"},     {"WAR", "Warrant"},
        {"BOND", "Bond"},      {"CMDTY", "Commodity"},   {"NEWS", "News"},      {"FUND", "MutualFund"},
        {"CRYPTO", "Crypto"},  {"CFD", "CFD"},           {"CONTFUT", "ContinuousFuture"},
    };
    auto it = names.find(t);
    return it == names.end() ? std::string(t) : std::string(it->second);
}

Account account_from_ibkr(const std::string& id) {
    Account a;
    a.id = id;
    a.accountCode = id;
    // rfind with position 0 can match only at the start, so this is a prefix test: "DU123" is
    // paper, "U123" is not.
    a.paperMoney = id.rfind("DU", 0) == 0;
    a.currency = "USD";
    return a;
}

Position position_from_ibkr(const tws::Position& p) {
    Position out;
    const std::string con_id = std::to_string(p.contract.con_id);
    // The contract id is part of the uid because one account can hold several contracts with the
    // same symbol, such as a stock and its options.
    out.uid = p.account + "-" + con_id;
    out.accountId = p.account;
    out.positionKey = PositionKey{con_id, p.contract.symbol};
    out.quantity = p.position;
    // Cost ignores direction while quantity keeps its sign: -100 at an average of 25.5 gives a
    // cost of 2550.
    out.cost = std::fabs(p.position) * p.avg_cost;
    out.costBasis = p.avg_cost;
    out.symbol = p.contract.symbol;
    return out;
}

Order order_from_ibkr(const tws::OpenOrder& o, const std::optional<tws::OrderStatus>& status) {
    Order out;
    out.account = o.account;
    out.orderId = std::to_string(o.order_id);
    out.orderChainId = order_chain_id(o.client_id, o.order_id, o.perm_id);
    out.type = order_type_from_ibkr(o.order_type);
    out.instrument = o.contract.symbol;
    // A separate status report takes precedence over the status carried by the open order. Without
    // one, the fill quantities and average price below are left at their defaults.
    out.status = normalize_order_status(status ? status->status : o.status);
    out.side = side_from_ibkr(o.action);
    out.tif = tif_from_ibkr(o.tif);
    out.timeInForce = out.tif;
    out.quantity = o.total_quantity;
    // TWS writes 0.0 as the limit price of orders that have none (MKT, STP).
    const bool has_limit = o.order_type.find("LMT") != std::string::npos;
    // Zero is dropped only when the type has no "LMT" in it; a limit order priced at 0 keeps its
    // price.
    if (o.limit_price && (has_limit || *o.limit_price != 0)) out.limitPrice = *o.limit_price;
    // The stop price of a stop order travels in auxPrice.
    if ((o.order_type == "STP" || o.order_type == "STP LMT") && o.aux_price) out.stopPrice = *o.aux_price;
    if (status) {
        out.filledQuantity = status->filled;
        out.remainingQuantity = status->remaining;
        // An average of 0 means nothing has filled yet, so it is not passed on as a price.
        if (status->avg_fill_price > 0) out.averagePrice = status->avg_fill_price;
    }
    return out;
}

std::string order_chain_id(std::int32_t client_id, std::int32_t order_id, std::int64_t perm_id) {
    // An order typed into TWS has id 0, and a negative one once TWS binds it
    // to API client 0: only its permId stays the same.
    if (order_id <= 0) return "perm:" + std::to_string(perm_id);
    // Client 7 with order 42 gives "7:42"; order id 0 with permId 123 takes the branch above and
    // gives "perm:123".
    return std::to_string(client_id) + ":" + std::to_string(order_id);
}

namespace {
std::optional<std::int32_t> parse_i32(std::string_view s) {
    auto v = tws::parse_int(s);
    // Out-of-range numbers are refused, since a narrowed value could name a different order.
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}
}  // namespace

std::optional<OrderRef> parse_order_chain_id(std::string_view text) {
    OrderRef ref;
    // Tested before the colon search, which would otherwise take "perm" for a client id. On
    // success client_id stays empty and order_id 0, so a perm_id above 0 marks this form.
    if (text.starts_with("perm:")) {
        auto perm = tws::parse_int(text.substr(5));
        if (!perm || *perm <= 0) return std::nullopt;
        ref.perm_id = *perm;
        return ref;
    }
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
        ref.client_id = parse_i32(text.substr(0, colon));
        // A colon demands a readable client: ":42" fails instead of falling back to the
        // connection's own client. "42" alone leaves client_id empty.
        if (!ref.client_id) return std::nullopt;
        text.remove_prefix(colon + 1);
    }
    auto id = parse_i32(text);
    if (!id) return std::nullopt;
    ref.order_id = *id;
    return ref;
}

AccountMetrics metrics_from_summary(const std::map<std::string, double>& v) {
    // Uses find rather than operator[], which a const map lacks, and keeps a missing tag distinct
    // from a reported 0.
    auto get = [&](const char* tag) -> std::optional<double> {
        auto it = v.find(tag);
        return it == v.end() ? std::nullopt : std::optional<double>(it->second);
    };
    AccountMetrics m;
    m.availableFunds = get("AvailableFunds");
    m.openPl = get("UnrealizedPnL");
    m.equity = get("EquityWithLoanValue");
    m.initialMargin = get("InitMarginReq");
    m.maintenanceMargin = get("MaintMarginReq");
    m.netLiquidation = get("NetLiquidation");
    m.cashWithoutLoan = get("TotalCashValue");
    m.stockBuyingPower = get("BuyingPower");
    m.dayClosedPl = get("RealizedPnL");
    return m;
}

Instrument instrument_from_ibkr(const tws::ContractDetails& d) {
    Instrument i;
    i.id = std::to_string(d.contract.con_id);
    i.symbol = d.contract.symbol;
    // contractData carries no separate description; the long name is the description.
    if (!d.long_name.empty()) i.description = d.long_name;
    i.type = security_type_name(d.contract.sec_type);
    i.currency = d.contract.currency;
    if (d.min_tick > 0) i.priceIncrement = d.min_tick;
    // An empty or unreadable multiplier fails to parse and leaves the member untouched, so no
    // multiplier is made up.
    if (auto m = tws::parse_double(d.contract.multiplier)) i.multiplier = *m;
    std::string hours;
    std::size_t start = 0;
    const std::string& th = d.trading_hours;
    // Rejoins the semicolon-separated sessions with "; " and drops empty pieces: "A;;B;" becomes
    // "A; B". The last piece needs no closing semicolon, as the end of the text stands in for it.
    while (start < th.size()) {
        std::size_t semi = th.find(';', start);
        if (semi == std::string::npos) semi = th.size();
        if (semi > start) {
            if (!hours.empty()) hours += "; ";
            hours += th.substr(start, semi - start);
        }
        start = semi + 1;
    }
    if (!hours.empty()) i.tradingHours = hours;
    return i;
}

SymbolSuggest suggest_from_ibkr(const tws::SymbolSample& s) {
    SymbolSuggest out;
    out.id = std::to_string(s.contract.con_id);
    out.symbol = s.contract.symbol;
    // Empty description and exchange texts are skipped, so those members keep their defaults
    // instead of holding blank strings.
    if (!s.description.empty()) out.description = s.description;
    out.instrument_type = security_type_name(s.contract.sec_type);
    if (!s.contract.primary_exchange.empty()) out.exchange = s.contract.primary_exchange;
    return out;
}

}  // namespace velmora::ibkr
