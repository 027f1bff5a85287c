/*
 * Builds the framed TWS messages that a simulated gateway sends, one free function per message.
 * Each starts a FieldWriter, appends the fields in wire order and returns the string from frame();
 * nothing is kept between calls, so they can be called in any order. Fields have no names on the
 * wire, so position is everything: adding or dropping one shifts all later fields for the reader.
 * Doubles go out in two spellings, java_double and format_double, and the choice is made field by
 * field. Text that may hold non-ASCII characters, such as error messages and company names, passes
 * through escape_text first.
 */
#include "sim/tws_encode.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "ibkr/tws/wire.hpp"

namespace velmora::sim::tws {

using velmora::ibkr::tws::FieldWriter;
using velmora::ibkr::tws::format_double;
using velmora::ibkr::tws::kUnsetDoubleText;

namespace {

// The largest 32-bit signed integer as text, sent by open_order for integer fields that have no
// value.
constexpr std::string_view kUnsetIntText = "2147483647";

// An empty optional becomes the unset marker, so the reader can tell a missing amount from a real
// zero, which goes out as "0.0".
std::string unset_or_java(std::optional<double> v) { return v ? java_double(*v) : std::string(kUnsetDoubleText); }

// Appends eleven contract fields in the order that position and exec_details share. open_order and
// contract_data arrange the contract differently and write it themselves, so a change here does
// not reach them.
void contract_fields(FieldWriter& w, const Contract& c, bool java_strike) {
    w.integer(c.con_id).str(c.symbol).str(c.sec_type).str(c.last_trade_date_or_contract_month);
    w.str(java_strike ? java_double(c.strike) : format_double(c.strike));
    w.str(c.right).str(c.multiplier).str(c.exchange).str(c.currency).str(c.local_symbol).str(c.trading_class);
}

}  // namespace

// Chooses the notation by magnitude: plain decimals from 0.001 up to but not including 10 million,
// an exponent outside that. std::to_chars without a precision gives the shortest digits that read
// back as the same double, so 187.52 stays "187.52" and 15000000 becomes "1.5E7".
std::string java_double(double v) {
    // NaN and the infinities must leave before the number formatting: they fail the plain range
    // test, and their to_chars text has no exponent, so std::stoi further down would throw.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    // Zero lies below the plain range and would come out as "0.0E0" without this line. signbit is
    // needed because -0.0 compares equal to 0.
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    // The shortest form needs at most 17 significant digits, so sign, point and leading zeros or
    // exponent fit easily.
    char buf[64];
    const double a = std::fabs(v);
    if (a >= 1e-3 && a < 1e7) {
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string s(buf, p);
        // Whole numbers come back without a point: 100 gives "100" and leaves as "100.0".
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, p);  // e.g. 1.5e+07
    const auto e = s.find('e');
    std::string mant = s.substr(0, e);
    // The mantissa needs a decimal part too: 2e+07 is split into "2" and "+07" and leaves as
    // "2.0E7".
    if (mant.find('.') == std::string::npos) mant += ".0";
    // Going through an integer drops the plus sign and the zero padding: "+07" becomes 7 and "-05"
    // becomes -5, so 0.00001 ends up as "1.0E-5".
    int exp = std::stoi(s.substr(e + 1));
    return mant + "E" + std::to_string(exp);
}

std::string escape_text(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        // n is the number of bytes that follow the lead byte, read from its high bits: 110 means
        // one, 1110 means two, otherwise three.
        std::size_t n = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : 3;
        cp = c & (n == 1 ? 0x1f : n == 2 ? 0x0f : 0x07);
        // Each following byte adds its low six bits: C3 leaves 3, and (3 << 6) | 0x29 is 0xe9. The
        // size test stops at the end of the text when a sequence is cut short.
        for (std::size_t k = 1; k <= n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
        // Steps over the lead byte and its followers. With a cut sequence this may pass the end,
        // which the loop test accepts as finished.
        i += n + 1;
        // Units are at most 0xffff, so the escape takes six characters and its terminator, which
        // fit in the eight bytes.
        auto put = [&](std::uint32_t u) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
            out += buf;
        };
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xd800 + (cp >> 10));
            put(0xdc00 + (cp & 0x3ff));
        } else {
            put(cp);
        }
    }
    return out;
}

