/*
 * Converts trading records between JSON and C++ structs, and turns status values and epoch
 * milliseconds into text. On the way in, parse_json turns text into a JSON document, and a
 * *_from_json function runs an ObjectReader over one object and returns either the filled record
 * or the first error met. On the way out, to_json_string puts a JsonWriter over a string and calls
 * the write_json overload for the type, which calls further overloads for nested records. The two
 * directions are not mirror images: some order members are read but not written, and some quote
 * members are written only when they carry something. No state is kept between calls.
 */
#include "types.hpp"

#include <fmt/format.h>

#include <limits>

#include "json_writer.hpp"

namespace velmora {

using nlohmann::json;

// The upper-case spelling is the one write_json puts into a short-locate request. The switch has
// no default, so a compiler that checks enum switches can point out an enumerator added without a
// case.
std::string_view short_locate_status_json(ShortLocateStatus s) {
    switch (s) {
        case ShortLocateStatus::Pending: return "PENDING";
        case ShortLocateStatus::Quoted: return "QUOTED";
        case ShortLocateStatus::Accepted: return "ACCEPTED";
        case ShortLocateStatus::Declined: return "DECLINED";
        case ShortLocateStatus::Expired: return "EXPIRED";
        case ShortLocateStatus::Failed: return "FAILED";
    }
    // Reached only when the value matches none of the enumerators above, for example after a cast
    // from an integer.
    return "PENDING";
}

// The same mapping in mixed case; write_json does not use this one, so a change here leaves the
// JSON as it is. A new status needs a case in both functions.
std::string_view short_locate_status_name(ShortLocateStatus s) {
    switch (s) {
        case ShortLocateStatus::Pending: return "Pending";
        case ShortLocateStatus::Quoted: return "Quoted";
        case ShortLocateStatus::Accepted: return "Accepted";
        case ShortLocateStatus::Declined: return "Declined";
        case ShortLocateStatus::Expired: return "Expired";
        case ShortLocateStatus::Failed: return "Failed";
    }
    return "Pending";
}

// ---- shared rules ------------------------------------------------------------

std::optional<std::string> string_or_number(const json* v) {
    // A null pointer is what ObjectReader::find returns for a missing member, so missing and null
    // both end up as no value.
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (v->is_string()) return v->get_ref<const std::string&>();
    // A number becomes its JSON text, so 42 and "42" give the same string. Strings are handled
    // before this because dump() would put quotes around them. Other kinds are not rejected: true
    // gives "true", and an array gives its JSON text.
    return v->dump();
}

// Anything but a JSON number counts as no value and raises no error, so the string "NaN" gives an
// empty optional just as a missing member does.
std::optional<double> nan_as_none(const json* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

namespace {

// Days since 1970-01-01 -> proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves the origin so that counted years begin on 1 March, which puts the leap day at the end
    // of a year. Day 0 becomes 719468 and gives era 4, doe 135080, yoe 369, doy 306 and mp 10,
    // hence day 1, month 1 and, after the last step, year 1970.
    z += 719468;
    // Integer division rounds towards zero, so negative days are shifted first to get the floor.
    // For z = -1 this gives era -1 and doe 146096; without the shift the era would be 0 and doe
    // would wrap around as an unsigned value.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take the leap days out of the day count before dividing by 365, which leaves
    // a year of 0 to 399 within the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March here: 0 is March and 11 is February. The line that sets m
    // turns this back into 1 to 12.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the counted year that began the March before, so the calendar
    // year is one higher.
    if (m <= 2) ++y;
}

// The calendar range the timestamps may name: years -262144 to 262143.
constexpr std::int64_t kMinYear = -262144;
// epoch_ms_to_iso tests the year against both bounds, and both are themselves allowed.
constexpr std::int64_t kMaxYear = 262143;

}  // namespace

// Splits the time into whole days and seconds of the day, then formats both as UTC. 1700000000123
// gives 19675 days and 80000 seconds, so "2023-11-14T22:13:20Z". A year outside the calendar range
// gives an empty string, which callers have to expect.
std::string epoch_ms_to_iso(std::int64_t ms) {
    // Floor division: the milliseconds are dropped, also before 1970.
    std::int64_t secs = ms / 1000;
    // Division rounds towards zero, so a negative remainder means the result is one second too
    // late. For ms = -1, secs goes from 0 to -1, the last second of 1969; for ms = -1000 the
    // remainder is 0 and -1 is already right.
    if (ms % 1000 < 0) --secs;
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    // The same correction for days: secs = -1 gives day 0 and sod -1, which become day -1 and sod
    // 86399, or 23:59:59. Below this point sod lies in 0 to 86399, as the hour, minute and second
    // split needs.
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    // An int64 of milliseconds reaches hundreds of millions of years, so this can happen with a
    // wild input value.
    if (y < kMinYear || y > kMaxYear) return {};
    const auto hh = sod / 3600, mm = sod / 60 % 60, ss = sod % 60;
    // ISO 8601: four-digit years, an explicit sign for years outside 0..9999.
    if (y >= 0 && y <= 9999)
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, hh, mm, ss);
    // The width of five includes the sign: year -1 is written as "-0001" and year 10000 as
    // "+10000".
    return fmt::format("{:+05}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, hh, mm, ss);
}

// ---- reading -------------------------------------------------------------------

namespace {

// Reads the members of one JSON object; the first failure is kept and named
// after its member (with the path of enclosing members, e.g. legs[1].price).
class ObjectReader {
public:
    // Keeps a reference to `j`, so the JSON value must outlive the reader. If it is not an object,
    // the error is set at once and the later reads find nothing, which lets callers read every
    // member without checking first.
    ObjectReader(const json& j, std::string_view what) : j_(j) {
        if (!j.is_object())
            error_ = Error::json(fmt::format("invalid type: {}, expected {} object", j.type_name(), what));
    }

