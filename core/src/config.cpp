/*
 * Turns the TOML configuration file into a Config and back. Loading reads the whole file, parses
 * it and maps it key by key; the mapping helpers throw on the first bad value, and
 * load_config_with_credentials turns that into an error Result, so no partly filled Config gets
 * out. User name and password travel beside the Config, not in it, which is why saving a Config
 * drops them from the file. Saving builds the full text in memory first and then swaps it in with
 * a rename. The startup load joins both directions: it hands plain-text credentials to the
 * credential store and, once that succeeds, rewrites the file without them.
 */
#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "credentials.hpp"
#include "debug.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---- reading ---------------------------------------------------------------

// A mapping failure; becomes the detail of "Failed to parse {}: {}".
struct MapError {
    // Not derived from std::exception, so it needs a catch clause of its own wherever the mapping
    // is called.
    std::string text;
};

const char* type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::table: return "table";
        case toml::node_type::array: return "array";
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        default: return "nothing";
    }
}

// A node that did not come from parsed text has no position; the result is then empty, and the
// messages simply end without one.
std::string where(const toml::node& n) {
    const auto& src = n.source();
    if (!src.begin) return {};
    return fmt::format(" at line {}, column {}", src.begin.line, src.begin.column);
}

// Being [[noreturn]] is what lets the opt_ helpers below end in this call without a return
// statement after it.
[[noreturn]] void wrong_type(std::string_view key, const toml::node& n, std::string_view expected) {
    throw MapError{fmt::format("invalid type for `{}`: expected {}, found {}{}", key, expected,
                               type_name(n), where(n))};
}

[[noreturn]] void missing(std::string_view key, std::string_view table, const toml::node& in) {
    throw MapError{fmt::format("missing key `{}` in {}{}", key, table, where(in))};
}

// The pattern of the opt_ helpers: an absent key is an empty result, a key of the wrong type is an
// error and is never treated as absent. `key` is what gets looked up in `t`; `path` only names it
// in the message.
std::optional<std::string> opt_string(const toml::table& t, std::string_view key, std::string_view path) {
    const toml::node* n = t.get(key);
    if (!n) return std::nullopt;
    if (const auto* s = n->as_string()) return s->get();
    wrong_type(path, *n, "a string");
}

std::string req_string(const toml::table& t, std::string_view key, std::string_view path,
                       std::string_view table_name) {
    auto v = opt_string(t, key, path);
    if (!v) missing(key, table_name, t);
    return std::move(*v);
}

// Whole numbers are accepted too, so `quantity = 100` and `quantity = 100.0` both give 100.0.
std::optional<double> opt_number(const toml::table& t, std::string_view key, std::string_view path) {
    const toml::node* n = t.get(key);
    if (!n) return std::nullopt;
    if (const auto* f = n->as_floating_point()) return f->get();
    if (const auto* i = n->as_integer()) return static_cast<double>(i->get());
    wrong_type(path, *n, "a number");
}

std::optional<bool> opt_bool(const toml::table& t, std::string_view key, std::string_view path) {
    const toml::node* n = t.get(key);
    if (!n) return std::nullopt;
    if (const auto* b = n->as_boolean()) return b->get();
    wrong_type(path, *n, "a boolean");
}

// The pointer refers into `t` and is valid only as long as the parsed root lives. The key doubles
// as the path in the message, which fits top-level tables only.
const toml::table* opt_table(const toml::table& t, std::string_view key) {
    const toml::node* n = t.get(key);
    if (!n) return nullptr;
    if (const auto* tt = n->as_table()) return tt;
    wrong_type(key, *n, "a table");
}

// A limit of 0 or below (or not finite) would refuse every order or none:
// almost surely a slip, so it is refused with the key named.
std::optional<double> risk_amount(const toml::table& t, std::string_view key, std::string_view table = "risk") {
    const std::string path = fmt::format("{}.{}", table, key);
    auto v = opt_number(t, key, path);
    // TOML can spell `inf` and `nan`, hence the finiteness test beside the comparison. An absent
    // key passes as empty, meaning no limit was given; `max_order_shares = 0` under [risk] fails
    // with "`risk.max_order_shares` must be a number above 0, found 0" and the position.
    if (v && !(std::isfinite(*v) && *v > 0))
        throw MapError{fmt::format("`{}` must be a number above 0, found {}{}", path, *v, where(*t.get(key)))};
    return v;
}

