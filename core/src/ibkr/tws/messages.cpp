/*
 * Translates between TWS message payloads and typed structs, in both directions, for one fixed
 * server version. Incoming, decode_message splits a payload into fields, reads the message id from
 * the first, and lets decode_body pick the layout, which pulls the remaining fields through the
 * reader R in wire order. A bad field throws inside the decoders and leaves decode_message as a
 * DecodeError, as do fields left over at the end, so callers see no exception for a malformed
 * layout. Outgoing, each encoder writes its fields in the order TWS expects and returns a finished
 * frame; sending it is up to the caller. Fields carry no names on the wire, so adding, dropping or
 * swapping a single read or write shifts the meaning of what follows.
 */
#include "ibkr/tws/messages.hpp"

#include <cmath>

#include "ibkr/tws/wire.hpp"

namespace velmora::ibkr::tws {

namespace {

// Thrown only inside this file and turned into DecodeError by decode_message.
struct Underrun {
    // The cursor's or decoder's error travels unchanged; decode_message adds the message name in
    // front of its text.
    Error error;
};

// Field reader that throws on any mismatch, so each layout reads as a plain list.
class R {
public:
    // Holds a reference, not a copy, so the reads made here move the cursor that decode_message
    // checks for leftovers afterwards. The cursor must outlive the reader.
    explicit R(FieldCursor& c) : c_(c) {}
    // Turns a failed read into a throw, which abandons the half-filled struct of the decoder that
    // was running. On success the value is moved out, so strings are not copied a second time.
    template <class T>
    static T get(std::expected<T, Error> r) {
        if (!r) throw Underrun{r.error()};
        return std::move(*r);
    }
    std::string str() { return get(c_.str()); }
    // Used in place of str() for free text meant for people: error messages, warnings, long names
    // and descriptions.
    std::string text() { return get(c_.text()); }
    std::int32_t i32() { return get(c_.int32()); }
    std::optional<std::int32_t> oi32() { return get(c_.opt_int32()); }
    std::int64_t i64() { return get(c_.int64()); }
    double dbl() { return get(c_.dbl()); }
    std::optional<double> odbl() { return get(c_.opt_dbl()); }
    double dec() { return get(c_.decimal()); }
    bool b() { return get(c_.boolean()); }
    // A size that may be missing: empty, negative (TWS's -1) or a sentinel is unset.
    std::optional<double> odec() {
        std::string f = str();
        // Drops thousands separators before parsing, so "1,200" is read as 1200. A field holding
        // nothing but commas ends up empty and counts as unset.
        std::erase(f, ',');
        if (f.empty()) return std::nullopt;
        auto v = parse_double(f);
        if (!v) throw Underrun{Error::make(Error::Kind::protocol, "not a decimal: \"" + f + "\"")};
        // Zero passes and stays a real size, distinct from unset. The upper bound catches huge
        // placeholder values such as the largest 64-bit integer, about 9.22e18.
        if (*v < 0 || *v >= 9e18) return std::nullopt;
        return v;
    }
    void skip(std::size_t n = 1) {
        auto r = c_.skip(n);
        if (!r) throw Underrun{r.error()};
    }
    // Reads a repeat count and checks it against the fields still unread. Each repeated item takes
    // at least one field, so a larger count cannot be genuine; with 10 fields left, 11 is refused.
    // The bound also keeps loops and products such as legs * 8 small when the input is corrupt. It
    // does not prove that items of several fields fit; the reads that follow find that out.
    std::size_t count(const char* what) {
        const std::int32_t n = i32();
        if (n < 0 || static_cast<std::size_t>(n) > c_.remaining()) {
            throw Underrun{Error::make(Error::Kind::protocol,
                                       std::string("impossible ") + what + " count " + std::to_string(n))};
        }
        return static_cast<std::size_t>(n);
    }

private:
    FieldCursor& c_;
};

// Splits the comma-separated account list by hand and drops empty pieces. For "A1, A2," the pieces
// are "A1", " A2" (trimmed to "A2") and an empty one after the last comma, which leaves two
// accounts. An empty list gives no accounts and is not an error.
ManagedAccounts decode_managed_accounts(R& r) {
    r.skip();  // version
    ManagedAccounts m;
    const std::string list = r.str();
    std::size_t start = 0;
    // The comparison includes equality so that the piece after a trailing comma, or an empty list,
    // still gets one pass. When no comma is left, start becomes size + 1 and the loop ends.
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string id = list.substr(start, comma - start);
        // Trim spaces that some gateways put after commas.
        while (!id.empty() && id.front() == ' ') id.erase(id.begin());
        while (!id.empty() && id.back() == ' ') id.pop_back();
        if (!id.empty()) m.accounts.push_back(std::move(id));
        start = comma + 1;
    }
    return m;
}

// The id may name an order or a request; this decoder does not tell them apart and leaves that to
// whoever routes the message, by the ranges the ids are handed out from.
ErrorMessage decode_error(R& r) {
    r.skip();  // version
    ErrorMessage e;
    e.id = r.i32();
    e.code = r.i32();
    e.message = r.text();
    e.advanced_order_reject_json = r.str();
    return e;
}

// The contract as positions, open orders and executions carry it.
void read_contract(R& r, Contract& c) {
    // Eleven fields, starting with the contract id. The primary exchange is not among them, so
    // that member keeps its default. Contract details arrive in another order and are read
    // separately in decode_contract_data.
    c.con_id = r.i32();
    c.symbol = r.str();
    c.sec_type = r.str();
    c.last_trade_date_or_contract_month = r.str();
    c.strike = r.dbl();
    c.right = r.str();
    c.multiplier = r.str();
    c.exchange = r.str();
    c.currency = r.str();
    c.local_symbol = r.str();
    c.trading_class = r.str();
}

Position decode_position(R& r) {
    r.skip();  // version
    Position p;
    p.account = r.str();
    read_contract(r, p.contract);
    // Read with dec() and not odec(), because a short position is negative and odec() would turn
    // it into an unset value.
    p.position = r.dec();
    p.avg_cost = r.dbl();
    return p;
}

// Moves past one condition without keeping it. The type decides how many fields follow the
// conjunction, so a time condition takes four fields in all: type, conjunction and two more. An
// unknown type has to throw, since its length is unknown and the rest of the order could not be
// lined up.
void skip_order_condition(R& r) {
    const std::int32_t type = r.i32();
    r.skip();  // conjunction "a" / "o"
    switch (type) {
        case 1: r.skip(5); break;  // price: isMore, price, conId, exchange, triggerMethod
        case 3: r.skip(2); break;  // time: isMore, time
        case 4: r.skip(2); break;  // margin: isMore, percent
        case 5: r.skip(3); break;  // execution: secType, exchange, symbol
        case 6: r.skip(4); break;  // volume: isMore, volume, conId, exchange
        case 7: r.skip(4); break;  // percent change: isMore, changePercent, conId, exchange
        default:
            throw Underrun{Error::make(Error::Kind::protocol, "unknown order condition type " + std::to_string(type))};
    }
}

// Walks the full open order layout but keeps a small part of it. The fields that are dropped must
// still be consumed in order, and reading them with their own type instead of skip() makes a
// shifted layout fail early, at the first value that does not parse. Several blocks are present or
// absent depending on an earlier field, so those deciding values are read into locals first. This
// message has no version field.
OpenOrder decode_open_order(R& r) {
    OpenOrder o;
    o.order_id = r.i32();
    read_contract(r, o.contract);
    o.action = r.str();
    o.total_quantity = r.dec();
    o.order_type = r.str();
    // Both prices are optional, so an order type that has no limit or stop price does not appear
    // to have one of 0.
    o.limit_price = r.odbl();
    o.aux_price = r.odbl();
    o.tif = r.str();
    o.oca_group = r.str();
    o.account = r.str();
    r.skip(3);  // openClose, origin, orderRef
    o.client_id = r.i32();
    o.perm_id = r.i64();
    o.outside_rth = r.b();
    r.b();      // hidden
    r.odbl();   // discretionaryAmt
    r.skip(2);  // goodAfterTime, sharesAllocation
    r.skip(3);  // faGroup, faMethod, faPercentage
    r.skip(3);  // modelCode, goodTillDate, rule80A
    r.odbl();   // percentOffset
    r.skip();   // settlingFirm
    r.i32();    // shortSaleSlot
    r.skip();   // designatedLocation
    r.i32();    // exemptCode
    r.i32();    // auctionStrategy
    r.odbl();   // startingPrice
    r.odbl();   // stockRefPrice
    r.odbl();   // delta
    r.odbl();   // stockRangeLower
    r.odbl();   // stockRangeUpper
    r.oi32();   // displaySize
    r.b();      // blockOrder
    r.b();      // sweepToFill
    r.b();      // allOrNone
    r.oi32();   // minQty
    o.oca_type = r.i32();
    r.b();      // eTradeOnly
    r.b();      // firmQuoteOnly
    r.odbl();   // nbboPriceCap
    o.parent_id = r.i32();
    r.i32();    // triggerMethod
    r.odbl();   // volatility
    r.oi32();   // volatilityType
    // This string decides whether the eight delta-neutral fields are on the wire. The auxiliary
    // price comes between the two, so the value has to be kept until that price is read.
    const std::string delta_neutral_order_type = r.str();
    r.odbl();   // deltaNeutralAuxPrice
    if (!delta_neutral_order_type.empty()) {
        // conId, settlingFirm, clearingAccount, clearingIntent, openClose, shortSale,
        // shortSaleSlot, designatedLocation
        r.skip(8);
    }
    r.oi32();   // continuousUpdate
    r.oi32();   // referencePriceType
    r.odbl();   // trailStopPrice
    r.odbl();   // trailingPercent
    r.odbl();   // basisPoints
    r.oi32();   // basisPointsType
    r.skip();   // comboLegsDescrip
    // Eight fields per leg: two legs make 16 fields to pass over. With no legs the count is 0 and
    // nothing is skipped.
    const std::size_t legs = r.count("combo leg");
    r.skip(legs * 8);
    // A separate count from the one above, with one field per entry instead of eight.
    const std::size_t order_legs = r.count("order combo leg");
    r.skip(order_legs);
    // Each parameter is a tag and a value, so three of them take six fields.
    const std::size_t routing = r.count("smart combo routing param");
    r.skip(routing * 2);
    r.oi32();   // scaleInitLevelSize
    r.oi32();   // scaleSubsLevelSize
    // Seven further scale fields follow when the increment is set and above zero. An unset or zero
    // increment means they are absent, and skipping them anyway would swallow the hedge type and
    // what comes after it.
    const auto scale_price_increment = r.odbl();
    if (scale_price_increment && *scale_price_increment > 0) r.skip(7);
    const std::string hedge_type = r.str();
    if (!hedge_type.empty()) r.skip();  // hedgeParam
    r.b();      // optOutSmartRouting
    r.skip(2);  // clearingAccount, clearingIntent
    r.b();      // notHeld
    // The flag itself says whether the three contract fields follow.
    if (r.b()) r.skip(3);  // deltaNeutralContract: conId, delta, price
    // The parameter count exists on the wire only when a strategy is named. With an empty
    // strategy, the next field is already the solicited flag, and reading a count would shift
    // everything behind it.
    const std::string algo_strategy = r.str();
    if (!algo_strategy.empty()) {
        const std::size_t params = r.count("algo param");
        r.skip(params * 2);
    }
    r.b();      // solicited
    r.b();      // whatIf
    o.status = r.str();
    // Passed over without parsing, since none of these figures is kept.
    r.skip(9);  // margin before / change / after, as text
    o.commission = r.odbl();
    r.odbl();   // minCommission
    r.odbl();   // maxCommission
    o.commission_currency = r.str();
    o.warning_text = r.text();
    r.b();      // randomizeSize
    r.b();      // randomizePrice
    // Five extra fields come with this order type, which is why order_type must have been read by
    // now.
    if (o.order_type == "PEG BENCH") r.skip(5);
    // The two flags after the conditions are sent when there is at least one condition. One time
    // condition therefore takes 1 + 4 + 2 = 7 fields, while no conditions take just the count.
    const std::size_t conditions = r.count("condition");
    if (conditions > 0) {
        for (std::size_t i = 0; i < conditions; ++i) skip_order_condition(r);
        r.b();  // conditionsIgnoreRth
        r.b();  // conditionsCancelOrder
    }
    r.skip();   // adjustedOrderType
    r.odbl();   // triggerPrice
    r.odbl();   // trailStopPrice (again)
    r.odbl();   // lmtPriceOffset
    r.odbl();   // adjustedStopPrice
    r.odbl();   // adjustedStopLimitPrice
    r.odbl();   // adjustedTrailingAmount
    r.i32();    // adjustableTrailingUnit
    r.skip(3);  // softDollarTier name, value, display name
    r.odbl();   // cashQty
    r.b();      // dontUseAutoPriceForHedge
    r.b();      // isOmsContainer
    r.b();      // discretionaryUpToLimitPrice
    r.b();      // usePriceMgmtAlgo
    r.oi32();   // duration
    r.oi32();   // postToAts
    r.b();      // autoCancelParent
    r.oi32();   // minTradeQty
    r.oi32();   // minCompeteSize
    r.odbl();   // competeAgainstBestOffset
    r.odbl();   // midOffsetAtWhole
    r.odbl();   // midOffsetAtHalf
    return o;
}

// No version field here: the order id comes right after the message id. Filled and remaining go
// through dec(), so fractional quantities survive.
OrderStatus decode_order_status(R& r) {
    OrderStatus s;
    s.order_id = r.i32();
    s.status = r.str();
    s.filled = r.dec();
    s.remaining = r.dec();
    s.avg_fill_price = r.dbl();
    s.perm_id = r.i64();
    s.parent_id = r.i32();
    s.last_fill_price = r.dbl();
    s.client_id = r.i32();
    s.why_held = r.str();
    s.mkt_cap_price = r.dbl();
    return s;
}

// exec_id is also the first value kept from a commission report, so it can be used to join a fill
// to its commission, which arrives as a message of its own.
Execution decode_execution(R& r) {
    Execution e;
    e.req_id = r.i32();
    e.order_id = r.i32();
    read_contract(r, e.contract);
    e.exec_id = r.str();
    e.time = r.str();
    e.account = r.str();
    e.exchange = r.str();
    e.side = r.str();
    e.shares = r.dec();
    e.price = r.dbl();
    e.perm_id = r.i64();
    e.client_id = r.i32();
    e.liquidation = r.i32();
    e.cum_qty = r.dec();
    e.avg_price = r.dbl();
    e.order_ref = r.str();
    e.ev_rule = r.str();
    e.ev_multiplier = r.odbl();
    e.model_code = r.str();
    e.last_liquidity = r.i32();
    e.pending_price_revision = r.b();
    return e;
}

CommissionReport decode_commission(R& r) {
    r.skip();  // version
    CommissionReport c;
    c.exec_id = r.str();
    c.commission = r.dbl();
    c.currency = r.str();
    // Optional so that a result that was not reported stays distinct from a profit of exactly 0.
    // The two yield fields below follow the same rule.
    c.realized_pnl = r.odbl();
    c.yield = r.odbl();
    c.yield_redemption_date = r.oi32();
    return c;
}

// Two nested lists: a count of samples, and within each sample a count of derivative types. The
// inner list has to be consumed fully before the description, which sits directly behind it.
SymbolSamples decode_symbol_samples(R& r) {
    SymbolSamples s;
    s.req_id = r.i32();
    const std::size_t n = r.count("symbol sample");
    for (std::size_t i = 0; i < n; ++i) {
        // Declared inside the loop, so each sample starts empty and the derivative types of one do
        // not carry over into the next.
        SymbolSample x;
        x.contract.con_id = r.i32();
        x.contract.symbol = r.str();
        x.contract.sec_type = r.str();
        x.contract.primary_exchange = r.str();
        x.contract.currency = r.str();
        const std::size_t d = r.count("derivative security type");
        for (std::size_t k = 0; k < d; ++k) x.derivative_sec_types.push_back(r.str());
        x.description = r.text();
        x.issuer_id = r.str();
        s.samples.push_back(std::move(x));
    }
    return s;
}

// Fills the details and the contract inside them from one interleaved sequence: the market name
// comes before the trading class, the contract id follows it, and the multiplier follows the
// minimum tick. That is why read_contract cannot be used here.
ContractDetails decode_contract_data(R& r) {
    ContractDetails d;
    d.req_id = r.i32();
    Contract& c = d.contract;
    c.symbol = r.str();
    c.sec_type = r.str();
    c.last_trade_date_or_contract_month = r.str();
    c.strike = r.dbl();
    c.right = r.str();
    c.exchange = r.str();
    c.currency = r.str();
    c.local_symbol = r.str();
    d.market_name = r.str();
    c.trading_class = r.str();
    c.con_id = r.i32();
    d.min_tick = r.dbl();
    c.multiplier = r.str();
    d.order_types = r.str();
    d.valid_exchanges = r.str();
    d.price_magnifier = r.i32();
    d.under_con_id = r.i32();
    d.long_name = r.text();
    c.primary_exchange = r.str();
    d.contract_month = r.str();
    d.industry = r.str();
    d.category = r.str();
    d.subcategory = r.str();
    d.time_zone_id = r.str();
    d.trading_hours = r.str();
    d.liquid_hours = r.str();
    d.ev_rule = r.str();
    d.ev_multiplier = r.odbl();
    const std::size_t ids = r.count("security id");
    for (std::size_t i = 0; i < ids; ++i) {
        // Tag and value are read in two separate statements on purpose. C++ does not fix the order
        // in which function arguments are evaluated, so two str() calls inside emplace_back could
        // swap them.
        std::string tag = r.str();
        std::string value = r.str();
        d.sec_ids.emplace_back(std::move(tag), std::move(value));
    }
    d.agg_group = r.i32();
    d.under_symbol = r.str();
    d.under_sec_type = r.str();
    d.market_rule_ids = r.str();
    d.real_expiration_date = r.str();
    d.stock_type = r.str();
    d.min_size = r.dec();
    d.size_increment = r.dec();
    d.suggested_size_increment = r.dec();
    return d;
}

// Serves both depth messages. The l2 form has two more fields, the market maker between position
// and operation and the smart depth flag at the end, making nine fields with the version against
// seven. The l2 member records which form arrived, since in the plain form those two keep their
// defaults.
MarketDepth decode_market_depth(R& r, bool l2) {
    r.skip();  // version
    MarketDepth d;
    d.l2 = l2;
    d.req_id = r.i32();
    d.position = r.i32();
    if (l2) d.market_maker = r.str();
    d.operation = r.i32();
    d.side = r.i32();
    d.price = r.dbl();
    d.size = r.dec();
    if (l2) d.smart_depth = r.b();
    return d;
}

// The request id, type and time are common to the types handled here, and the type decides what
// follows. Price, size, flags and exchange are filled for types 1 and 2 alone; for the others they
// keep their defaults, so a consumer must look at tick_type before using them.
TickByTick decode_tick_by_tick(R& r) {
    TickByTick t;
    t.req_id = r.i32();
    t.tick_type = r.i32();
    t.time = r.i64();
    switch (t.tick_type) {
        case 0:
            break;  // none
        case 1:
        case 2: {
            t.price = r.dbl();
            t.size = r.dec();
            // Two flags packed into one number: 1 sets past_limit, 2 sets unreported, and 3 sets
            // both. Higher bits are ignored.
            const std::int32_t mask = r.i32();
            t.past_limit = (mask & 1) != 0;
            t.unreported = (mask & 2) != 0;
            t.exchange = r.str();
            t.special_conditions = r.str();
            break;
        }
        case 3:
            // These values are not kept, but they must be consumed, or decode_message would reject
            // the message for its leftover fields.
            r.skip(5);
            break;  // bid, ask, bid size, ask size, mask
        case 4:
            r.skip(1);
            break;  // midpoint
        default:
            throw Underrun{Error::make(Error::Kind::protocol,
                                       "unknown tick-by-tick type " + std::to_string(t.tick_type))};
    }
    return t;
}

// -1 is TWS's "no price" (e.g. no bid outside trading hours).
std::optional<double> tick_price_value(std::optional<double> p) {
    // Exactly -1 becomes unset. Other negative prices pass through, as does a value that was
    // already missing.
    if (p && *p == -1) return std::nullopt;
    return p;
}

// Chooses the layout by message id; the id itself has been consumed before this call. Some
// messages start with a version field, which is skipped, and others, such as tick_req_params and
// pnl, go straight to their data. Whether a case begins with skip() is therefore part of its
// layout and not a matter of style. field_count includes the id and matters to the default case
// alone.
Message decode_body(std::int32_t id, R& r, std::size_t field_count) {
    switch (id) {
        case in::tick_price: {
            r.skip();  // version
            TickPrice t;
            t.req_id = r.i32();
            t.tick_type = r.i32();
            t.price = tick_price_value(r.odbl());
            // A tick may come without a size, so odec() is used and an unset size stays distinct
            // from 0.
            t.size = r.odec();
            t.attrib_mask = r.i32();
            return t;
        }
        case in::tick_size: {
            r.skip();
            TickSize t;
            t.req_id = r.i32();
            t.tick_type = r.i32();
            t.size = r.odec();
            return t;
        }
        case in::tick_string: {
            r.skip();
            TickString t;
            t.req_id = r.i32();
            t.tick_type = r.i32();
            t.value = r.str();
            return t;
        }
        case in::tick_generic: {
            r.skip();
            TickGeneric t;
            t.req_id = r.i32();
            t.tick_type = r.i32();
            t.value = r.odbl();
            return t;
        }
        case in::market_data_type: {
            r.skip();
            MarketDataType t;
            t.req_id = r.i32();
            t.type = r.i32();
            return t;
        }
        case in::tick_req_params: {
            TickReqParams t;
            t.req_id = r.i32();
            t.min_tick = r.odbl();
            t.bbo_exchange = r.str();
            t.snapshot_permissions = r.i32();
            return t;
        }
        case in::managed_accounts: return decode_managed_accounts(r);
        case in::next_valid_id: {
            r.skip();
            return NextValidId{r.i32()};
        }
        case in::error: return decode_error(r);
        case in::account_summary: {
            r.skip();
            AccountSummary a;
            a.req_id = r.i32();
            a.account = r.str();
            a.tag = r.str();
            a.value = r.str();
            a.currency = r.str();
            return a;
        }
        case in::account_summary_end: {
            r.skip();
            return AccountSummaryEnd{r.i32()};
        }
        case in::position: return decode_position(r);
        case in::position_end: r.skip(); return PositionEnd{};
        case in::pnl: {
            PnL p;
            p.req_id = r.i32();
            p.daily_pnl = r.odbl();
            p.unrealized_pnl = r.odbl();
            p.realized_pnl = r.odbl();
            return p;
        }
        case in::open_order: return decode_open_order(r);
        case in::order_status: return decode_order_status(r);
        case in::exec_details: return decode_execution(r);
        case in::commission_report: return decode_commission(r);
        case in::open_order_end: r.skip(); return OpenOrderEnd{};
        case in::symbol_samples: return decode_symbol_samples(r);
        case in::contract_data: return decode_contract_data(r);
        case in::contract_data_end: {
            r.skip();
            return ContractDataEnd{r.i32()};
        }
        case in::market_depth:
            return decode_market_depth(r, false);
        case in::market_depth_l2:
            return decode_market_depth(r, true);
        case in::tick_by_tick:
            return decode_tick_by_tick(r);
        case in::current_time: {
            r.skip();
            return CurrentTime{r.i64()};
        }
        default: {
            // An unfamiliar message is accepted, not treated as an error. With 6 fields in total,
            // the 5 after the id are skipped, which leaves nothing over for the check in
            // decode_message, and the caller learns the id and the field count.
            r.skip(field_count - 1);
            return UnknownMessage{id, field_count};
        }
    }
}

}  // namespace