    bool ok() const { return !error_; }
    // Call only when ok() is false, since it dereferences the optional. The error is moved out, so
    // take it once and then drop the reader.
    Error take_error() { return std::move(*error_); }

    // Missing or null -> nullptr.
    const json* find(const char* name) const {
        // After a failure every lookup answers as if the member were missing. This is what makes
        // the remaining reads of a record harmless and keeps the first error.
        if (error_) return nullptr;
        auto it = j_.find(name);
        if (it == j_.end() || it->is_null()) return nullptr;
        return &*it;
    }

    // Does not throw or stop the caller; the error shows up only when ok() is asked. A reader
    // function that ends without that check would return a half-filled record as a success.
    void fail(std::string_view member, const json& v, std::string_view expected) {
        if (!error_)
            error_ = Error::json(
                fmt::format("invalid type for `{}`: {}, expected {}", member, v.type_name(), expected));
    }
    // Builds the path from the inside out, one level for each enclosing reader. If the inner
    // detail starts with "invalid type for `instrument`", the member "legs[1]" turns it into
    // "invalid type for `legs[1].instrument`".
    void fail_nested(std::string_view member, const Error& inner) {
        if (error_) return;
        std::string detail = inner.detail();
        // Nested messages name their own member: prefix it with ours.
        constexpr std::string_view kTag = "invalid type for `";
        // The prefix must match the wording used in fail(); if only one of them changes, nested
        // paths are no longer joined and the other branch wraps the message instead.
        if (detail.starts_with(kTag))
            detail = fmt::format("{}{}.{}", kTag, member, detail.substr(kTag.size()));
        else
            detail = fmt::format("`{}`: {}", member, detail);
        // Details without a member name, such as those from a value that is not an object, arrive
        // here as "`legs[0]`: " followed by the inner text.
        error_ = Error::json(std::move(detail));
    }

    // A missing or null member leaves `out` untouched, while a value of another type fails the
    // whole record. boolean, integer and decimal follow the same rule.
    void text(const char* name, std::optional<std::string>& out) {
        const json* v = find(name);
        if (!v) return;
        if (!v->is_string()) return fail(name, *v, "a string");
        out = v->get_ref<const std::string&>();
    }

    void boolean(const char* name, std::optional<bool>& out) {
        const json* v = find(name);
        if (!v) return;
        if (!v->is_boolean()) return fail(name, *v, "a boolean");
        out = v->get<bool>();
    }

