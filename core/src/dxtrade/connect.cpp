/*
 * Builds a ready broker session from the configuration, or returns the first fatal error. The web
 * login fills a cookie jar, the handshake uses those cookies to open the push channel, and the
 * session is then moved to the wanted account, which may require a second channel. The
 * live-account guard runs on the resulting state, before a default route is stored or a session is
 * handed out. At the end ownership splits: the handle gets the HTTP client, jar and tokens, the
 * streamer gets the channel, and the caller gets the collected state.
 */
#include "dxtrade/connect.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "debug.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/dxtrade.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade/messages.hpp"
#include "dxtrade/stream.hpp"
#include "dxtrade/tls.hpp"
#include "dxtrade/ws.hpp"
#include "json_writer.hpp"

namespace velmora::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> stock_route(const AppState& state, const std::string& account_id) {
    // Two lookups with find, as either the account or its STOCK entry may be absent; the state is
    // const, so operator[] is no option.
    const auto acc = state.default_routes.find(account_id);
    if (acc == state.default_routes.end()) return std::nullopt;
    const auto route = acc->second.find("STOCK");
    if (route == acc->second.end()) return std::nullopt;
    return route->second;
}

// Logged under a different label at each stage, so the lines show where locate data arrived or
// went missing.
void log_short_locate_counts(std::string_view what, const AppState& state) {
    log_line(fmt::format("[connect] {}: {} destinations, {} requests", what,
                         state.short_locate_destinations.size(), state.short_locate_requests.size()));
}

// After the account switch: whatever the server pushes for a short while
// goes into the state (tracking ids are no longer taken).
void drain_after_switch(WsChannel& channel, AppState& state, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Waits no longer than the time left or the channel's read timeout, whichever is shorter:
        // with 50 ms left and a 200 ms timeout it waits 50 ms. The lower bound of 1 ms covers a
        // remainder that truncates to zero. std::clamp needs its bounds in order, so the read
        // timeout must be at least 1 ms.
        auto m = channel.read(std::clamp(left, std::chrono::milliseconds(1), channel.read_timeout()));
        if (!m) {
            // A timeout just means that nothing was pushed; the loop goes on until the deadline.
            // Other read errors end the drain without a report.
            if (m.error().timeout) continue;
            return;
        }
        if (m->opcode == WsOpcode::Close) return;
        if (m->opcode != WsOpcode::Text) continue;
        for (auto& msg : parse_atmosphere_frame(m->payload).messages) apply_message(state, std::move(msg));
    }
}

// The stock route setting over REST, for when the channel could not take it.
// Outcomes are reported, never fatal; the answer's cookies are not kept.
void put_route_setting(HttpClient& client, const std::string& base, const std::string& csrf_token,
                       const CookieJar& jar, const std::string& name, const std::string& route) {
    // The finished body looks like {"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"SMART"}}. Name and
    // route go through the JSON writer because they contain account and server text.
    std::string body = R"({"settings":{)";
    append_json_string(body, name);
    body.push_back(':');
    append_json_string(body, route);
    body += "}}";
    HttpRequest req{.method = "PUT",
                    .url = base + "/api/users/settings",
                    .headers = {{"Content-Type", std::string(kJsonContentType)},
                                {"X-CSRF-Token", csrf_token},
                                {"Cookie", jar.to_header_string()}},
                    .body = std::move(body)};
    log_http_tx(req.method, req.url, req.headers, req.body);
    auto raw = client.execute(req);
    if (!raw) {
        log_line(fmt::format("[connect] WARNING: Could not set default stock route via REST: {}",
                             raw.error().text));
        return;
    }
    const HttpResponse resp = http_consume_logged(std::move(*raw));
    if (is_error_status(resp.status))
        log_line(fmt::format("[connect] WARNING: userSettings REST {} {}", resp.status, resp.body));
}

// Plain http to another computer would carry the password in clear text.
Result<void> refuse_cleartext(const BrokerConfig& broker) {
    const auto target = url_host(broker.base_url);
    // Without a scheme the HTTP client guesses plain http.
    const bool cleartext = target && (target->scheme == "http" || target->scheme.empty());
    // `target` is dereferenced only when `cleartext` holds, which implies that a host was parsed.
    // A URL without a recognisable host passes this check.
    if (!cleartext || broker.allow_insecure_http || is_loopback_host(target->host)) return {};
    return std::unexpected(Error::config(fmt::format(
        "base_url uses plain http to {}, which would send your password unencrypted; use https, or set "
        "allow_insecure_http = true in [broker] to accept that risk",
        target->host)));
}

}  // namespace

