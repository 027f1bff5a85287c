/*
 * Builds the errors that need more than a plain text and turns an error of any kind into display
 * text, adding the kind's prefix only at that point, so detail() stays unprefixed.
 */
#include "error.hpp"

#include <fmt/format.h>

namespace velmora {

std::string debug_optional_bool(std::optional<bool> v) {
    // Must come first: dereferencing an empty optional is undefined.
    if (!v) return "None";
    return *v ? "Some(true)" : "Some(false)";
}

Error Error::live_account_guard(std::string account_id, std::optional<bool> paper_money) {
    // The detail is the bare account id; to_string() puts the sentence around it.
    Error e(Kind::LiveAccountGuard, std::move(account_id));
    e.paper_money_ = paper_money;
    return e;
}

Error Error::http_status(int status, std::string_view url, std::string_view body) {
    return Error(Kind::Http, fmt::format("HTTP {} from {}: {}", status, url, body));
}

std::string Error::to_string() const {
    switch (kind_) {
        case Kind::Config: return "config error: " + detail_;
        case Kind::Login: return "login failed: " + detail_;
        case Kind::Http: return "HTTP error: " + detail_;
        case Kind::WebSocket: return "WebSocket error: " + detail_;
        case Kind::Json: return "JSON error: " + detail_;
        case Kind::Io: return "IO error: " + detail_;
        case Kind::NotReplaced: return "cancelled, not replaced: " + detail_;
        case Kind::LiveAccountGuard:
            return fmt::format(
                "live account guard: account {} is not a paper account (paperMoney={}). Set "
                "allow_live = true to trade on live accounts.",
                detail_, debug_optional_bool(paper_money_));
    }
    // Reached only if kind_ matches no case; without a default label, compilers can warn about an
    // unhandled Kind.
    return detail_;
}

}  // namespace velmora