    // Accepts only values stored as integers that fit in Int. A number written as 1.0 or 1e3 is
    // parsed as floating point and is rejected, even though its value is whole.
    template <class Int>
    void integer(const char* name, std::optional<Int>& out) {
        const json* v = find(name);
        if (!v) return;
        constexpr auto lo = std::numeric_limits<Int>::min();
        constexpr auto hi = std::numeric_limits<Int>::max();
        // Must come before the is_number_integer test, which is also true for unsigned values. The
        // parser stores non-negative integers as unsigned, and one above the int64 maximum would
        // be misread by the signed branch.
        if (v->is_number_unsigned()) {
            const auto u = v->get<std::uint64_t>();
            // The range is checked before the cast, because narrowing first would turn a too large
            // value into a different number without any error.
            if (u > static_cast<std::uint64_t>(hi)) return fail(name, *v, "an integer in range");
            out = static_cast<Int>(u);
        } else if (v->is_number_integer()) {
            const auto s = v->get<std::int64_t>();
            if (s < lo || s > hi) return fail(name, *v, "an integer in range");
            out = static_cast<Int>(s);
        } else {
            fail(name, *v, "an integer");
        }
    }

    // A plain JSON number (integer or fraction).
    void decimal(const char* name, std::optional<double>& out) {
        // The strict counterpart of number_or_nothing: a string in this place fails the record
        // instead of becoming an empty value.
        const json* v = find(name);
        if (!v) return;
        if (!v->is_number()) return fail(name, *v, "a number");
        out = v->get<double>();
    }

    // The lenient form for numbers that may arrive as something else. It assigns even when the
    // member is missing, so an earlier value in `out` is cleared.
    void number_or_nothing(const char* name, std::optional<double>& out) {
        if (error_) return;
        out = nan_as_none(find(name));
    }

    void string_or_number(const char* name, std::optional<std::string>& out) {
        if (error_) return;
        // The namespace is spelled out because the member function of the same name hides the free
        // function here.
        out = velmora::string_or_number(find(name));
    }

    // Copies the value whatever its kind, so the record does not depend on the parsed document
    // staying alive.
    void raw(const char* name, std::optional<json>& out) {
        const json* v = find(name);
        if (v) out = *v;
    }

    // The entries are gathered in a local map and handed over only when all of them are strings,
    // so a failure leaves `out` unchanged. The error names the entry, for example
    // additionalFields.session for a key "session".
    void text_map(const char* name, std::optional<std::map<std::string, std::string>>& out) {
        const json* v = find(name);
        if (!v) return;
        if (!v->is_object()) return fail(name, *v, "an object of strings");
        std::map<std::string, std::string> m;
        for (auto it = v->begin(); it != v->end(); ++it) {
            if (!it->is_string())
                return fail(fmt::format("{}.{}", name, it.key()), *it, "a string");
            m.emplace(it.key(), it->get_ref<const std::string&>());
        }
        out = std::move(m);
    }

    // `read` is one of the *_from_json functions: it builds its own reader for the inner object
    // and returns a Result, whose error gets this member's name in front.
    template <class T, class Read>
    void object(const char* name, std::optional<T>& out, Read read) {
        const json* v = find(name);
        if (!v) return;
        auto r = read(*v);
        if (!r) return fail_nested(name, r.error());
        out = std::move(*r);
    }