// The handshake answer has no message id in front, unlike the other messages here: the client
// expects just these two fields in the first frame it receives.
std::string server_version(int version, std::string_view connection_time) {
    return FieldWriter().integer(version).str(connection_time).frame();
}

// The accounts travel as a single comma-separated field, so {"A", "B"} becomes "A,B" and an empty
// vector becomes an empty field.
std::string managed_accounts(const std::vector<std::string>& accounts) {
    std::string list;
    for (const auto& a : accounts) {
        if (!list.empty()) list += ',';
        list += a;
    }
    return FieldWriter().integer(15).integer(1).str(list).frame();
}

std::string next_valid_id(std::int32_t order_id) { return FieldWriter().integer(9).integer(1).integer(order_id).frame(); }

// Only the message is escaped; reject_json is written as given. Its empty default still produces a
// field, so the field count does not depend on the caller.
std::string error(std::int32_t id, std::int32_t code, std::string_view message, std::string_view reject_json) {
    return FieldWriter().integer(4).integer(2).integer(id).integer(code).str(escape_text(message)).str(reject_json).frame();
}

std::string account_summary(std::int32_t req_id, std::string_view account, std::string_view tag,
                            std::string_view value, std::string_view currency) {
    return FieldWriter().integer(63).integer(1).integer(req_id).str(account).str(tag).str(value).str(currency).frame();
}

std::string account_summary_end(std::int32_t req_id) { return FieldWriter().integer(64).integer(1).integer(req_id).frame(); }

// The quantity uses format_double while strike and average cost use java_double, so a cost of 150
// reads "150.0".
std::string position(std::string_view account, const Contract& c, double position, double avg_cost) {
    FieldWriter w;
    w.integer(61).integer(3).str(account);
    contract_fields(w, c, true);
    w.str(format_double(position)).str(java_double(avg_cost));
    return w.frame();
}

std::string position_end() { return FieldWriter().integer(62).integer(1).frame(); }

// This message has no version field: the request id directly follows the message id. Each amount
// is tested for absence on its own.
std::string pnl(std::int32_t req_id, std::optional<double> daily, std::optional<double> unrealized,
                std::optional<double> realized) {
    return FieldWriter()
        .integer(94)
        .integer(req_id)
        .str(unset_or_java(daily))
        .str(unset_or_java(unrealized))
        .str(unset_or_java(realized))
        .frame();
}

