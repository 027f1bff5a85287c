#pragma once
// The one error type of the core. Every fallible core operation returns
// std::expected<T, Error>; the shell turns an Error into its display text.

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora {

class Error {
public:
    enum class Kind { Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard, NotReplaced };

    static Error config(std::string text) { return Error(Kind::Config, std::move(text)); }
    static Error login(std::string text) { return Error(Kind::Login, std::move(text)); }
    static Error http(std::string text) { return Error(Kind::Http, std::move(text)); }
    static Error websocket(std::string text) { return Error(Kind::WebSocket, std::move(text)); }
    static Error json(std::string text) { return Error(Kind::Json, std::move(text)); }
    // A JSON library failure (e.g. nlohmann::json::exception), with its message.
    static Error json(const std::exception& e) { return Error(Kind::Json, e.what()); }
    static Error io(std::string text) { return Error(Kind::Io, std::move(text)); }
    static Error io(const std::error_code& ec) { return Error(Kind::Io, ec.message()); }
    // A cancel-and-replace whose cancel went through and whose new order was
    // not placed (`reason`: why): the order is gone, nothing stands in its place.
    static Error not_replaced(std::string reason) { return Error(Kind::NotReplaced, std::move(reason)); }
    static Error live_account_guard(std::string account_id, std::optional<bool> paper_money);

    // An HTTP response with an error status: "HTTP {status} from {url}: {body}".
    static Error http_status(int status, std::string_view url, std::string_view body);

    Kind kind() const { return kind_; }
    // The payload text (for LiveAccountGuard: the account id).
    const std::string& detail() const { return detail_; }
    std::optional<bool> paper_money() const { return paper_money_; }

    // Display text, e.g. "HTTP error: HTTP 401 from U: body".
    std::string to_string() const;

    bool operator==(const Error&) const = default;

private:
    Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
    std::optional<bool> paper_money_;
};

template <class T>
using Result = std::expected<T, Error>;

// Diagnostic form of an optional boolean: Some(true), Some(false), None.
std::string debug_optional_bool(std::optional<bool> v);

}  // namespace velmora