    // All or nothing: one bad element fails the list, and with it the record that holds it. A null
    // element is not skipped like a null member; it reaches `read`, whose reader rejects it
    // because it is not an object.
    template <class T, class Read>
    void list(const char* name, std::optional<std::vector<T>>& out, Read read) {
        const json* v = find(name);
        if (!v) return;
        if (!v->is_array()) return fail(name, *v, "an array");
        std::vector<T> items;
        items.reserve(v->size());
        for (std::size_t i = 0; i < v->size(); ++i) {
            auto r = read((*v)[i]);
            if (!r) return fail_nested(fmt::format("{}[{}]", name, i), r.error());
            items.push_back(std::move(*r));
        }
        out = std::move(items);
    }

private:
    const json& j_;
    // Empty means success so far. Once set, it is not replaced by a later failure.
    std::optional<Error> error_;
};

}  // namespace

// The numbers are read leniently, so a leg with the string "NaN" as its price is kept with an
// empty price; a wrong type in a text member still rejects the leg.
Result<OrderLeg> order_leg_from_json(const json& j) {
    ObjectReader r(j, "an order leg");
    OrderLeg v;
    r.text("instrument", v.instrument);
    r.text("positionEffect", v.positionEffect);
    r.number_or_nothing("price", v.price);
    r.number_or_nothing("legRatio", v.legRatio);
    r.number_or_nothing("quantity", v.quantity);
    r.number_or_nothing("filledQuantity", v.filledQuantity);
    r.number_or_nothing("remainingQuantity", v.remainingQuantity);
    r.number_or_nothing("averagePrice", v.averagePrice);
    // The one check after all the reads is enough, because reads after a failure change nothing
    // that is returned.
    if (!r.ok()) return std::unexpected(r.take_error());
    return v;
}

// The ids go through string_or_number, so a numeric orderId ends up as text. The decimal
// quantities and prices are lenient, whereas version, legCount and the time members must be
// integers in range or the order is rejected.
Result<Order> order_from_json(const json& j) {
    ObjectReader r(j, "an order");
    Order v;
    r.text("account", v.account);
    r.string_or_number("orderId", v.orderId);
    r.text("orderCode", v.orderCode);
    r.integer("version", v.version);
    r.text("clientOrderId", v.clientOrderId);
    r.text("actionCode", v.actionCode);
    r.integer("legCount", v.legCount);
    r.text("type", v.type);
    r.text("instrument", v.instrument);
    r.text("status", v.status);
    r.boolean("finalStatus", v.finalStatus);
    r.text("side", v.side);
    r.text("tif", v.tif);
    r.list("legs", v.legs, order_leg_from_json);
    r.text("issueTime", v.issueTime);
    r.text("transactionTime", v.transactionTime);
    r.string_or_number("orderChainId", v.orderChainId);
    r.number_or_nothing("quantity", v.quantity);
    r.number_or_nothing("limitPrice", v.limitPrice);
    r.number_or_nothing("stopPrice", v.stopPrice);
    r.number_or_nothing("averagePrice", v.averagePrice);
    r.number_or_nothing("filledQuantity", v.filledQuantity);
    r.number_or_nothing("remainingQuantity", v.remainingQuantity);
    r.text("rejectReason", v.rejectReason);
    r.text("timeInForce", v.timeInForce);
    // Kept as raw JSON of any shape; write_json for orders leaves it out.
    r.raw("instruments", v.instruments);
    r.integer("createdTime", v.createdTime);
    r.integer("modifiedTime", v.modifiedTime);
    r.integer("lastFillTime", v.lastFillTime);
    if (!r.ok()) return std::unexpected(r.take_error());
    return v;
}

Result<PositionKey> position_key_from_json(const json& j) {
    ObjectReader r(j, "a position key");
    PositionKey v;
    r.string_or_number("instrumentId", v.instrumentId);
    r.text("positionCode", v.positionCode);
    if (!r.ok()) return std::unexpected(r.take_error());
    return v;
}

// Unlike in an order, the amounts are read with decimal: a quantity sent as the string "NaN"
// rejects the position instead of leaving the field empty.
Result<Position> position_from_json(const json& j) {
    ObjectReader r(j, "a position");
    Position v;
    r.text("uid", v.uid);
    r.text("accountId", v.accountId);
    // A wrong type inside the key fails the position too and is reported with its path, such as
    // positionKey.positionCode.
    r.object("positionKey", v.positionKey, position_key_from_json);
    r.decimal("quantity", v.quantity);
    r.decimal("cost", v.cost);
    r.decimal("costBasis", v.costBasis);
    r.decimal("openCost", v.openCost);
    r.decimal("marginRate", v.marginRate);
    r.integer("time", v.time);
    r.integer("modifiedTime", v.modifiedTime);
    r.text("userLogin", v.userLogin);
    r.raw("takeProfit", v.takeProfit);
    r.raw("stopLoss", v.stopLoss);
    r.text("symbol", v.symbol);
    if (!r.ok()) return std::unexpected(r.take_error());
    return v;
}

Result<Instrument> instrument_from_json(const json& j) {
    ObjectReader r(j, "an instrument");
    Instrument v;
    r.string_or_number("id", v.id);
    r.text("symbol", v.symbol);
    r.text("description", v.description);
    r.text("type", v.type);
    r.text("subtype", v.subtype);
    r.text("currency", v.currency);
    r.integer("currencyPrecision", v.currencyPrecision);
    r.integer("precision", v.precision);
    r.decimal("pipsSize", v.pipsSize);
    r.decimal("quantityIncrement", v.quantityIncrement);
    r.integer("quantityPrecision", v.quantityPrecision);
    r.decimal("priceIncrement", v.priceIncrement);
    r.decimal("lotSize", v.lotSize);
    r.decimal("multiplier", v.multiplier);
    r.boolean("open", v.open);
    r.text("tradingHours", v.tradingHours);
    // Every value has to be a string; a single number or null among them rejects the instrument.
    r.text_map("additionalFields", v.additionalFields);
    if (!r.ok()) return std::unexpected(r.take_error());
    return v;
}

// A missing figure is not an error and leaves its field untouched, but a figure of the wrong type
// rejects the whole set.
Result<AccountMetrics> account_metrics_from_json(const json& j) {
    ObjectReader r(j, "an account metrics");
    AccountMetrics v;
    r.decimal("availableFunds", v.availableFunds);
    r.decimal("openPl", v.openPl);
    r.decimal("equity", v.equity);
    r.decimal("initialMargin", v.initialMargin);
    r.decimal("maintenanceMargin", v.maintenanceMargin);
    r.decimal("netLiquidation", v.netLiquidation);
    r.decimal("cashWithoutLoan", v.cashWithoutLoan);
    r.decimal("stockBuyingPower", v.stockBuyingPower);
    r.decimal("settledFunds", v.settledFunds);
    r.decimal("dayClosedPl", v.dayClosedPl);
    r.decimal("dayNetPl", v.dayNetPl);
    r.decimal("dayOpenPl", v.dayOpenPl);
    if (!r.ok()) return std::unexpected(r.take_error());
    return v;
}

// Turns the library's exceptions into an error Result, so malformed or empty text does not throw
// at the caller. Any valid JSON value passes, even a bare 42; that it is an object is checked
// later by ObjectReader.
Result<json> parse_json(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return std::unexpected(Error::json(e));
    }
}