// Writes the full openOrder layout. Only the values taken from the order vary; the rest are
// constants that hold the place of features the simulation does not fill in. A count of 0 means no
// items follow, so raising one requires writing its items right after it.
std::string open_order(const OpenOrder& o) {
    FieldWriter w;
    w.integer(5).integer(o.order_id);
    const Contract& c = o.contract;
    // Written out here because contract_fields does not fit: this message takes the strike from
    // format_double and carries "?" where the right would stand.
    w.integer(c.con_id).str(c.symbol).str(c.sec_type).str(c.last_trade_date_or_contract_month);
    w.str(format_double(c.strike)).str("?").str(c.multiplier).str(c.exchange).str(c.currency);
    w.str(c.local_symbol).str(c.trading_class);
    w.str(o.action).str(format_double(o.total_quantity)).str(o.order_type);
    // Absent prices go out as "0.0" here, not as the unset marker, so a market order carries two
    // zeros.
    w.str(java_double(o.limit_price.value_or(0))).str(java_double(o.aux_price.value_or(0)));
    w.str(o.tif).str(o.oca_group).str(o.account).empty();  // openClose
    w.integer(0).empty();                          // origin, orderRef
    w.integer(o.client_id).integer(o.perm_id);
    w.boolean(o.outside_rth).boolean(false);       // outsideRth, hidden
    w.str("0").empty();                            // discretionaryAmt, goodAfterTime
    // For perm id 123 and account DU1 this gives "123.0/DU1/100".
    w.str(std::to_string(o.perm_id) + ".0/" + o.account + "/100");  // sharesAllocation
    w.empty().empty().empty();                     // faGroup, faMethod, faPercentage
    w.empty().empty().empty();                     // modelCode, goodTillDate, rule80A
    w.empty().empty();                             // percentOffset, settlingFirm
    w.integer(0).empty().integer(-1);              // shortSaleSlot, designatedLocation, exemptCode
    w.integer(0);                                  // auctionStrategy
    w.empty().empty().empty().empty().empty();     // startingPrice .. stockRangeUpper
    w.str(kUnsetIntText);                          // displaySize
    w.boolean(false).boolean(false).boolean(false);  // blockOrder, sweepToFill, allOrNone
    w.empty();                                     // minQty
    w.integer(o.oca_type != 0 ? o.oca_type : 3);   // ocaType: TWS reports 3 when none was given
    w.boolean(false).boolean(false).empty();       // eTradeOnly, firmQuoteOnly, nbboPriceCap
    w.integer(o.parent_id).integer(0);             // parentId, triggerMethod
    w.empty().integer(0);                          // volatility, volatilityType
    w.str("None").empty();                         // deltaNeutralOrderType, deltaNeutralAuxPrice
    // A reader that finds a non-empty deltaNeutralOrderType, here "None", goes on to read these
    // eight fields, so they must be present even though they hold nothing.
    w.integer(0).empty().empty().empty().str("?").boolean(false).integer(0).empty();  // delta-neutral block
    w.integer(0).integer(0);                       // continuousUpdate, referencePriceType
    w.empty().empty().empty().empty();             // trailStopPrice, trailingPercent, basisPoints, basisPointsType
    w.empty().integer(0).integer(0).integer(0);    // comboLegsDescrip, 3 empty lists
    // The empty price increment also tells the reader that no further scale fields follow.
    w.str(kUnsetIntText).str(kUnsetIntText).empty();  // scale init/subs level size, price increment
    // An empty hedgeType means that no hedge parameter follows; the empty algoStrategy below works
    // the same way for its parameters.
    w.empty().boolean(false);                      // hedgeType, optOutSmartRouting
    w.empty().str("IB");                           // clearingAccount, clearingIntent
    w.boolean(false).boolean(false);               // notHeld, deltaNeutralContractPresent
    w.empty().boolean(false).boolean(false);       // algoStrategy, solicited, whatIf
    w.str(o.status);
    // No margin is computed for these messages, so all nine values are marked unset instead of
    // being given as 0.
    for (int i = 0; i < 9; ++i) w.str(kUnsetDoubleText);  // margin before / change / after
    // An absent commission is an empty field, not the unset marker used for the margins just
    // above.
    w.str(o.commission ? java_double(*o.commission) : std::string());
    w.empty().empty();                             // min / max commission
    w.str(o.commission_currency).str(escape_text(o.warning_text));
    w.boolean(false).boolean(false).integer(0);    // randomizeSize, randomizePrice, conditionsCount
    w.str("None");                                 // adjustedOrderType
    for (int i = 0; i < 6; ++i) w.str(kUnsetDoubleText);  // triggerPrice .. adjustedTrailingAmount
    w.integer(0);                                  // adjustableTrailingUnit
    w.empty().empty().empty();                     // soft dollar tier
    w.str("0").boolean(true);                      // cashQty, dontUseAutoPriceForHedge
    w.boolean(false).boolean(false).boolean(false);  // isOmsContainer, discretionaryUpToLimitPrice, usePriceMgmtAlgo
    w.empty().empty().boolean(false);              // duration, postToAts, autoCancelParent
    w.empty().integer(100).str("0.02").empty().empty();  // minTradeQty .. midOffsetAtHalf
    return w.frame();
}

