/*
 * Provides the debug switch and the text helpers behind the shell's diagnostic lines, plus the
 * upper-casing used for symbols. A strict UTF-8 decoder underlies the switch, the cutting of text
 * and the case mapping, which treat malformed bytes differently: the switch stays off, while the
 * other two step over them one byte at a time. The event pump renders an event with render_event
 * and shortens it with cut_chars before writing it through debug_line. The cached switch and the
 * cached locale are the only state kept here.
 */
#include "lib/diagnostics.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

#include "debug.hpp"
#include "types.hpp"

namespace velmora::gui {

namespace {

// Decodes one UTF-8 sequence at `i`; returns its length (0 when invalid).
std::size_t utf8_seq(std::string_view s, std::size_t i, char32_t& cp) {
    // The caller must pass i below s.size(), since this byte is read unchecked. cp is meaningful
    // only when the returned length is not 0.
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    // The lead byte's high bits give the length and its low bits start the value. For E2 82 AC the
    // length is 3 and cp goes 0x2, 0x82, 0x20AC. A continuation byte in lead position matches no
    // branch and is invalid.
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if ((b >> 5) == 0x6) {
        len = 2;
        cp = b & 0x1f;
    } else if ((b >> 4) == 0xe) {
        len = 3;
        cp = b & 0x0f;
    } else if ((b >> 3) == 0x1e) {
        len = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    // Keeps the loop below from reading past the end when a sequence is cut short.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 0x2) return 0;
        cp = (cp << 6) | (c & 0x3f);
    }
    // Smallest value that needs each length, indexed by len; the first two entries are fillers. It
    // rejects overlong forms: C0 80 decodes to 0, below 0x80, so it is invalid. Surrogates and
    // values above 0x10ffff are refused as well.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

// Empty text is valid, because the loop never runs.
bool valid_utf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        auto n = utf8_seq(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The inverse of utf8_seq, without its range checks. U+00E9 becomes C3 A9: 0xc0 | 3, then 0x80 |
// 0x29.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

locale_t utf8_locale() {
    // Created on first use and kept for the life of the process. It is used only through calls
    // that take a locale, so the program's own locale stays unchanged. It is null when the system
    // has no C.UTF-8, and callers must check for that.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

template <class T>
std::string json_list(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += to_json_string(items[i]);
    }
    out += "]";
    return out;
}

std::string text_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quote_text(items[i]);
    }
    out += "]";
    return out;
}

}  // namespace

bool debug_enabled() {
    // Evaluated once, on the first call; changing the variable later has no effect. The static's
    // initialisation is thread-safe, so the pump and the workers may both ask first.
    static const bool enabled = [] {
        const char* v = std::getenv("VELMORA_DEBUG");
        return v != nullptr && valid_utf8(v);
    }();
    return enabled;
}

void debug_line(std::string_view line) {
    if (debug_enabled()) log_line(line);
}

std::string debug_f64(double v) {
    // Whole numbers below 1e16 keep one decimal, so 100 prints as "100.0" and cannot be taken for
    // an integer. Others, such as 12.5, fall through to the shortest form that reads back as the
    // same value.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return fmt::format("{}", v);
}

std::string debug_opt(const std::optional<std::string>& v) {
    return v ? fmt::format("Some({})", quote_text(*v)) : std::string("None");
}

std::string debug_opt(const std::optional<double>& v) {
    return v ? fmt::format("Some({})", debug_f64(*v)) : std::string("None");
}

// Counts characters but cuts at a byte offset, so a valid sequence is never split: with n = 2,
// "aéb" keeps three bytes. Text shorter than n comes back whole.
std::string cut_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        char32_t cp;
        auto len = utf8_seq(text, i, cp);
        // An invalid byte counts as one character; stepping by 1 also keeps the loop from standing
        // still on a length of 0.
        i += len ? len : 1;
    }
    return std::string(text.substr(0, i));
}