// ---- writing -------------------------------------------------------------------

void write_json(JsonWriter& w, const OrderLeg& v) {
    // Key and value are joined by a comma operator into one statement. This matters in the other
    // writers, where an `if` without braces must govern both: a semicolon between them would write
    // the value without its key.
    w.begin_object();
    w.literal_key("instrument"), w.value(v.instrument);
    w.literal_key("positionEffect"), w.value(v.positionEffect);
    w.literal_key("price"), w.value(v.price);
    w.literal_key("legRatio"), w.value(v.legRatio);
    w.literal_key("quantity"), w.value(v.quantity);
    w.literal_key("filledQuantity"), w.value(v.filledQuantity);
    w.literal_key("remainingQuantity"), w.value(v.remainingQuantity);
    w.literal_key("averagePrice"), w.value(v.averagePrice);
    w.end_object();
}

// The members are written in this fixed order, so equal orders give equal text. The test on
// stopPrice asks whether it is present, so a stop price of 0 is still written.
void write_json(JsonWriter& w, const Order& v) {
    w.begin_object();
    w.literal_key("account"), w.value(v.account);
    w.literal_key("orderId"), w.value(v.orderId);
    w.literal_key("orderCode"), w.value(v.orderCode);
    w.literal_key("version"), w.value(v.version);
    w.literal_key("clientOrderId"), w.value(v.clientOrderId);
    w.literal_key("actionCode"), w.value(v.actionCode);
    w.literal_key("legCount"), w.value(v.legCount);
    w.literal_key("type"), w.value(v.type);
    w.literal_key("instrument"), w.value(v.instrument);
    w.literal_key("status"), w.value(v.status);
    w.literal_key("finalStatus"), w.value(v.finalStatus);
    w.literal_key("side"), w.value(v.side);
    w.literal_key("tif"), w.value(v.tif);
    w.literal_key("legs");
    // Orders without legs are told apart: no value is written as null, an empty list as [].
    if (v.legs) {
        w.begin_array();
        for (const auto& leg : *v.legs) write_json(w, leg);
        w.end_array();
    } else {
        w.null();
    }
    w.literal_key("issueTime"), w.value(v.issueTime);
    w.literal_key("transactionTime"), w.value(v.transactionTime);
    w.literal_key("orderChainId"), w.value(v.orderChainId);
    w.literal_key("quantity"), w.value(v.quantity);
    w.literal_key("limitPrice"), w.value(v.limitPrice);
    // Written only when present: an order without a stop keeps the written form it always had.
    if (v.stopPrice) w.literal_key("stopPrice"), w.value(v.stopPrice);
    w.literal_key("averagePrice"), w.value(v.averagePrice);
    w.literal_key("filledQuantity"), w.value(v.filledQuantity);
    w.literal_key("remainingQuantity"), w.value(v.remainingQuantity);
    w.literal_key("rejectReason"), w.value(v.rejectReason);
    w.literal_key("timeInForce"), w.value(v.timeInForce);
    // instruments, createdTime, modifiedTime, lastFillTime stay native-side.
    w.end_object();
}