void map_risk(const toml::table& t, RiskConfig& r) {
    r.max_daily_loss = risk_amount(t, "max_daily_loss");
    if (const toml::node* n = t.get("max_trades_per_day")) {
        // Read as an integer rather than through risk_amount, so 2.5 and even 3.0 are refused as
        // the wrong type.
        const auto* i = n->as_integer();
        if (!i) wrong_type("risk.max_trades_per_day", *n, "an integer");
        if (i->get() <= 0)
            throw MapError{fmt::format("`risk.max_trades_per_day` must be above 0, found {}{}", i->get(), where(*n))};
        r.max_trades_per_day = i->get();
    }
    r.max_order_shares = risk_amount(t, "max_order_shares");
    r.max_order_notional = risk_amount(t, "max_order_notional");
    r.max_position_shares = risk_amount(t, "max_position_shares");
}

void map_risk_entry(const toml::table& t, RiskEntryConfig& r) {
    r.risk_per_trade = risk_amount(t, "risk_per_trade", "risk_entry");
    r.stop_offset = risk_amount(t, "stop_offset", "risk_entry");
    r.stop_offset_percent = risk_amount(t, "stop_offset_percent", "risk_entry");
    // Both offsets have passed their own checks by now; setting neither is accepted here, only
    // setting both is refused.
    if (r.stop_offset && r.stop_offset_percent)
        throw MapError{fmt::format("`risk_entry.stop_offset` and `risk_entry.stop_offset_percent` are both set; keep one{}",
                                   where(*t.get("stop_offset_percent")))};
    // A stop 100 % away is at 0 or past it.
    if (r.stop_offset_percent && *r.stop_offset_percent >= 100)
        throw MapError{fmt::format("`risk_entry.stop_offset_percent` must be below 100, found {}{}",
                                   *r.stop_offset_percent, where(*t.get("stop_offset_percent")))};
    r.target_r = risk_amount(t, "target_r", "risk_entry");
    r.max_shares = risk_amount(t, "max_shares", "risk_entry");
    r.max_notional = risk_amount(t, "max_notional", "risk_entry");
    r.require_stop = opt_bool(t, "require_stop", "risk_entry.require_stop").value_or(false);
}

