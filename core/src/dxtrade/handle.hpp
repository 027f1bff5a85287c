#pragma once
// DxTradeHandle: the DXtrade connector's broker handle. It holds the logged-in
// web session (HTTP client, cookie jar, CSRF token, push-channel tracking id)
// and carries out the REST side of the broker interface: orders, cancels,
// closes, symbol look-ups, market-data subscriptions, order history, account
// switch and short locates. What a request actually did reaches the
// application over the push channel; REST answers are only judged for success.
//
// The handle is shared by the shell's worker threads. Its mutable parts (jar,
// current account) sit behind their own locks, never held across a network
// exchange — except by the account switch, which holds the jar for its whole
// request so that no other request goes out with cookies about to change.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/http.hpp"

namespace velmora::dxtrade {

// A value and the mutex that guards it, shareable through a shared_ptr.
template <class T>
struct Locked {
    mutable std::mutex mutex;
    T value{};

    T copy() const {
        std::lock_guard lk(mutex);
        return value;
    }
    void set(T v) {
        std::lock_guard lk(mutex);
        value = std::move(v);
    }
};

using SharedCookieJar = std::shared_ptr<Locked<CookieJar>>;
using SharedAccount = std::shared_ptr<Locked<std::optional<std::string>>>;

// (status, body text) of an answered REST request.
struct HttpReply {
    int status = 0;
    std::string body;
};

class DxTradeHandle : public BrokerHandle {
public:
    struct Session {
        std::string base_url;  // trailing "/" characters are removed
        std::string csrf_token;
        std::string tracking_id;
        std::optional<std::string> default_stock_route;
        std::shared_ptr<HttpClient> client;  // a fresh one is made when null
        SharedCookieJar jar;                 // a fresh empty one when null
        SharedAccount current_account;       // a fresh empty one when null
        bool allow_live = false;
    };

    explicit DxTradeHandle(Session session);

    // ---- session fields ----
    const std::string& base_url() const { return base_url_; }
    const std::string& csrf_token() const { return csrf_token_; }
    const std::string& tracking_id() const { return tracking_id_; }
    const std::optional<std::string>& default_stock_route() const { return default_stock_route_; }
    bool allow_live() const { return allow_live_; }
    HttpClient& client() const { return *client_; }
    const SharedCookieJar& jar() const { return jar_; }
    const SharedAccount& current_account_slot() const { return current_account_; }
    std::optional<std::string> current_account() const { return current_account_->copy(); }
    void set_current_account(std::optional<std::string> account_id) {
        current_account_->set(std::move(account_id));
    }

    // The one path for REST calls after login: the browser-like XHR header set
    // (CSRF token, tracking id, the jar's cookies), the wire trace, and the
    // answer's Set-Cookie lines merged into the jar. Any HTTP status is a
    // reply; only a transport failure is an error (Http, client's text).
    // GET and DELETE send no body; POST and PUT send `body` unchanged.
    Result<HttpReply> http_send_logged(std::string_view method, const std::string& url,
                                       std::string_view body) const;

    // "[sls] Cookie keys: [...] (len=N)" with the jar's cookie names.
    void log_cookie_keys() const;

    // ---- BrokerHandle ----
    Result<std::string> place_order(const std::string& symbol, const std::string& side,
                                    const std::string& order_type, double quantity,
                                    std::optional<double> price, std::optional<double> stop_price,
                                    const std::string& time_in_force,
                                    std::optional<std::string> position_effect,
                                    std::optional<std::string> instrument_id) override;
    Result<std::string> cancel_order(const std::string& account_id,
                                     const std::string& order_chain_id) override;
    // The platform's web API has no request that changes a working order:
    // the order is cancelled and, once the cancel is answered, placed anew
    // with the changes ("Replaced: new order " + the new order's answer).
    Result<std::string> modify_order(const Order& working, const OrderChange& change) override;
    Result<std::string> close_position(const std::string& position_code,
                                       const std::string& symbol) override;
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
    Result<Instrument> get_instrument_info(const std::string& symbol) override;
    // Runs the account switch with the jar locked throughout; on success the
    // handle's current account becomes `account_id`.
    Result<void> switch_account(const std::string& account_id) override;
    // Quotes for the symbols (two subscription requests); outcome ignored.
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
    // Adds and removes order-book subscriptions in one request; outcome ignored.
    Result<void> subscribe_depth(const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove) override;
    Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) override;
    std::string broker_name() const override { return "dxtrade"; }
    // Asks the server to replay the orders between the two times (ms since the
    // epoch) on the push channel; outcome ignored.
    Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
    // The destination is accepted for the interface but not sent.
    Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity,
                                      const std::string& destination) override;
    Result<void> accept_short_locate(const std::string& locate_id) override;
    Result<void> decline_short_locate(const std::string& locate_id) override;

    // "gwt-uid-{N}-{suffix}" with N drawn from a fresh random UUID (1000..9999).
    static std::string request_id(std::string_view suffix);

private:
    std::string url(std::string_view path) const { return base_url_ + std::string(path); }
    HeaderList request_headers(std::string cookie_header) const;

    std::string base_url_;
    std::string csrf_token_;
    std::string tracking_id_;
    std::optional<std::string> default_stock_route_;
    std::shared_ptr<HttpClient> client_;
    SharedCookieJar jar_;
    SharedAccount current_account_;
    bool allow_live_ = false;
};

// Canonical text of a fresh random (version 4) UUID.
std::string random_uuid_v4();

}  // namespace velmora::dxtrade