void write_json(JsonWriter& w, const PositionKey& v) {
    w.begin_object();
    w.literal_key("instrumentId"), w.value(v.instrumentId);
    w.literal_key("positionCode"), w.value(v.positionCode);
    w.end_object();
}

void write_json(JsonWriter& w, const Position& v) {
    w.begin_object();
    w.literal_key("uid"), w.value(v.uid);
    w.literal_key("accountId"), w.value(v.accountId);
    w.literal_key("positionKey");
    // The key object has an overload of its own; when it is absent, null must follow so that the
    // member name already written gets a value.
    if (v.positionKey)
        write_json(w, *v.positionKey);
    else
        w.null();
    w.literal_key("quantity"), w.value(v.quantity);
    w.literal_key("cost"), w.value(v.cost);
    w.literal_key("costBasis"), w.value(v.costBasis);
    w.literal_key("openCost"), w.value(v.openCost);
    w.literal_key("marginRate"), w.value(v.marginRate);
    w.literal_key("time"), w.value(v.time);
    w.literal_key("modifiedTime"), w.value(v.modifiedTime);
    w.literal_key("userLogin"), w.value(v.userLogin);
    w.literal_key("takeProfit"), w.value(v.takeProfit);
    w.literal_key("stopLoss"), w.value(v.stopLoss);
    w.literal_key("symbol"), w.value(v.symbol);
    w.end_object();
}

void write_json(JsonWriter& w, const Instrument& v) {
    w.begin_object();
    w.literal_key("id"), w.value(v.id);
    w.literal_key("symbol"), w.value(v.symbol);
    w.literal_key("description"), w.value(v.description);
    w.literal_key("type"), w.value(v.type);
    w.literal_key("subtype"), w.value(v.subtype);
    w.literal_key("currency"), w.value(v.currency);
    w.literal_key("currencyPrecision"), w.value(v.currencyPrecision);
    w.literal_key("precision"), w.value(v.precision);
    w.literal_key("pipsSize"), w.value(v.pipsSize);
    w.literal_key("quantityIncrement"), w.value(v.quantityIncrement);
    w.literal_key("quantityPrecision"), w.value(v.quantityPrecision);
    w.literal_key("priceIncrement"), w.value(v.priceIncrement);
    w.literal_key("lotSize"), w.value(v.lotSize);
    w.literal_key("multiplier"), w.value(v.multiplier);
    w.literal_key("open"), w.value(v.open);
    w.literal_key("tradingHours"), w.value(v.tradingHours);
    w.literal_key("additionalFields");
    // The map is sorted by key, so the same fields give the same text whatever order they arrived
    // in. Its names are data and go through key(), while names fixed in the code use
    // literal_key().
    if (v.additionalFields) {
        w.begin_object();
        for (const auto& [k, val] : *v.additionalFields) {
            w.key(k);
            w.string(val);
        }
        w.end_object();
    } else {
        w.null();
    }
    w.end_object();
}

void write_json(JsonWriter& w, const AccountMetrics& v) {
    w.begin_object();
    w.literal_key("availableFunds"), w.value(v.availableFunds);
    w.literal_key("openPl"), w.value(v.openPl);
    w.literal_key("equity"), w.value(v.equity);
    w.literal_key("initialMargin"), w.value(v.initialMargin);
    w.literal_key("maintenanceMargin"), w.value(v.maintenanceMargin);
    w.literal_key("netLiquidation"), w.value(v.netLiquidation);
    w.literal_key("cashWithoutLoan"), w.value(v.cashWithoutLoan);
    w.literal_key("stockBuyingPower"), w.value(v.stockBuyingPower);
    w.literal_key("settledFunds"), w.value(v.settledFunds);
    w.literal_key("dayClosedPl"), w.value(v.dayClosedPl);
    w.literal_key("dayNetPl"), w.value(v.dayNetPl);
    w.literal_key("dayOpenPl"), w.value(v.dayOpenPl);
    w.end_object();
}