// Only the keys looked up here matter: others in the file raise no error, and they vanish when the
// file is next saved. Optional keys that are absent either keep what a fresh Config holds or
// become empty or false. The [broker] table and its base_url are the only required parts outside
// the hotkey entries.
LoadedConfig map_config(const toml::table& root) {
    LoadedConfig out;
    Config& c = out.config;

    const toml::table* broker = opt_table(root, "broker");
    if (!broker) missing("broker", "the file", root);
    if (auto bt = opt_string(*broker, "broker_type", "broker.broker_type")) {
        if (*bt == "dxtrade")
            c.broker.broker_type = BrokerType::dxtrade;
        else if (*bt == "ibkr")
            c.broker.broker_type = BrokerType::ibkr;
        else
            throw MapError{fmt::format(
                "unknown broker_type `{}`{}: expected `dxtrade` or `ibkr`", *bt,
                where(*broker->get("broker_type")))};
    }
    c.broker.base_url = req_string(*broker, "base_url", "broker.base_url", "[broker]");
    c.broker.gateway_address = opt_string(*broker, "gateway_address", "broker.gateway_address");
    if (const toml::node* n = broker->get("client_id")) {
        const auto* i = n->as_integer();
        if (!i) wrong_type("broker.client_id", *n, "an integer");
        const std::int64_t v = i->get();
        // The range is checked on the 64-bit value before narrowing; otherwise 2147483648 would
        // silently become -2147483648.
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            throw MapError{fmt::format("`broker.client_id` {} is out of range for a 32-bit integer{}", v,
                                       where(*n))};
        c.broker.client_id = static_cast<std::int32_t>(v);
    }
    c.broker.tls_ca_file = opt_string(*broker, "tls_ca_file", "broker.tls_ca_file");
    c.broker.allow_insecure_http =
        opt_bool(*broker, "allow_insecure_http", "broker.allow_insecure_http").value_or(false);
    // Stored in LoadedConfig and not in Config, so serialize, which sees only the Config, has no
    // way to write them back.
    out.username = opt_string(*broker, "username", "broker.username");
    out.password = opt_string(*broker, "password", "broker.password");

    if (const toml::table* account = opt_table(root, "account")) {
        c.account.id = opt_string(*account, "id", "account.id");
        // A missing key means false, so live use has to be stated in the file.
        c.account.allow_live = opt_bool(*account, "allow_live", "account.allow_live").value_or(false);
    }

    if (const toml::table* tui = opt_table(root, "tui")) {
        if (const toml::node* n = tui->get("refresh_ms")) {
            const auto* i = n->as_integer();
            if (!i) wrong_type("tui.refresh_ms", *n, "an unsigned integer");
            // Must come before the cast to unsigned, which would turn -1 into
            // 18446744073709551615.
            if (i->get() < 0)
                throw MapError{fmt::format("`tui.refresh_ms` {} is negative{}", i->get(), where(*n))};
            c.tui.refresh_ms = static_cast<std::uint64_t>(i->get());
        }
        c.tui.debug_log = opt_string(*tui, "debug_log", "tui.debug_log");
    }

    if (const toml::table* trading = opt_table(root, "trading")) {
        c.trading.allow_delayed_quotes =
            opt_bool(*trading, "allow_delayed_quotes", "trading.allow_delayed_quotes").value_or(false);
    }

    if (const toml::table* risk = opt_table(root, "risk")) map_risk(*risk, c.risk);
    if (const toml::table* re = opt_table(root, "risk_entry")) map_risk_entry(*re, c.risk_entry);

    if (const toml::node* n = root.get("hotkeys")) {
        const auto* arr = n->as_array();
        if (!arr) wrong_type("hotkeys", *n, "an array of tables");
        // Reached only when the key exists, so the file's list replaces the bindings of a fresh
        // Config instead of adding to them. `hotkeys = []` therefore means no bindings at all,
        // while leaving the key out keeps the initial ones; serialize relies on this difference.
        c.hotkeys.clear();
        for (const toml::node& el : *arr) {
            const auto* t = el.as_table();
            if (!t) wrong_type("hotkeys", el, "a table");
            HotkeyBinding b;
            b.key = req_string(*t, "key", "hotkeys.key", "a [[hotkeys]] entry");
            // Only the type is checked here; an unknown action name or key spelling passes the
            // load.
            b.action = req_string(*t, "action", "hotkeys.action", "a [[hotkeys]] entry");
            b.quantity = opt_number(*t, "quantity", "hotkeys.quantity");
            b.price_offset = opt_number(*t, "price_offset", "hotkeys.price_offset");
            b.price_base = opt_string(*t, "price_base", "hotkeys.price_base");
            if (b.price_base && *b.price_base != "last" && *b.price_base != "quote")
                throw MapError{fmt::format("invalid value for `hotkeys.price_base`: expected \"last\" or \"quote\", found \"{}\"{}",
                                           *b.price_base, where(*t->get("price_base")))};
            c.hotkeys.push_back(std::move(b));
        }
    }

    c.theme = opt_string(root, "theme", "theme");
    return out;
}

Result<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::config(fmt::format("Failed to read {}: {}", path.string(), errno_text(errno))));
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            // A signal can interrupt the read before any data arrives; that is no failure, so the
            // read is repeated.
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno before the message is built.
            const int err = errno;
            ::close(fd);
            return std::unexpected(Error::config(fmt::format("Failed to read {}: {}", path.string(), errno_text(err))));
        }
        if (got == 0) break;
        text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // Checked on the whole text, since a multi-byte character may be split between two reads.
    if (!is_valid_utf8(text))
        return std::unexpected(Error::config(
            fmt::format("Failed to read {}: stream did not contain valid UTF-8", path.string())));
    return text;
}

// ---- writing ---------------------------------------------------------------

struct SerializeError {
    // Like MapError, this is outside the std::exception family; Config::save catches it
    // separately.
    std::string text;
};