std::string to_upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    locale_t loc = utf8_locale();
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        auto len = utf8_seq(text, i, cp);
        if (len == 0) {  // not UTF-8: keep the byte as it is
            out += text[i++];
            continue;
        }
        // ASCII is mapped by hand, so ordinary symbols upper-case the same with or without the
        // locale.
        if (cp < 0x80) {
            out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 32 : cp);
        } else if (loc != static_cast<locale_t>(0)) {
            // One code point gives one code point, so letters whose capital is two letters are not
            // expanded. The byte length may still change, which is why the result is encoded anew.
            append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc)));
        } else {
            // Without the locale, a non-ASCII character is copied unchanged.
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string render_event(const BrokerEvent& event) {
    // One overload per event kind: std::visit does not compile if an alternative of BrokerEvent
    // has none, so a new kind must be added here too. Doubled braces in the formats print as
    // single ones.
    struct Render {
        std::string operator()(const event::Accounts& e) const {
            std::string cur = e.current_account ? fmt::format("Some({})", to_json_string(*e.current_account))
                                                : std::string("None");
            return fmt::format("Accounts {{ current_account: {}, available_accounts: {} }}", cur,
                               json_list(e.available_accounts));
        }
        std::string operator()(const event::AccountSwitched& e) const {
            return fmt::format("AccountSwitched {{ account_id: {} }}", quote_text(e.account_id));
        }
        std::string operator()(const event::AccountMetrics& e) const {
            return fmt::format("AccountMetrics {{ account_id: {}, metrics: {} }}",
                               quote_text(e.account_id), to_json_string(e.metrics));
        }
        std::string operator()(const event::Orders& e) const {
            return fmt::format("Orders {{ account_id: {}, orders: {} }}", quote_text(e.account_id),
                               json_list(e.orders));
        }
        std::string operator()(const event::Positions& e) const {
            return fmt::format("Positions {{ account_id: {}, positions: {} }}",
                               quote_text(e.account_id), json_list(e.positions));
        }
        std::string operator()(const event::Instruments& e) const {
            return fmt::format("Instruments({})", json_list(e.instruments));
        }
        std::string operator()(const event::PriceUpdate& e) const {
            return fmt::format("PriceUpdate({})", to_json_string(e.quote));
        }
        std::string operator()(const event::ShortLocateDestinations& e) const {
            return fmt::format("ShortLocateDestinations({})", text_list(e.destinations));
        }
        std::string operator()(const event::ShortLocateUpdate& e) const {
            return fmt::format("ShortLocateUpdate({})", to_json_string(e.request));
        }
        std::string operator()(const event::OrderRejection& e) const {
            return fmt::format("OrderRejection {{ order_code: {}, symbol: {}, reason: {} }}",
                               quote_text(e.order_code), quote_text(e.symbol), quote_text(e.reason));
        }
        // Gives only the number of levels per side, which keeps frequent depth events to a short
        // line.
        std::string operator()(const event::DepthUpdate& e) const {
            return fmt::format("DepthUpdate {{ symbol: {}, bids: {} levels, asks: {} levels }}",
                               quote_text(e.symbol), e.bids.size(), e.asks.size());
        }
        std::string operator()(const event::Trade& e) const {
            return fmt::format("Trade {{ symbol: {}, time_ms: {}, price: {}, size: {}, exchange: {} }}",
                               quote_text(e.symbol), e.time_ms, debug_f64(e.price),
                               debug_f64(e.size), quote_text(e.exchange));
        }
        std::string operator()(const event::DefaultRoutes& e) const {
            return fmt::format("DefaultRoutes({} accounts)", e.routes.size());
        }
        // Prints the number of settings, not their contents.
        std::string operator()(const event::UserSettings& e) const {
            return fmt::format("UserSettings({} keys)", e.settings.size());
        }
        std::string operator()(const event::Heartbeat&) const { return "Heartbeat"; }
        std::string operator()(const event::MarketDataError& e) const {
            return fmt::format("MarketDataError {{ symbol: {}, code: {}, message: {} }}", quote_text(e.symbol),
                               e.code, quote_text(e.message));
        }
    };
    return std::visit(Render{}, event);
}

}  // namespace velmora::gui