void write_json(JsonWriter& w, const Account& v) {
    w.begin_object();
    w.literal_key("id"), w.string(v.id);
    w.literal_key("accountCode"), w.value(v.accountCode);
    w.literal_key("paperMoney"), w.value(v.paperMoney);
    w.literal_key("cashType"), w.value(v.cashType);
    w.literal_key("tradeAssetTypes");
    // As with the legs of an order, null means that the asset types are not known and [] that the
    // list is empty.
    if (v.tradeAssetTypes) {
        w.begin_array();
        for (const auto& t : *v.tradeAssetTypes) w.string(t);
        w.end_array();
    } else {
        w.null();
    }
    w.literal_key("currency"), w.value(v.currency);
    w.end_object();
}

void write_json(JsonWriter& w, const PriceQuote& v) {
    w.begin_object();
    w.literal_key("symbol"), w.string(v.symbol);
    w.literal_key("bid"), w.value(v.bid);
    w.literal_key("ask"), w.value(v.ask);
    w.literal_key("last"), w.value(v.last);
    w.literal_key("timestamp"), w.value(v.timestamp);
    w.literal_key("volume"), w.value(v.volume);
    // The sizes are left out when absent, not written as null, so a receiver has to cope with
    // quotes that lack these members.
    if (v.bidSize) w.literal_key("bidSize"), w.value(v.bidSize);
    if (v.askSize) w.literal_key("askSize"), w.value(v.askSize);
    if (v.lastSize) w.literal_key("lastSize"), w.value(v.lastSize);
    // Only true is written: false and unset both leave the member out, and a receiver cannot tell
    // them apart.
    if (v.delayed.value_or(false)) w.literal_key("delayed"), w.boolean(true);
    if (v.stale.value_or(false)) w.literal_key("stale"), w.boolean(true);
    w.end_object();
}

// Every member is written directly, with no null form; a missing quote is expressed one level up,
// in the request.
void write_json(JsonWriter& w, const ShortLocateQuote& v) {
    w.begin_object();
    w.literal_key("availableQuantity"), w.integer(v.availableQuantity);
    w.literal_key("ratePerShare"), w.number(v.ratePerShare);
    w.literal_key("totalCost"), w.number(v.totalCost);
    w.literal_key("expiresAt"), w.string(v.expiresAt);
    w.end_object();
}

void write_json(JsonWriter& w, const ShortLocateRequest& v) {
    w.begin_object();
    w.literal_key("id"), w.string(v.id);
    w.literal_key("symbol"), w.string(v.symbol);
    w.literal_key("requestedQuantity"), w.integer(v.requestedQuantity);
    w.literal_key("destination"), w.string(v.destination);
    // Uses the upper-case spelling; the display names from short_locate_status_name would change
    // the text receivers get.
    w.literal_key("status"), w.string(short_locate_status_json(v.status));
    w.literal_key("quote");
    // The member is present in every request and is null for as long as there is no quote.
    if (v.quote)
        write_json(w, *v.quote);
    else
        w.null();
    w.literal_key("createdAt"), w.string(v.createdAt);
    w.end_object();
}

// The writer works on `out` by reference, so the string is declared first and outlives it. The
// type of `v` picks the write_json overload at compile time.
template <class T>
std::string to_json_string(const T& v) {
    std::string out;
    JsonWriter w(out);
    write_json(w, v);
    return out;
}

// The template's body is in this source file, so other files can link only to the types
// instantiated here. A new record type needs its write_json overload and a line in this list, or
// its callers fail at link time.
template std::string to_json_string(const Order&);
template std::string to_json_string(const OrderLeg&);
template std::string to_json_string(const Position&);
template std::string to_json_string(const PositionKey&);
template std::string to_json_string(const Instrument&);
template std::string to_json_string(const AccountMetrics&);
template std::string to_json_string(const Account&);
template std::string to_json_string(const PriceQuote&);
template std::string to_json_string(const ShortLocateQuote&);
template std::string to_json_string(const ShortLocateRequest&);

}  // namespace velmora