Result<BrokerSession> connect_with(const Config& config, const ConnectOptions& options) {
    const Timings& t = options.timings;

    // Comes first, so a refused URL ends the attempt before credentials are requested or anything
    // is sent.
    if (auto r = refuse_cleartext(config.broker); !r) return std::unexpected(r.error());
    TlsSettings tls;
    if (config.broker.tls_ca_file) {
        auto roots = ExtraRoots::load(*config.broker.tls_ca_file);
        // A configured CA file that cannot be loaded is fatal; the connection does not go ahead
        // without it.
        if (!roots) return std::unexpected(roots.error());
        tls.extra_roots = std::move(*roots);
    }

    // Shared, because the session handle goes on using this client after the function returns. The
    // same TLS settings are passed to the handshakes.
    auto client = std::make_shared<HttpClient>(options.http_limits, tls);
    std::string base = config.broker.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();

    auto credentials = options.credentials();
    if (!credentials) return std::unexpected(credentials.error());

    // Preflight and login both add to this jar, and the handshake is given its content as text, so
    // all three must stay in this order.
    CookieJar jar;
    auto csrf_token = preflight(*client, base, jar);
    if (!csrf_token) return std::unexpected(csrf_token.error());
    if (auto r = login(*client, base, credentials->username, credentials->password, jar); !r)
        return std::unexpected(r.error());

    auto opened = handshake(base, jar.to_header_string(), t, tls);
    if (!opened) return std::unexpected(opened.error());
    std::unique_ptr<WsChannel> channel = std::move(opened->channel);
    std::string tracking_id = std::move(opened->tracking_id);
    AppState state = std::move(opened->state);

    // Bring the web session and the channel onto the wanted account.
    const std::optional<std::string> target =
        config.account.id ? config.account.id : state.current_account_id();
    // Without a configured id the target is the account the server reports as current; the switch
    // is then still requested, but the channel is kept. If neither is known, the whole step is
    // skipped.
    if (target) {
        const auto current = state.current_account_id();
        // Decided before the drain applies further messages to the state. An unknown current
        // account counts as different.
        const bool needs_new_channel = !current || *current != *target;
        log_line(fmt::format("[connect] Account switch: target={}, current={}, needs_new_ws={}", *target,
                             debug_optional_text(current), needs_new_channel));
        log_short_locate_counts("Pre-drain short locate", state);

        // Also when the target already is current: the server then pushes
        // that account's data afresh.
        if (auto r = switch_account(*client, base, *csrf_token, *target, jar); !r)
            return std::unexpected(r.error());
        std::this_thread::sleep_for(t.switch_pause);
        // drain_after_switch limits each read by the channel's timeout, so the value is set before
        // the drain and put back afterwards for whoever reads the channel next.
        channel->set_read_timeout(t.switch_read_timeout);
        // The drain time starts after the pause above, so the two durations add up.
        drain_after_switch(*channel, state, Clock::now() + t.switch_drain);
        channel->set_read_timeout(t.read_timeout);
        log_short_locate_counts("Post-drain short locate", state);

        if (needs_new_channel) {
            // The channel stays bound to the account it was opened on, so a
            // new one is opened. Locate data the old channel delivered is
            // kept where the new one brings none.
            auto destinations = state.short_locate_destinations;
            // Both lists are copied out because `state` is replaced as a whole once the new
            // handshake succeeds.
            auto requests = state.short_locate_requests;
            log_line(fmt::format("[connect] Saved {} destinations and {} locates before new WS",
                                 destinations.size(), requests.size()));
            log_ws_close_local("account_switch");
            channel->close();
            channel.reset();

            // The cookie text is taken from the jar again, so it includes what the switch answer
            // set.
            auto reopened = handshake(base, jar.to_header_string(), t, tls);
            if (!reopened) return std::unexpected(reopened.error());
            channel = std::move(reopened->channel);
            // Channel, tracking id and state are replaced together, so the handle does not end up
            // with the id of the closed channel.
            tracking_id = std::move(reopened->tracking_id);
            // Discards what the old channel delivered, drained messages included, apart from the
            // two saved lists.
            state = std::move(reopened->state);
            log_short_locate_counts("New WS handshake", state);
            if (state.short_locate_destinations.empty() && !destinations.empty())
                state.short_locate_destinations = std::move(destinations);
            // Each list is judged separately and never merged: two new requests replace five saved
            // ones, while none at all brings the five back.
            if (state.short_locate_requests.empty() && !requests.empty())
                state.short_locate_requests = std::move(requests);
        }
        log_short_locate_counts("Final short locate", state);
    }

    // Live-account guard.
    if (!config.account.allow_live) {
        const auto& acc = state.current_account;
        // paperMoney is optional and an empty optional differs from true, so an account of unknown
        // kind is refused like a live one.
        if (!acc || acc->paperMoney != true)
            return std::unexpected(Error::live_account_guard(acc ? acc->id : "unknown",
                                                             acc ? acc->paperMoney : std::nullopt));
        // Orders go to the configured account even when the server kept
        // another one, so that account has to be a paper account as well.
        if (config.account.id && *config.account.id != acc->id) {
            const auto ordered = std::ranges::find(state.accounts, *config.account.id, &Account::id);
            const bool listed = ordered != state.accounts.end();
            // An account missing from the list is refused too, and `listed` is tested first so
            // that the end iterator is not dereferenced.
            if (!listed || ordered->paperMoney != true)
                return std::unexpected(Error::live_account_guard(*config.account.id,
                                                                 listed ? ordered->paperMoney : std::nullopt));
        }
    }

    std::optional<std::string> default_stock_route;
    // Read from the final state, so after a channel change the routes from the new handshake are
    // used.
    if (const auto current = state.current_account_id()) default_stock_route = stock_route(state, *current);

    // Orders need a default stock route; set one when the account has none yet.
    if (target && !state.has_user_route()) {
        // Uses the target's own STOCK route if the state has one, otherwise "SMART". For account
        // A1 the setting is named "DEFAULT_ORDER_ROUTE_A1 STOCK".
        const std::string route = stock_route(state, *target).value_or("SMART");
        const std::string name = fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", *target);
        // A successful send is followed by a pause, not by waiting for an answer; REST is tried
        // when the send fails.
        if (ws_send(*channel, WsMessage::text(save_user_settings_text({{name, route}}))))
            std::this_thread::sleep_for(t.route_pause);
        else
            put_route_setting(*client, base, *csrf_token, jar, name, route);
        // Fills the gap only; a route already found for the current account is kept.
        if (!default_stock_route) default_stock_route = route;
    }

    // Logs cookie names without their values, and has to come before the jar is moved away below.
    log_always(fmt::format("[connect] Final cookie keys: {}", cookie_keys(jar).list));

    auto shared_jar = std::make_shared<Locked<CookieJar>>();
    shared_jar->value = std::move(jar);
    auto current_account = std::make_shared<Locked<std::optional<std::string>>>();
    // The configured id wins over the one the server reports, which is why the guard above checks
    // that account as well. This reads `state`, so it must precede the move into `out`.
    current_account->value = config.account.id ? config.account.id : state.current_account_id();
    // Designated initialisers must follow the declaration order of the members, so a new field has
    // to be added at the matching place.
    DxTradeHandle::Session session{.base_url = base,
                                   .csrf_token = std::move(*csrf_token),
                                   .tracking_id = std::move(tracking_id),
                                   .default_stock_route = std::move(default_stock_route),
                                   .client = std::move(client),
                                   .jar = std::move(shared_jar),
                                   .current_account = std::move(current_account),
                                   .allow_live = config.account.allow_live};
    BrokerSession out;
    out.initial_state = std::move(state);
    out.handle = std::make_shared<DxTradeHandle>(std::move(session));
    out.streamer = std::make_unique<DxTradeStreamer>(std::move(channel), t);
    return out;
}

Result<BrokerSession> connect(const Config& config, Interaction interaction) {
    ConnectOptions options;
    // Captures `interaction` by value, since the callback is stored in the options. It runs inside
    // connect_with, after the URL and CA file checks, so a faulty configuration is reported before
    // credentials are loaded.
    options.credentials = [interaction] { return load_credentials(interaction); };
    return connect_with(config, options);
}

}  // namespace velmora::dxtrade
