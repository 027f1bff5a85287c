// Short-locate commands of DxTradeHandle. The server only acknowledges them;
// the request's progress (offer, acceptance, expiry) arrives on the push channel.

#include <fmt/format.h>

#include "dxtrade/handle.hpp"
#include "dxtrade/rest_answers.hpp"

namespace velmora::dxtrade {

// Sends the short-locate commands as POST requests with an empty body, all parameters travelling
// in the query string. Issue has its own method, while accept and decline share answer_locate and
// differ only in the words they pass to it. Each reply is judged in the same order: a network
// failure first, then an error status, then a body that reports a failure despite its status. An
// empty Result therefore means only that the server took the command, not that shares were
// located.
Result<void> DxTradeHandle::request_short_locate(const std::string& symbol, std::int64_t quantity,
                                                 const std::string& /*destination*/) {
    // With no current account the request still goes out, carrying an empty accountId, and the
    // server's answer decides.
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
    // The broker's own reason is preferred. The bare HTTP status is used only when the body holds
    // no non-empty message or error.
    if (is_error_status(reply->status)) {
        if (auto text = parse_sls_error(reply->body, fmt::format("Short locate for {}", symbol)))
            return std::unexpected(Error::http(std::move(*text)));
        return std::unexpected(Error::http(fmt::format("Short locate issue failed: HTTP {}", reply->status)));
    }
    // A status that is no error does not settle it: a body such as {"status":"FAILED"} still has
    // to become an error here.
    if (auto reason = sls_rejected_reason(reply->body)) {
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
    // Used both as the last path segment of the URL and as the word in log lines and error texts,
    // so changing it changes the request.
    std::string_view verb;      // "accept" / "decline"
    std::string_view id_param;  // "shortLocateOrderId" / "locateId"
};

// Being a free function, it works through the handle's public members. The strings viewed by the
// LocateAnswer must outlive the call, which the literals passed below do.
Result<void> answer_locate(DxTradeHandle& h, const LocateAnswer& a, const std::string& locate_id) {
    const std::string account = h.current_account().value_or("");
    // Account and locate id are encoded because they come from outside. The verb and the parameter
    // name are inserted as they stand and must already be valid in a URL. For decline the result
    // ends in /api/shortlocate/decline?accountId=...&locateId=...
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
    // Checked after the status, so that a rejection sent with a success status does not pass as an
    // accepted command.
    if (auto reason = sls_rejected_reason(reply->body))
        return std::unexpected(Error::http(fmt::format("Short locate {} rejected: {}", a.verb, *reason)));
    return {};
}

}  // namespace

Result<void> DxTradeHandle::accept_short_locate(const std::string& locate_id) {
    return answer_locate(*this, {"accept", "shortLocateOrderId"}, locate_id);
}

// The locate id travels as locateId here but as shortLocateOrderId for accept, so the two names
// must not be unified.
Result<void> DxTradeHandle::decline_short_locate(const std::string& locate_id) {
    return answer_locate(*this, {"decline", "locateId"}, locate_id);
}

}  // namespace velmora::dxtrade