// One `key = value` line, formatted and escaped by the TOML library.
template <class T>
void put(std::string& out, std::string_view key, T&& value) {
    // Strings are checked before formatting because a file with invalid UTF-8 would be refused by
    // read_file at the next load.
    if constexpr (std::is_convertible_v<T, std::string_view>) {
        if (!is_valid_utf8(std::string_view(value)))
            throw SerializeError{fmt::format("value of `{}` is not valid UTF-8", key)};
    }
    // T is deduced as a reference for named values, so it has to be decayed before the comparison
    // with double.
    if constexpr (std::is_same_v<std::decay_t<T>, double>) {
        // The library prints floats with 17 significant digits (0.05 becomes
        // 0.050000000000000003); the shortest text that reads back the same
        // value is what a person expects to see.
        std::string num = fmt::format("{}", value);
        // Keeps the value a TOML float: 100 is printed as "100" and becomes "100.0", while "0.05"
        // has its point and "1e+20" its exponent already. The letters n and i cover "nan" and
        // "inf", which must not get a suffix.
        if (num.find_first_of(".eni") == std::string::npos) num += ".0";
        out += fmt::format("{} = {}\n", key, num);
        return;
    }
    // A table with a single entry prints as exactly one `key = value` line, so the library does
    // the quoting and escaping. The formatter ends without a line break, which is added below.
    toml::table one;
    one.insert(key, std::forward<T>(value));
    std::ostringstream os;
    os << toml::toml_formatter{one, toml::format_flags::none};
    out += os.str();
    out += '\n';
}

