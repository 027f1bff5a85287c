// Short-locate commands of DxTradeHandle. The server only acknowledges them;
// the request's progress (offer, acceptance, expiry) arrives on the push channel.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dxtrade/handle.hpp"

namespace velmora::dxtrade {

using nlohmann::json;

namespace {

// The reason of a 2xx/3xx answer that still reports a failure:
// {"status":"FAILED"|"ERROR", "message": ...}.
std::optional<std::string> rejected_reason(const std::string& body) {
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto status = j.find("status");
    if (status == j.end() || !status->is_string()) return std::nullopt;
    const auto& s = status->get_ref<const std::string&>();
    if (s != "FAILED" && s != "ERROR") return std::nullopt;
    const auto message = j.find("message");
    if (message != j.end() && message->is_string()) return message->get<std::string>();
    return std::string("unknown error");
}

}  // namespace

std::optional<std::string> parse_sls_error(std::string_view body, std::string_view label) {
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    for (const char* member : {"message", "error"}) {
        const auto it = j.find(member);
        if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return fmt::format("REJECTED: {} rejected by broker ({})", label,
                               it->get_ref<const std::string&>());
    }
    return std::nullopt;
}

Result<void> DxTradeHandle::request_short_locate(const std::string& symbol, std::int64_t quantity,
                                                 const std::string& /*destination*/) {
    const std::string account = current_account().value_or("");
    const std::string u = url(fmt::format("/api/shortlocate/issue?accountId={}&symbol={}&quantity={}",
                                          encode_query_value(account), encode_query_value(symbol),
                                          quantity));
    log_always(fmt::format("[sls] POST {} (issue)", u));
    log_cookie_keys();
    auto reply = http_send_logged("POST", u, "");
    if (!reply) {
        log_always(fmt::format("[sls] issue FAILED (network): {}", reply.error().detail()));
        return std::unexpected(
            Error::http(fmt::format("Short locate issue failed: {}", reply.error().detail())));
    }
    log_always(fmt::format("[sls] issue response ({}): {}", reply->status, first_chars(reply->body, 500)));
    if (is_error_status(reply->status)) {
        if (auto text = parse_sls_error(reply->body, fmt::format("Short locate for {}", symbol)))
            return std::unexpected(Error::http(std::move(*text)));
        return std::unexpected(Error::http(fmt::format("Short locate issue failed: HTTP {}", reply->status)));
    }
    if (auto reason = rejected_reason(reply->body)) {
        log_always(fmt::format("[sls] issue REJECTED by server: {}", *reason));
        return std::unexpected(Error::http(
            fmt::format("REJECTED: Short locate for {} rejected by broker ({})", symbol, *reason)));
    }
    return {};
}

namespace {

// Accept and decline differ only in their words and the query member that
// carries the locate id.
struct LocateAnswer {
    std::string_view verb;      // "accept" / "decline"
    std::string_view id_param;  // "shortLocateOrderId" / "locateId"
};

Result<void> answer_locate(DxTradeHandle& h, const LocateAnswer& a, const std::string& locate_id) {
    const std::string account = h.current_account().value_or("");
    const std::string u =
        fmt::format("{}/api/shortlocate/{}?accountId={}&{}={}", h.base_url(), a.verb,
                    encode_query_value(account), a.id_param, encode_query_value(locate_id));
    log_always(fmt::format("[sls] POST {} ({})", u, a.verb));
    h.log_cookie_keys();
    auto reply = h.http_send_logged("POST", u, "");
    if (!reply) {
        log_always(fmt::format("[sls] {} FAILED (network): {}", a.verb, reply.error().detail()));
        return std::unexpected(Error::http(
            fmt::format("Short locate {} failed: {}", a.verb, reply.error().detail())));
    }
    log_always(fmt::format("[sls] {} response ({}): {}", a.verb, reply->status,
                           first_chars(reply->body, 500)));
    if (is_error_status(reply->status)) {
        if (auto text = parse_sls_error(reply->body, fmt::format("Short locate {} ({})", a.verb, locate_id)))
            return std::unexpected(Error::http(std::move(*text)));
        return std::unexpected(
            Error::http(fmt::format("Short locate {} failed: HTTP {}", a.verb, reply->status)));
    }
    if (auto reason = rejected_reason(reply->body))
        return std::unexpected(Error::http(fmt::format("Short locate {} rejected: {}", a.verb, *reason)));
    return {};
}

}  // namespace

Result<void> DxTradeHandle::accept_short_locate(const std::string& locate_id) {
    return answer_locate(*this, {"accept", "shortLocateOrderId"}, locate_id);
}

Result<void> DxTradeHandle::decline_short_locate(const std::string& locate_id) {
    return answer_locate(*this, {"decline", "locateId"}, locate_id);
}

}  // namespace velmora::dxtrade