// Has no version field. Prices use format_double here, whereas open_order writes its limit and
// stop prices with java_double.
std::string order_status(const OrderStatus& s) {
    return FieldWriter()
        .integer(3)
        .integer(s.order_id)
        .str(s.status)
        .str(format_double(s.filled))
        .str(format_double(s.remaining))
        .str(format_double(s.avg_fill_price))
        .integer(s.perm_id)
        .integer(s.parent_id)
        .str(format_double(s.last_fill_price))
        .integer(s.client_id)
        .str(s.why_held)
        .str(format_double(s.mkt_cap_price))
        .frame();
}

std::string exec_details(const Execution& e) {
    FieldWriter w;
    w.integer(11).integer(e.req_id).integer(e.order_id);
    contract_fields(w, e.contract, true);
    w.str(e.exec_id).str(e.time).str(e.account).str(e.exchange).str(e.side);
    w.str(format_double(e.shares)).str(format_double(e.price)).integer(e.perm_id).integer(e.client_id);
    w.integer(e.liquidation).str(format_double(e.cum_qty)).str(format_double(e.avg_price));
    // An absent multiplier leaves an empty field, so last_liquidity and the other fields behind it
    // keep their positions.
    w.str(e.order_ref).str(e.ev_rule).str(e.ev_multiplier ? format_double(*e.ev_multiplier) : std::string());
    w.str(e.model_code).integer(e.last_liquidity).boolean(e.pending_price_revision);
    return w.frame();
}

// exec_id is what lets a client match this report to the exec_details message of the same fill.
// Absent P&L and yield become the unset marker, but an absent redemption date becomes an empty
// field.
std::string commission_report(const CommissionReport& r) {
    return FieldWriter()
        .integer(59)
        .integer(1)
        .str(r.exec_id)
        .str(java_double(r.commission))
        .str(r.currency)
        .str(unset_or_java(r.realized_pnl))
        .str(unset_or_java(r.yield))
        .str(r.yield_redemption_date ? std::to_string(*r.yield_redemption_date) : std::string())
        .frame();
}

std::string open_order_end() { return FieldWriter().integer(53).integer(1).frame(); }

// Lists are nested: the sample count comes first, and each sample carries its own count of
// derivative types. Each count must equal the items written after it, or the reader takes the next
// field for something else. No samples gives a count of 0 and nothing more.
std::string symbol_samples(std::int32_t req_id, const std::vector<SymbolSample>& samples) {
    FieldWriter w;
    w.integer(79).integer(req_id).integer(static_cast<std::int64_t>(samples.size()));
    for (const auto& s : samples) {
        w.integer(s.contract.con_id).str(s.contract.symbol).str(s.contract.sec_type);
        w.str(s.contract.primary_exchange).str(s.contract.currency);
        w.integer(static_cast<std::int64_t>(s.derivative_sec_types.size()));
        for (const auto& d : s.derivative_sec_types) w.str(d);
        w.str(escape_text(s.description)).str(s.issuer_id);
    }
    return w.frame();
}

// Uses its own contract order, with the con id only after the trading class, and has no version
// field.
std::string contract_data(const ContractDetails& d) {
    const Contract& c = d.contract;
    FieldWriter w;
    w.integer(10).integer(d.req_id);
    w.str(c.symbol).str(c.sec_type).str(c.last_trade_date_or_contract_month).str(format_double(c.strike));
    w.str(c.right).str(c.exchange).str(c.currency).str(c.local_symbol).str(d.market_name).str(c.trading_class);
    w.integer(c.con_id).str(format_double(d.min_tick)).str(c.multiplier);
    w.str(d.order_types).str(d.valid_exchanges).integer(d.price_magnifier).integer(d.under_con_id);
    w.str(escape_text(d.long_name)).str(c.primary_exchange).str(d.contract_month);
    w.str(d.industry).str(d.category).str(d.subcategory).str(d.time_zone_id);
    w.str(d.trading_hours).str(d.liquid_hours).str(d.ev_rule);
    w.str(d.ev_multiplier ? format_double(*d.ev_multiplier) : std::string());
    // The count is in pairs, not fields: one ISIN is sent as 1, "ISIN" and its value.
    w.integer(static_cast<std::int64_t>(d.sec_ids.size()));
    for (const auto& [tag, value] : d.sec_ids) w.str(tag).str(value);
    w.integer(d.agg_group).str(d.under_symbol).str(d.under_sec_type).str(d.market_rule_ids);
    w.str(d.real_expiration_date).str(d.stock_type);
    w.str(format_double(d.min_size)).str(format_double(d.size_increment)).str(format_double(d.suggested_size_increment));
    return w.frame();
}