// The order of the parts matters: in TOML a plain key belongs to the last table header above it,
// so `theme` and an empty `hotkeys` must come before [broker]. The text is built from the Config
// alone, so comments and unknown keys of an existing file are not carried over.
std::string serialize(const Config& c) {
    std::string out;
    if (c.theme) put(out, "theme", *c.theme);
    // An empty list has to be written out, because map_config takes a missing key as "keep the
    // initial bindings" and removed hotkeys could come back. The loop at the end then writes
    // nothing, so the key is never defined twice.
    if (c.hotkeys.empty()) put(out, "hotkeys", toml::array{});
    if (!out.empty()) out += '\n';

    out += "[broker]\n";
    put(out, "broker_type", std::string(c.broker.broker_type == BrokerType::ibkr ? "ibkr" : "dxtrade"));
    put(out, "base_url", c.broker.base_url);
    if (c.broker.gateway_address) put(out, "gateway_address", *c.broker.gateway_address);
    if (c.broker.client_id) put(out, "client_id", static_cast<std::int64_t>(*c.broker.client_id));
    if (c.broker.tls_ca_file) put(out, "tls_ca_file", *c.broker.tls_ca_file);
    // Written only when set, so the risk it takes stays visible in the file.
    if (c.broker.allow_insecure_http) put(out, "allow_insecure_http", true);

    out += "\n[account]\n";
    if (c.account.id) put(out, "id", *c.account.id);
    put(out, "allow_live", c.account.allow_live);

    out += "\n[tui]\n";
    // TOML integers are signed 64-bit; a larger value would turn negative in the cast and be
    // refused at the next load.
    if (c.tui.refresh_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw SerializeError{fmt::format("`tui.refresh_ms` {} does not fit a TOML integer", c.tui.refresh_ms)};
    put(out, "refresh_ms", static_cast<std::int64_t>(c.tui.refresh_ms));
    if (c.tui.debug_log) put(out, "debug_log", *c.tui.debug_log);

    // The section appears only when something differs from the defaults, so a file that never used
    // it does not gain one by being saved.
    if (c.trading != TradingConfig{}) {
        out += "\n[trading]\n";
        put(out, "allow_delayed_quotes", c.trading.allow_delayed_quotes);
    }

    if (c.risk.any()) {
        out += "\n[risk]\n";
        if (c.risk.max_daily_loss) put(out, "max_daily_loss", *c.risk.max_daily_loss);
        if (c.risk.max_trades_per_day) put(out, "max_trades_per_day", *c.risk.max_trades_per_day);
        if (c.risk.max_order_shares) put(out, "max_order_shares", *c.risk.max_order_shares);
        if (c.risk.max_order_notional) put(out, "max_order_notional", *c.risk.max_order_notional);
        if (c.risk.max_position_shares) put(out, "max_position_shares", *c.risk.max_position_shares);
    }

    if (c.risk_entry.any()) {
        const RiskEntryConfig& r = c.risk_entry;
        out += "\n[risk_entry]\n";
        if (r.risk_per_trade) put(out, "risk_per_trade", *r.risk_per_trade);
        if (r.stop_offset) put(out, "stop_offset", *r.stop_offset);
        if (r.stop_offset_percent) put(out, "stop_offset_percent", *r.stop_offset_percent);
        if (r.target_r) put(out, "target_r", *r.target_r);
        if (r.max_shares) put(out, "max_shares", *r.max_shares);
        if (r.max_notional) put(out, "max_notional", *r.max_notional);
        if (r.require_stop) put(out, "require_stop", true);
    }

    // Each [[hotkeys]] header appends one element to the array, so the bindings are read back in
    // the same order.
    for (const HotkeyBinding& b : c.hotkeys) {
        out += "\n[[hotkeys]]\n";
        put(out, "key", b.key);
        put(out, "action", b.action);
        if (b.quantity) put(out, "quantity", *b.quantity);
        if (b.price_offset) put(out, "price_offset", *b.price_offset);
        if (b.price_base) put(out, "price_base", *b.price_base);
    }
    return out;
}

// Replaces `target` with `text` so that a reader sees either the old or the
// new file, never a partial one: write a sibling temporary file, flush it to
// disk, rename it over the target, flush the directory.
std::error_code write_replacing(const fs::path& target, std::string_view text) {
    // The temporary file has to be in the target's own directory, because rename cannot move a
    // file across file systems. A bare file name has no parent path and means the current
    // directory.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // Together with the process id and a random number this keeps names apart between threads,
    // processes and leftovers of earlier runs, for example ".config.toml.4242-0-1a2b3c4d.tmp".
    static std::atomic<unsigned> counter{0};
    std::random_device rd;

    int fd = -1;
    fs::path tmp;
    // O_EXCL makes open fail with EEXIST instead of reusing a file that is already there. Only
    // that error leads to another name; a missing directory or a lack of permission ends the
    // attempt at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir / fmt::format(".{}.{}-{}-{:08x}.tmp", target.filename().string(), ::getpid(),
                                counter.fetch_add(1), rd());
        // 0666 so that the process umask applies as for a fresh file.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return {errno, std::generic_category()};
    }
    if (fd < 0) return {EEXIST, std::generic_category()};

    // For failures while fd is still open. The error is passed by value, so the caller's errno is
    // read before close and unlink can change it.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::error_code(err, std::generic_category());
    };

    // Keep the permissions the user gave the existing file.
    struct stat st {};
    // When the target does not exist, stat fails and the mode from open stays. The mode is set
    // with fchmod because the umask would strip bits from one given to open; the mask 07777 leaves
    // out the file type bits.
    if (::stat(target.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) return fail(errno);

    std::size_t done = 0;
    // write may take only part of the text, so it goes on from where the last call stopped.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an empty or partial file.
    if (::fsync(fd) != 0) return fail(errno);
    // The descriptor must not be closed a second time, so from here on the failure paths remove
    // the temporary file themselves instead of calling fail.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return {err, std::generic_category()};
    }
    // The switch itself: until this succeeds the old file is untouched, and a failure removes only
    // the temporary one.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return {err, std::generic_category()};
    }
    // The rename itself is durable only once the directory is flushed; a
    // failure here leaves the new file in place, so it is not reported.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace

// The entries are filled by position, so they depend on the member order of HotkeyBinding;
// price_base is left to its default.
std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
}

Result<fs::path> default_config_path() {
    const char* home = std::getenv("HOME");
    if (!home) return std::unexpected(Error::config("Cannot determine home directory"));
    return fs::path(home) / ".config" / "velmora" / "config.toml";
}