// Sets the four members that describe a US stock with smart routing and leaves the rest at their
// defaults, including the contract id and the primary exchange.
Contract Contract::stock(std::string symbol) {
    Contract c;
    c.symbol = std::move(symbol);
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

// Supplies the names for decode errors. A message added to decode_body needs its entry here too,
// or its errors will be reported as "unknown". The returned pointers are string literals, so they
// stay valid for the life of the program.
const char* message_name(int id) {
    switch (id) {
        case in::order_status: return "orderStatus";
        case in::error: return "error";
        case in::open_order: return "openOrder";
        case in::next_valid_id: return "nextValidId";
        case in::contract_data: return "contractData";
        case in::exec_details: return "execDetails";
        case in::managed_accounts: return "managedAccounts";
        case in::contract_data_end: return "contractDataEnd";
        case in::open_order_end: return "openOrderEnd";
        case in::commission_report: return "commissionReport";
        case in::position: return "position";
        case in::position_end: return "positionEnd";
        case in::account_summary: return "accountSummary";
        case in::account_summary_end: return "accountSummaryEnd";
        case in::symbol_samples: return "symbolSamples";
        case in::pnl: return "pnl";
        case in::market_depth:
            return "updateMktDepth";
        case in::market_depth_l2:
            return "updateMktDepthL2";
        case in::tick_by_tick:
            return "tickByTick";
        case in::current_time: return "currentTime";
        case in::tick_price: return "tickPrice";
        case in::tick_size: return "tickSize";
        case in::tick_string: return "tickString";
        case in::tick_generic: return "tickGeneric";
        case in::market_data_type: return "marketDataType";
        case in::tick_req_params: return "tickReqParams";
        default: return "unknown";
    }
}

// The handshake reply is the one incoming payload without a message id, so it cannot go through
// decode_message. It must have exactly two fields, the version and a second text that is kept as
// it came. Whether the version is one we can speak is not decided here.
std::expected<ServerVersion, DecodeError> decode_server_version(std::string_view payload) {
    auto fields = split_fields(payload);
    if (!fields) return std::unexpected(DecodeError{0, "server version reply: " + fields.error().text});
    if (fields->size() != 2) {
        return std::unexpected(DecodeError{0, "server version reply has " + std::to_string(fields->size()) +
                                                  " fields, expected 2"});
    }
    auto v = parse_int((*fields)[0]);
    // The range check comes before the cast to int, so the narrowing below cannot lose anything. A
    // failed parse is tested first, because the value may not be read in that case.
    if (!v || *v <= 0 || *v > 100000) {
        return std::unexpected(DecodeError{0, "server version reply: not a version: \"" + (*fields)[0] + "\""});
    }
    return ServerVersion{static_cast<int>(*v), (*fields)[1]};
}

// Decodes one complete payload. Errors found before the message id is known carry the id 0; later
// ones carry the real id and start with the message name.
std::expected<Message, DecodeError> decode_message(std::string_view payload) {
    auto fields = split_fields(payload);
    if (!fields) return std::unexpected(DecodeError{0, fields.error().text});
    auto id = parse_int(fields->front());
    if (!id || *id < 0 || *id > 100000) {
        return std::unexpected(DecodeError{0, "message id is not a number: \"" + fields->front() + "\""});
    }
    const auto msg_id = static_cast<std::int32_t>(*id);
    // Starts at field 1, because field 0 is the id parsed above.
    FieldCursor cursor(*fields, 1);
    R r(cursor);
    try {
        Message m = decode_body(msg_id, r, fields->size());
        // Leftover fields mean the layout read here is not the one TWS sent, so the values already
        // decoded may sit in the wrong members too. The message is refused as a whole instead of
        // being passed on in part.
        if (cursor.remaining() != 0) {
            return std::unexpected(DecodeError{
                msg_id, std::string(message_name(msg_id)) + ": " + std::to_string(cursor.remaining()) +
                            " unexpected fields after " + std::to_string(cursor.position()) + " (layout of version " +
                            std::to_string(kServerVersion) + ")"});
        }
        return m;
    } catch (const Underrun& u) {
        return std::unexpected(DecodeError{msg_id, std::string(message_name(msg_id)) + ": " + u.error.text});
    }
}

// ---- encoders ----

std::string encode_start_api(std::int32_t client_id, std::string_view optional_capabilities) {
    // The 2 is the version of this request, not the client id. Many of the older requests below
    // carry such a number right after the message id, while newer ones, such as the PnL pair, have
    // none.
    return FieldWriter().integer(out::start_api).integer(2).integer(client_id).str(optional_capabilities).frame();
}

std::string encode_req_managed_accts() { return FieldWriter().integer(out::req_managed_accts).integer(1).frame(); }

std::string encode_req_ids(std::int32_t num_ids) {
    return FieldWriter().integer(out::req_ids).integer(1).integer(num_ids).frame();
}

std::string encode_req_current_time() { return FieldWriter().integer(out::req_current_time).integer(1).frame(); }

// The rows and the end marker come back with this req_id, and encode_cancel_account_summary needs
// the same one to stop the subscription.
std::string encode_req_account_summary(std::int32_t req_id, std::string_view group, std::string_view tags) {
    return FieldWriter().integer(out::req_account_summary).integer(1).integer(req_id).str(group).str(tags).frame();
}

std::string encode_cancel_account_summary(std::int32_t req_id) {
    return FieldWriter().integer(out::cancel_account_summary).integer(1).integer(req_id).frame();
}

std::string encode_req_positions() { return FieldWriter().integer(out::req_positions).integer(1).frame(); }

// Neither position request carries an id, so a cancel ends the position subscription of the whole
// connection and cannot single out one caller.
std::string encode_cancel_positions() { return FieldWriter().integer(out::cancel_positions).integer(1).frame(); }

std::string encode_req_pnl(std::int32_t req_id, std::string_view account, std::string_view model_code) {
    // The model code is written even when empty, because the field has to hold its place.
    return FieldWriter().integer(out::req_pnl).integer(req_id).str(account).str(model_code).frame();
}

std::string encode_cancel_pnl(std::int32_t req_id) {
    return FieldWriter().integer(out::cancel_pnl).integer(req_id).frame();
}

// Checks the request first and builds the frame afterwards, so an order that fails a check yields
// Error::Kind::invalid and no bytes. The frame has a fixed layout in which features not offered
// here are written as empty, zero or false. Those placeholders matter: TWS reads by position, so
// each has to stay where it is even though it says nothing.
std::expected<std::string, Error> encode_place_order(std::int32_t order_id, const Contract& c,
                                                     const OrderRequest& o) {
    auto invalid = [](std::string t) { return std::unexpected(Error::make(Error::Kind::invalid, std::move(t))); };
    if (o.action != "BUY" && o.action != "SELL") return invalid("order action must be BUY or SELL");
    // These two flags drive both the checks and the price fields below. LMT has a limit, STP has a
    // stop, STP LMT has both and MKT has neither; other types are refused.
    const bool has_limit = o.order_type == "LMT" || o.order_type == "STP LMT";
    const bool has_stop = o.order_type == "STP" || o.order_type == "STP LMT";
    if (o.order_type != "MKT" && !has_limit && !has_stop) return invalid("unsupported order type " + o.order_type);
    // The finite test is needed beside the comparison, because NaN <= 0 is false and NaN would
    // otherwise pass as a quantity.
    if (!std::isfinite(o.total_quantity) || o.total_quantity <= 0) return invalid("order quantity must be positive");
    // Presence is tested before the value is read. The sign is not checked, so zero and negative
    // limit prices are accepted, as some instruments trade there.
    if (has_limit && (!o.limit_price || !std::isfinite(*o.limit_price))) {
        return invalid("limit order without a limit price");
    }
    if (has_stop && (!o.aux_price || !std::isfinite(*o.aux_price))) return invalid("stop order without a stop price");
    // A combo needs its legs written into the message, and the layout below has no place for them.
    if (c.sec_type == "BAG") return invalid("combo orders are not supported");
    if (o.parent_id < 0) return invalid("negative parent order id");
    if (o.oca_type < 0 || o.oca_type > 3) return invalid("OCA type must be 0 to 3");
    for (const std::string* s : {&c.symbol, &c.sec_type, &c.exchange, &c.currency, &o.action, &o.order_type,
                                 &o.tif, &o.account, &o.oca_group}) {
        // NUL ends a field on the wire. One inside a text would split it in two and push the
        // fields behind it out of position.
        if (s->find('\0') != std::string::npos) return invalid("order text contains NUL");
    }

    FieldWriter w;
    w.integer(out::place_order).integer(order_id);
    // contract
    w.integer(c.con_id).str(c.symbol).str(c.sec_type).str(c.last_trade_date_or_contract_month).dbl(c.strike);
    w.str(c.right).str(c.multiplier).str(c.exchange).str(c.primary_exchange).str(c.currency);
    w.str(c.local_symbol).str(c.trading_class);
    w.empty().empty();  // secIdType, secId
    // main order fields
    w.str(o.action).dbl(o.total_quantity).str(o.order_type);
    // Both price slots are written whatever the order type. A STP order with a stop at 95 sends an
    // empty field and then 95; a MKT order sends two empty fields, even if the request has prices
    // filled in.
    if (has_limit) {
        w.dbl(*o.limit_price);
    } else {
        w.empty();
    }
    if (has_stop) {
        w.dbl(*o.aux_price);
    } else {
        w.empty();
    }
    w.str(o.tif).str(o.oca_group).str(o.account);
    w.empty();        // openClose
    w.integer(0);     // origin: customer
    w.empty();        // orderRef
    // When false, TWS holds the order without sending it to the market, which lets a group of
    // linked orders be completed before it goes live.
    w.boolean(o.transmit);
    // 0 stands for an order without a parent.
    w.integer(o.parent_id);
    w.boolean(false).boolean(false);  // blockOrder, sweepToFill
    w.integer(0).integer(0);          // displaySize, triggerMethod
    w.boolean(o.outside_rth).boolean(false);  // outsideRth, hidden
    w.empty();        // sharesAllocation (deprecated)
    w.dbl(0.0);       // discretionaryAmt
    w.empty().empty();                  // goodAfterTime, goodTillDate
    w.empty().empty().empty().empty();  // faGroup, faMethod, faPercentage, modelCode
    w.integer(0).empty().integer(-1);   // shortSaleSlot, designatedLocation, exemptCode
    w.integer(o.oca_type);
    w.empty().empty();                  // rule80A, settlingFirm
    w.boolean(false);                   // allOrNone
    w.empty().empty();                  // minQty, percentOffset
    w.boolean(false).boolean(false);    // eTradeOnly, firmQuoteOnly
    w.empty();                          // nbboPriceCap
    w.integer(0);                       // auctionStrategy
    w.empty().empty().empty().empty().empty();  // startingPrice, stockRefPrice, delta, stockRange lower/upper
    w.boolean(false);                   // overridePercentageConstraints
    // With the delta-neutral order type empty, the fields that would depend on it are left out,
    // and continuousUpdate comes next.
    w.empty().empty().empty().empty();  // volatility, volatilityType, deltaNeutralOrderType, deltaNeutralAuxPrice
    w.boolean(false);                   // continuousUpdate
    w.empty().empty().empty();          // referencePriceType, trailStopPrice, trailingPercent
    w.empty().empty().empty();          // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement
    w.empty().empty().empty();          // scaleTable, activeStartTime, activeStopTime
    // An empty hedge type also means that no hedge parameter follows, just as decode_open_order
    // expects on the way in.
    w.empty();                          // hedgeType
    w.boolean(false);                   // optOutSmartRouting
    w.empty().empty();                  // clearingAccount, clearingIntent
    // The second false announces that no delta-neutral contract fields follow.
    w.boolean(false).boolean(false);    // notHeld, deltaNeutralContractPresent
    // Without a strategy no parameter count is written, so the algo id comes directly after the
    // empty name.
    w.empty().empty();                  // algoStrategy, algoId
    w.boolean(false);                   // whatIf
    w.empty();                          // orderMiscOptions
    w.boolean(false).boolean(false).boolean(false);  // solicited, randomizeSize, randomizePrice
    // A count of 0 ends the conditions block: neither the conditions nor the two flags that would
    // go with them are sent.
    w.integer(0);                       // conditionsCount
    w.empty().empty().empty().empty().empty().empty();  // adjustedOrderType .. adjustedTrailingAmount
    w.integer(0);                       // adjustableTrailingUnit
    w.empty().empty().empty();          // extOperator, softDollarTier name, value
    w.empty();                          // cashQty
    w.empty().empty().empty().empty();  // mifid2 decision maker/algo, execution trader/algo
    w.boolean(false).boolean(false).boolean(false);  // dontUseAutoPriceForHedge, isOmsContainer,
                                                     // discretionaryUpToLimitPrice
    w.empty();                          // usePriceMgmtAlgo: leave to the TWS setting
    w.empty().empty();                  // duration, postToAts
    w.boolean(false);                   // autoCancelParent
    w.empty().empty();                  // advancedErrorOverride, manualOrderTime
    return w.frame();
}

std::string encode_cancel_order(std::int32_t order_id) {
    // The closing empty field is the manual cancel time, which has to be present even when unused.
    return FieldWriter().integer(out::cancel_order).integer(1).integer(order_id).empty().frame();
}

// Carries no request id, and neither do the reports or the end marker that answer it, so two of
// these running at once could not be told apart by their answers.
std::string encode_req_all_open_orders() { return FieldWriter().integer(out::req_all_open_orders).integer(1).frame(); }

std::string encode_req_matching_symbols(std::int32_t req_id, std::string_view pattern) {
    return FieldWriter().integer(out::req_matching_symbols).integer(req_id).str(pattern).frame();
}

// The contract acts as a search pattern: members left empty do not narrow it, so one request can
// bring several contract_data messages. They carry this req_id, and contract_data_end closes the
// list.
std::string encode_req_contract_details(std::int32_t req_id, const Contract& c) {
    FieldWriter w;
    w.integer(out::req_contract_details).integer(8).integer(req_id);
    w.integer(c.con_id).str(c.symbol).str(c.sec_type).str(c.last_trade_date_or_contract_month).dbl(c.strike);
    w.str(c.right).str(c.multiplier).str(c.exchange).str(c.primary_exchange).str(c.currency);
    w.str(c.local_symbol).str(c.trading_class);
    w.boolean(false);    // includeExpired
    w.empty().empty();   // secIdType, secId
    w.empty();           // issuerId
    return w.frame();
}

namespace {
// The contract as the market data requests carry it (with the primary exchange, no sec id).
void market_data_contract(FieldWriter& w, const Contract& c) {
    // Appends twelve fields to a frame the caller has already begun. The message id, the version
    // if there is one, and the request id must be written before this call, and the fields of the
    // particular request after it.
    w.integer(c.con_id)
        .str(c.symbol)
        .str(c.sec_type)
        .str(c.last_trade_date_or_contract_month)
        .dbl(c.strike);
    w.str(c.right).str(c.multiplier).str(c.exchange).str(c.primary_exchange).str(c.currency);
    w.str(c.local_symbol).str(c.trading_class);
}
}  // namespace

std::string encode_req_mkt_depth(std::int32_t req_id, const Contract& c, std::int32_t num_rows,
                                 bool smart_depth) {
    FieldWriter w;
    w.integer(out::req_mkt_depth).integer(5).integer(req_id);
    market_data_contract(w, c);
    w.integer(num_rows).boolean(smart_depth);
    w.empty();  // mktDepthOptions
    return w.frame();
}

// Takes the same smart_depth value the subscription was opened with, since the request id alone
// does not say which kind of depth is meant.
std::string encode_cancel_mkt_depth(std::int32_t req_id, bool smart_depth) {
    return FieldWriter()
        .integer(out::cancel_mkt_depth)
        .integer(1)
        .integer(req_id)
        .boolean(smart_depth)
        .frame();
}

// No version field in this request or in its cancel. The tick type goes out as text, whereas the
// answers carry it as the number that decode_tick_by_tick switches on.
std::string encode_req_tick_by_tick_data(std::int32_t req_id, const Contract& c,
                                         std::string_view tick_type, std::int32_t number_of_ticks,
                                         bool ignore_size) {
    FieldWriter w;
    w.integer(out::req_tick_by_tick_data).integer(req_id);
    market_data_contract(w, c);
    w.str(tick_type).integer(number_of_ticks).boolean(ignore_size);
    return w.frame();
}

std::string encode_cancel_tick_by_tick_data(std::int32_t req_id) {
    return FieldWriter().integer(out::cancel_tick_by_tick_data).integer(req_id).frame();
}

std::string encode_req_mkt_data(std::int32_t req_id, const Contract& c, std::string_view generic_tick_list) {
    FieldWriter w;
    w.integer(out::req_mkt_data).integer(11).integer(req_id);
    market_data_contract(w, c);
    // This flag stands where delta-neutral fields would otherwise begin; false means the tick list
    // comes next.
    w.boolean(false);          // no delta-neutral contract
    w.str(generic_tick_list);
    // False asks for a stream, which runs until encode_cancel_mkt_data is sent with the same
    // request id.
    w.boolean(false);          // snapshot
    w.boolean(false);          // regulatory snapshot
    w.empty();                 // mktDataOptions
    return w.frame();
}

std::string encode_cancel_mkt_data(std::int32_t req_id) {
    return FieldWriter().integer(out::cancel_mkt_data).integer(1).integer(req_id).frame();
}

// Has no request id because the setting applies to the connection, not to one subscription. It has
// to be sent ahead of the market data requests it is meant to affect.
std::string encode_req_market_data_type(std::int32_t type) {
    return FieldWriter().integer(out::req_market_data_type).integer(1).integer(type).frame();
}

}  // namespace velmora::ibkr::tws