std::string contract_data_end(std::int32_t req_id) { return FieldWriter().integer(52).integer(1).integer(req_id).frame(); }

std::string current_time(std::int64_t epoch_seconds) { return FieldWriter().integer(49).integer(1).integer(epoch_seconds).frame(); }

// The server passes operation 0 to insert a row, 1 to update and 2 to delete, and side 1 for bids
// and 0 for asks.
std::string market_depth(std::int32_t req_id, std::int32_t position, std::int32_t operation,
                         std::int32_t side, double price, double size) {
    return FieldWriter()
        .integer(12)
        .integer(1)
        .integer(req_id)
        .integer(position)
        .integer(operation)
        .integer(side)
        .str(java_double(price))
        .str(format_double(size))
        .frame();
}

// Same row layout as market_depth, with the maker placed between position and operation and the
// smart flag at the end.
std::string market_depth_l2(std::int32_t req_id, std::int32_t position,
                            std::string_view market_maker, std::int32_t operation,
                            std::int32_t side, double price, double size, bool smart_depth) {
    return FieldWriter()
        .integer(13)
        .integer(1)
        .integer(req_id)
        .integer(position)
        .str(market_maker)
        .integer(operation)
        .integer(side)
        .str(java_double(price))
        .str(format_double(size))
        .boolean(smart_depth)
        .frame();
}

// Has no version field. This layout is for trades; the exchange and conditions are always written,
// empty or not.
std::string tick_by_tick_last(std::int32_t req_id, std::int32_t tick_type, std::int64_t time,
                              double price, double size, std::int32_t mask,
                              std::string_view exchange, std::string_view special_conditions) {
    return FieldWriter()
        .integer(99)
        .integer(req_id)
        .integer(tick_type)
        .integer(time)
        .str(java_double(price))
        .str(format_double(size))
        .integer(mask)
        .str(exchange)
        .str(special_conditions)
        .frame();
}

// The size travels with the price, so a caller needs tick_size only when the size alone has
// changed.
std::string tick_price(std::int32_t req_id, std::int32_t tick_type, double price, double size,
                       std::int32_t mask) {
    return FieldWriter()
        .integer(1)
        .integer(6)
        .integer(req_id)
        .integer(tick_type)
        .str(java_double(price))
        .str(format_double(size))
        .integer(mask)
        .frame();
}

std::string tick_size(std::int32_t req_id, std::int32_t tick_type, double size) {
    return FieldWriter().integer(2).integer(6).integer(req_id).integer(tick_type).str(format_double(size)).frame();
}

std::string tick_string(std::int32_t req_id, std::int32_t tick_type, std::string_view value) {
    return FieldWriter().integer(46).integer(6).integer(req_id).integer(tick_type).str(value).frame();
}

std::string tick_generic(std::int32_t req_id, std::int32_t tick_type, double value) {
    return FieldWriter().integer(45).integer(6).integer(req_id).integer(tick_type).str(java_double(value)).frame();
}

std::string market_data_type(std::int32_t req_id, std::int32_t type) {
    return FieldWriter().integer(58).integer(1).integer(req_id).integer(type).frame();
}

std::string tick_req_params(std::int32_t req_id, double min_tick, std::string_view bbo_exchange,
                            std::int32_t snapshot_permissions) {
    return FieldWriter()
        .integer(81)
        .integer(req_id)
        .str(java_double(min_tick))
        .str(bbo_exchange)
        .integer(snapshot_permissions)
        .frame();
}

}  // namespace velmora::sim::tws