Result<LoadedConfig> load_config_with_credentials(const fs::path& path) {
    const std::string shown = path.string();
    std::error_code ec;
    // Looked at before reading so that a missing file gets a hint on how to create one. Other
    // failures to examine the path give the same answer.
    const auto st = fs::status(path, ec);
    if (ec || !fs::exists(st))
        return std::unexpected(Error::config(
            fmt::format("Config file not found: {}. Copy config.example.toml to {}", shown, shown)));

    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());

    try {
        toml::table root = toml::parse(*text, shown);
        // The mapped result owns copies of its strings, so it outlives `root`, which is destroyed
        // on leaving this block.
        return map_config(root);
    } catch (const toml::parse_error& e) {
        const auto& b = e.source().begin;
        return std::unexpected(Error::config(fmt::format("Failed to parse {}: {} at line {}, column {}", shown,
                                                         e.description(), b.line, b.column)));
    } catch (const MapError& e) {
        return std::unexpected(Error::config(fmt::format("Failed to parse {}: {}", shown, e.text)));
    } catch (const std::exception& e) {
        return std::unexpected(Error::config(fmt::format("Failed to parse {}: {}", shown, e.what())));
    }
}

// Credentials found in the file are dropped here; a caller that needs them has to use
// load_config_with_credentials.
Result<Config> Config::load_from(const fs::path& path) {
    auto loaded = load_config_with_credentials(path);
    if (!loaded) return std::unexpected(loaded.error());
    return std::move(loaded->config);
}

Result<Config> Config::load() {
    auto path = default_config_path();
    if (!path) return std::unexpected(path.error());
    return load_from(*path);
}

// An empty path stands for the default location. Because everything is serialized before the
// target is opened or replaced, a value that cannot be written leaves the existing file as it was,
// though the parent directory may already have been created.
Result<void> Config::save(const Config& config, const fs::path& path_in) {
    fs::path path = path_in;
    if (path.empty()) {
        auto def = default_config_path();
        if (!def) return std::unexpected(def.error());
        path = std::move(*def);
    }
    const std::string shown = path.string();

    if (path.has_parent_path()) {
        const fs::path parent = path.parent_path();
        std::error_code ec;
        // Returns false when the directory already exists, so only the error code tells whether it
        // failed.
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected(Error::config(
                fmt::format("Failed to create config directory {}: {}", parent.string(), ec.message())));
    }

    std::string text;
    try {
        text = serialize(config);
    } catch (const SerializeError& e) {
        return std::unexpected(Error::config(fmt::format("Failed to serialize config: {}", e.text)));
    } catch (const std::exception& e) {
        return std::unexpected(Error::config(fmt::format("Failed to serialize config: {}", e.what())));
    }

    // A configuration kept elsewhere and linked into place stays a link: the
    // file it points at is replaced.
    fs::path target = path;
    std::error_code lec;
    // Without this, the rename would replace the link itself with a regular file. canonical
    // follows a whole chain of links; if it fails, as for a link to a missing file, the target
    // stays the given path and the link is replaced after all.
    if (fs::is_symlink(fs::symlink_status(path, lec))) {
        auto resolved = fs::canonical(path, lec);
        if (!lec) target = std::move(resolved);
    }

    if (auto ec = write_replacing(target, text))
        return std::unexpected(Error::config(fmt::format("Failed to write {}: {}", shown, ec.message())));
    return {};
}

// Any load failure becomes an empty result and its reason is lost; load_config_with_credentials on
// the same path gives the message.
std::optional<Config> load_config_at_startup(const fs::path& path) {
    auto loaded = load_config_with_credentials(path);
    if (!loaded) return std::nullopt;

    // From here on the plain-text credentials live only in these locals.
    std::optional<std::string> username = std::exchange(loaded->username, std::nullopt);
    std::optional<std::string> password = std::exchange(loaded->password, std::nullopt);

    // Both values must be present and not empty; with only one of them the file is left alone. The
    // result of the rewrite is ignored: if it fails, the file still holds the credentials and the
    // next start goes through the same steps.
    if (username && password && !username->empty() && !password->empty()) {
        // Rewrite the file only once the store holds them, so a refused store
        // loses nothing and the move is tried again at the next start.
        if (save_credentials(*username, *password)) (void)Config::save(loaded->config, path);
    }
    // Returned whether or not the credentials were moved, so a refusing store does not prevent the
    // start.
    return std::move(loaded->config);
}

std::optional<Config> load_config_at_startup() {
    auto path = default_config_path();
    if (!path) return std::nullopt;
    return load_config_at_startup(*path);
}

}  // namespace velmora
