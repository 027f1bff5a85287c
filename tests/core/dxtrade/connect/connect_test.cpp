// The whole connect sequence against a scripted DXtrade site on loopback:
// start page, login, push channel, account switch, route setting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "../../../support/ws_server.hpp"
#include "dxtrade/connect.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade/messages.hpp"

namespace velmora::dxtrade {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test::RecordedRequest;
using test::ScriptedResponse;
using test::ScriptedWsServer;
using test::WsReceived;
using test::WsSession;

// Two distinct tracking ids, so a test can tell from the handle which one the client adopted.
const std::string kId1 = "11111111-2222-3333-4444-555555555555";
const std::string kId2 = "66666666-7777-8888-9999-aaaaaaaaaaaa";

// One message of a push frame: its length in bytes, a bar, then the JSON. For example, {} becomes
// 2|{}. Tests join several of these with further bars.
std::string part(const std::string& json) { return std::to_string(json.size()) + "|" + json; }

// Doubled braces are literal braces for fmt. paper goes in unquoted, so "true", "false" and "null"
// become JSON values, and the current account and both available ones share it.
std::string accounts(const std::string& current, const std::string& paper = "true") {
    return part(fmt::format(
        R"({{"type":"ACCOUNTS","body":{{"currentAccount":{{"id":"{0}","paperMoney":{1}}},)"
        R"("availableAccounts":[{{"id":"A1","paperMoney":{1}}},{{"id":"A2","paperMoney":{1}}}]}}}})",
        current, paper));
}
// The argument is inserted as it stands and must be a complete JSON object; the setting names in
// it are flat, such as "DEFAULT_ORDER_ROUTE_A1 STOCK".
std::string user_settings(const std::string& json_map) {
    return part(fmt::format(R"({{"type":"USER_SETTINGS","body":{{"settings":{}}}}})", json_map));
}
// Default routes are nested instead: account first, then instrument type, as in
// {"A1":{"STOCK":"ARCA"}}.
std::string routes(const std::string& json_map) {
    return part(fmt::format(R"({{"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{{"defaultRoutes":{}}}}})", json_map));
}
// Takes a JSON array, brackets included.
std::string destinations(const std::string& list) {
    return part(fmt::format(R"({{"type":"SHORT_LOCATE_DESTINATIONS","body":{{"destinationCodes":{}}}}})", list));
}

// A DXtrade site: start page with a CSRF meta element, login, account switch
// and user settings over REST; push-channel sessions come from the test.
struct Site {
    ScriptedWsServer server;
    // Fulfilled by the first switch request, so a session script can hold back its frames until
    // the client has reached that step. It must be declared before switched_future, whose
    // initializer uses it.
    std::promise<void> switched;
    std::shared_future<void> switched_future = switched.get_future().share();
    // Status of the user settings reply. A test changes it before connecting to have the REST
    // fallback refused.
    int settings_status = 200;

    Site() {
        // The handler keeps a pointer to this Site, so the object has to stay at the same address.
        server.set_handler([this](const RecordedRequest& r) {
            if (r.method == "GET" && r.path() == "/")
                return ScriptedResponse::text(
                           200, R"(<html><head><meta name="csrf" content="tok123"></head></html>)")
                    .set_cookie("JSESSIONID=abc; Path=/; HttpOnly");
            // Each step sets its own cookie (JSESSIONID, DXT, ACC), so the Cookie header of a
            // later request shows which steps came before it.
            if (r.path() == "/api/auth/login")
                return ScriptedResponse::json(200, R"({"loginInfoTO":{"successful":true}})").set_cookie("DXT=xyz");
            if (r.path() == "/api/accounts/switch") {
                try {
                    // A second switch request would make set_value throw; swallowing that lets
                    // every switch get the same normal answer.
                    switched.set_value();
                } catch (const std::future_error&) {
                }
                return ScriptedResponse::json(200, "{}").set_cookie("ACC=sw");
            }
            if (r.path() == "/api/users/settings") return ScriptedResponse::text(settings_status, "denied");
            return ScriptedResponse::text(404, "");
        });
    }
    std::string base_url() const { return server.base_url() + "/"; }  // trailing "/" is dropped
};

// Options for a loopback run: credentials come from a callback instead of a store, drains and
// pauses are short, and the 5 s limits only stop a hung connection.
ConnectOptions options() {
    ConnectOptions o;
    o.credentials = [] { return Result<Credentials>(Credentials{"trader", "pw"}); };
    o.timings.drain_for_accounts = 1500ms;
    o.timings.drain_after_accounts = 200ms;
    o.timings.read_timeout = 1000ms;
    o.timings.switch_pause = 100ms;
    o.timings.switch_drain = 300ms;
    // Kept below switch_drain so that one drain spans several reads, about 300 / 100 = 3. A read
    // that times out must not end the drain.
    o.timings.switch_read_timeout = 100ms;
    o.timings.route_pause = 50ms;
    o.timings.stream_read_timeout = 200ms;
    o.timings.open_timeout = 5s;
    o.timings.write_timeout = 5s;
    o.timings.close_wait = 500ms;
    o.http_limits.total = 5s;
    o.http_limits.connect = 5s;
    return o;
}

// Without an account the session stays on the one the server reports as current; live trading is
// off unless a test asks for it.
Config config_for(const Site& site, std::optional<std::string> account = std::nullopt, bool allow_live = false) {
    Config c;
    c.broker.base_url = site.base_url();
    c.account.id = std::move(account);
    c.account.allow_live = allow_live;
    return c;
}

struct Connected {
    Result<BrokerSession> session;
    std::string err;
};

// Runs one connect and returns its result with what it wrote to stderr meanwhile. GoogleTest
// allows one stderr capture at a time, so calls must not nest or overlap.
Connected run_connect(const Config& c, const ConnectOptions& o = options()) {
    testing::internal::CaptureStderr();
    auto s = connect_with(c, o);
    // Braced initializers are evaluated left to right, and the capture ends here whether connect
    // succeeded or failed.
    return {std::move(s), testing::internal::GetCapturedStderr()};
}

// Events from a started streamer, skipping heartbeats.
std::vector<BrokerEvent> take_events(EventReceiver& rx, std::size_t n) {
    // May return fewer than n events once the 5 s are up, so callers check the size before
    // indexing.
    std::vector<BrokerEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        BrokerEvent e;
        // The short wait lets the loop look at the deadline again; a timeout simply leads to
        // another try.
        if (rx.recv_for(100ms, e) == RecvStatus::Value && !std::holds_alternative<event::Heartbeat>(e))
            out.push_back(std::move(e));
    }
    return out;
}

TEST(Connect, CurrentAccountSessionStreamsTheServersEventsInOrder) {
    Site site;
    // Carries the client's message from the server's script to the test body.
    std::promise<std::string> route_message;
    site.server.add_session_script([&](WsSession& s) {
        // The settings are empty while the server offers ARCA as the default for A1, so the client
        // has a route to save.
        s.send_text(kId1 + "|" + accounts("A1") + "|" + user_settings("{}") + "|" +
                    routes(R"({"A1":{"STOCK":"ARCA"}})"));
        // Holds back the events below until connect has sent its route. On a timeout the promise
        // still gets "", so the test fails on the comparison instead of blocking in get().
        route_message.set_value(s.wait_text(10s).value_or(""));
        s.send_text(part(R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":1.5}]})") + "|" +
                    part(R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":7,"quantity":5}]})"));
        s.send_text(part(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A1"}})"));
        // Keeps the channel open until the client closes it; returning earlier would end the
        // script while the streamer is still reading.
        s.wait_closed(10s);
    });
    auto [session, err] = run_connect(config_for(site));
    ASSERT_TRUE(session) << session.error().to_string() << "\n" << err;

    // One channel; a switch request to the current account; the route message.
    EXPECT_EQ(site.server.session_count(), 1u);
    const auto sw = site.server.requests_for("/api/accounts/switch");
    // The switch request is sent even though A1 is already current.
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0].query(), "accountId=A1");
    EXPECT_EQ(sw[0].header("X-CSRF-Token"), "tok123");
    // The channel was opened before the switch, so ACC is missing here. Cookies are sorted by
    // name.
    EXPECT_EQ(site.server.upgrade_requests().at(0).header("Cookie"), "DXT=xyz; JSESSIONID=abc");
    EXPECT_EQ(route_message.get_future().get(),
              R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"ARCA"}},"type":"SAVE_USER_SETTINGS"})");

    EXPECT_THAT(err, HasSubstr("[connect] Account switch: target=A1, current=Some(\"A1\"), needs_new_ws=false\n"));
    EXPECT_THAT(err, HasSubstr("[connect] Pre-drain short locate: 0 destinations, 0 requests\n"));
    EXPECT_THAT(err, HasSubstr("[connect] Final short locate: 0 destinations, 0 requests\n"));
    // The leading "] " shows that this line carries a timestamp; the messages above are matched
    // without saying either way.
    EXPECT_THAT(err, HasSubstr("] [connect] Final cookie keys: [\"ACC\", \"DXT\", \"JSESSIONID\"]\n"));
    // The channel stayed the same, so the client must not have logged a close of its own.
    EXPECT_THAT(err, Not(HasSubstr("local_initiated")));
    EXPECT_THAT(err, Not(HasSubstr("pw")));

    const AppState& st = session->initial_state;
    EXPECT_EQ(st.status, "Connected");
    EXPECT_EQ(st.current_account_id(), "A1");
    // The session holds a general handle; the cast reaches the DXtrade getters and gives null for
    // any other type.
    auto* handle = dynamic_cast<DxTradeHandle*>(session->handle.get());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->base_url(), site.server.base_url());
    EXPECT_EQ(handle->csrf_token(), "tok123");
    EXPECT_EQ(handle->tracking_id(), kId1);
    // Taken from the default routes, the same value as in the message sent to the server.
    EXPECT_EQ(handle->default_stock_route(), "ARCA");
    EXPECT_EQ(handle->current_account(), "A1");
    EXPECT_FALSE(handle->allow_live());

    auto rx = session->streamer->start();
    ASSERT_TRUE(rx);
    // Three events from two frames, the first of which holds two messages. They must come out in
    // the order sent, even if they arrived before start().
    auto evs = take_events(*rx, 3);
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(std::get<event::PriceUpdate>(evs[0]).quote.symbol, "AAPL");
    // The server sent the number 7; the client keeps order ids as text.
    EXPECT_EQ(std::get<event::Orders>(evs[1]).orders.at(0).orderId, "7");
    EXPECT_EQ(std::get<event::AccountSwitched>(evs[2]).account_id, "A1");
}

TEST(Connect, WhatTheServerPushesAfterTheSwitchGoesIntoTheFirstState) {
    Site site;
    site.server.add_session_script([&](WsSession& s) {
        s.send_text(kId1 + "|" + accounts("A1"));
        // Waits for the switch request, so these frames can only be picked up by the drain that
        // follows it.
        if (site.switched_future.wait_for(10s) != std::future_status::ready) return;
        // The account's data afresh, under a tracking id that is no longer taken...
        s.send_text(kId2 + "|" +
                    part(R"({"type":"POSITIONS","accountId":"A1","body":[{"symbol":"AAPL","quantity":10}]})") + "|" +
                    part(R"({"type":"ACCOUNT_METRICS","accountId":"A1","body":{"allMetrics":{"equity":5}}})"));
        // ...and, after a read or two has timed out, the route setting.
        std::this_thread::sleep_for(300ms);
        // The 300 ms pause is longer than the 100 ms read timeout, so this frame arrives only if
        // the drain goes on after an empty read.
        s.send_text(user_settings(R"({"DEFAULT_ORDER_ROUTE_A1 STOCK":"EDGX"})"));
        s.wait_closed(10s);
    });
    ConnectOptions o = options();
    o.timings.switch_drain = 2s;  // far beyond the two frames
    auto [session, err] = run_connect(config_for(site), o);
    ASSERT_TRUE(session) << session.error().to_string() << "\n" << err;

    const AppState& st = session->initial_state;
    // Positions and metrics must be in the state connect returns, without starting the streamer.
    ASSERT_EQ(st.positions.size(), 1u);
    EXPECT_EQ(st.positions[0].symbol, "AAPL");
    EXPECT_EQ(st.positions[0].quantity, 10.0);
    ASSERT_TRUE(st.metrics);
    EXPECT_EQ(st.metrics->equity, 5.0);
    EXPECT_TRUE(st.has_user_route());
    // The first id stays in force although a second one arrived on the same channel.
    EXPECT_EQ(dynamic_cast<DxTradeHandle&>(*session->handle).tracking_id(), kId1);
    // The route came with the drain, so none is sent.
    EXPECT_TRUE(site.server.session(0)->received().empty());
}

TEST(Connect, AnotherConfiguredAccountReopensTheChannelAndKeepsLocateData) {
    Site site;
    // Scripts serve the sessions in the order they are added: this one gets the first channel, the
    // next one the reopened channel.
    site.server.add_session_script([&](WsSession& s) {
        s.send_text(kId1 + "|" + accounts("A1") + "|" + destinations(R"(["L1","L2","L3"])"));
        s.wait_closed(10s);
    });
    // The server kept the old account; its route is already set.
    site.server.add_session_script([&](WsSession& s) {
        // Sends no destinations, so those from the first channel are the only ones available, and
        // still names A1 as current.
        s.send_text(kId2 + "|" + accounts("A1") + "|" +
                    user_settings(R"({"DEFAULT_ORDER_ROUTE_A1 STOCK":"EDGX"})"));
        s.wait_closed(10s);
    });
    auto [session, err] = run_connect(config_for(site, "A2"));
    ASSERT_TRUE(session) << session.error().to_string() << "\n" << err;

    ASSERT_EQ(site.server.session_count(), 2u);
    const auto first_end = site.server.session(0)->wait_closed(2s);
    ASSERT_TRUE(first_end);
    EXPECT_EQ(first_end->kind, WsReceived::Kind::Close);
    // Zero stands for a close frame without a status code, matching the len=0 in the trace below.
    EXPECT_EQ(first_end->close_code, 0);
    // The second upgrade carries the cookie the switch set.
    EXPECT_EQ(site.server.upgrade_requests().at(1).header("Cookie"), "ACC=sw; DXT=xyz; JSESSIONID=abc");
    EXPECT_TRUE(site.server.session(1)->received().empty());  // route already set: nothing sent

    EXPECT_THAT(err, HasSubstr("[connect] Account switch: target=A2, current=Some(\"A1\"), needs_new_ws=true\n"));
    EXPECT_THAT(err, HasSubstr("[connect] Saved 3 destinations and 0 locates before new WS\n"));
    EXPECT_THAT(err, HasSubstr("] [wire/ws-tx] opcode=Close len=0 local_initiated reason=account_switch\n"));
    EXPECT_THAT(err, HasSubstr("[connect] New WS handshake: 0 destinations, 0 requests\n"));
    // The reopened channel started with 0 destinations; the saved three were put back afterwards.
    EXPECT_THAT(err, HasSubstr("[connect] Final short locate: 3 destinations, 0 requests\n"));

    EXPECT_EQ(session->initial_state.short_locate_destinations, (std::vector<std::string>{"L1", "L2", "L3"}));
    auto* handle = dynamic_cast<DxTradeHandle*>(session->handle.get());
    ASSERT_NE(handle, nullptr);
    // The handle follows the configured account, not the A1 the server still reports, while the
    // tracking id comes from the new channel.
    EXPECT_EQ(handle->current_account(), "A2");
    EXPECT_EQ(handle->tracking_id(), kId2);
    EXPECT_EQ(handle->default_stock_route(), std::nullopt);
}

TEST(Connect, ReopenedChannelWithItsOwnDestinationsKeepsThem) {
    Site site;
    site.server.add_session_script([&](WsSession& s) {
        s.send_text(kId1 + "|" + accounts("A1") + "|" + destinations(R"(["L1","L2","L3"])"));
        s.wait_closed(10s);
    });
    site.server.add_session_script([&](WsSession& s) {
        // This channel brings a destination of its own. The saved list is only a fallback and is
        // not merged in, so the result is N1 alone.
        s.send_text(kId2 + "|" + accounts("A2") + "|" + destinations(R"(["N1"])") + "|" +
                    user_settings(R"({"DEFAULT_ORDER_ROUTE_A2 STOCK":"EDGX"})"));
        s.wait_closed(10s);
    });
    auto [session, err] = run_connect(config_for(site, "A2"));
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->initial_state.short_locate_destinations, std::vector<std::string>{"N1"});
    EXPECT_EQ(session->initial_state.current_account_id(), "A2");
}

// The account list decides what a close means: without it connect fails, with it connect finishes
// on the data already received.
TEST(Connect, CloseOnTheFirstChannel) {
    {
        // Before the account list: a stale session, connect fails.
        Site site;
        site.server.add_session_script([](WsSession& s) {
            // The id alone is not enough to count as a usable session.
            s.send_text(kId1);
            s.send_close(1008, "stale");
        });
        auto [session, err] = run_connect(config_for(site));
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().to_string(),
                  "WebSocket error: server closed connection during handshake (stale session)");
        // The failure comes before the switch step, so the server saw no such request.
        EXPECT_TRUE(site.server.requests_for("/api/accounts/switch").empty());
    }
    {
        // After it: connect goes on with what it has.
        Site site;
        site.server.add_session_script([](WsSession& s) {
            // The route setting is included, so connect has no need to send one over the closed
            // channel.
            s.send_text(kId1 + "|" + accounts("A1") + "|" + user_settings(R"({"DEFAULT_ORDER_ROUTE_A1 STOCK":"X"})"));
            s.send_close(1000, "");
        });
        auto [session, err] = run_connect(config_for(site));
        ASSERT_TRUE(session) << session.error().to_string();
        EXPECT_EQ(session->initial_state.current_account_id(), "A1");
    }
}

TEST(Connect, LiveAccountGuard) {
    struct Case {
        std::string frames;  // empty: no account list at all
        bool allow_live;
        // nullopt means that connect must succeed.
        std::optional<std::string> error;
    };
    // Only paperMoney=true passes the guard by itself. false and null are both refused but worded
    // differently, Some(false) and None, and a missing account list is reported as account
    // "unknown". With allow_live set, even the case without any account connects.
    const Case cases[] = {
        {accounts("A1", "true"), false, std::nullopt},
        {accounts("A1", "false"), false,
         "live account guard: account A1 is not a paper account (paperMoney=Some(false)). Set allow_live = true to trade on live accounts."},
        {accounts("A1", "null"), false,
         "live account guard: account A1 is not a paper account (paperMoney=None). Set allow_live = true to trade on live accounts."},
        {"", false,
         "live account guard: account unknown is not a paper account (paperMoney=None). Set allow_live = true to trade on live accounts."},
        {accounts("A1", "false"), true, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new site for each case, because a script serves one session and the request counts
        // must start at zero.
        Site site;
        // With no account list the frame is the bare id; otherwise the route is already set, which
        // keeps the route step out of this test.
        const std::string frames = c.frames.empty() ? kId1 : kId1 + "|" + c.frames + "|" +
                                   user_settings(R"({"DEFAULT_ORDER_ROUTE_A1 STOCK":"X"})");
        // Captured by value, since the script runs apart from this loop body and frames is
        // destroyed before site.
        site.server.add_session_script([frames](WsSession& s) {
            s.send_text(frames);
            s.wait_closed(10s);
        });
        auto [session, err] = run_connect(config_for(site, std::nullopt, c.allow_live));
        if (c.error) {
            ASSERT_FALSE(session) << c.frames;
            EXPECT_EQ(session.error().to_string(), *c.error);
        } else {
            ASSERT_TRUE(session) << c.frames << ": " << session.error().to_string();
        }
        if (c.frames.empty()) {
            // Without any account: no switch, no route setting.
            EXPECT_TRUE(site.server.requests_for("/api/accounts/switch").empty());
            EXPECT_THAT(err, Not(HasSubstr("[connect] Account switch")));
            if (session) {
                // With nothing configured and nothing reported, the handle has no account at all.
                EXPECT_FALSE(dynamic_cast<DxTradeHandle&>(*session->handle).current_account());
            }
        }
    }
}

TEST(Connect, LiveAccountGuardAlsoCoversTheConfiguredAccountTheServerDidNotSwitchTo) {
    // A1 is paper, A2 live; the server keeps A1 on both channels.
    const std::string frames =
        kId1 + "|" +
        part(R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1","paperMoney":true},)"
             R"("availableAccounts":[{"id":"A1","paperMoney":true},{"id":"A2","paperMoney":false}]}})") +
        "|" + user_settings(R"({"DEFAULT_ORDER_ROUTE_A1 STOCK":"X"})");
    for (const bool allow_live : {false, true}) {
        Site site;
        // A2 differs from the current A1, so connect opens a second channel and needs a second
        // script.
        for (int i = 0; i < 2; ++i) {
            site.server.add_session_script([frames](WsSession& s) {
                s.send_text(frames);
                s.wait_closed(10s);
            });
        }
        auto [session, err] = run_connect(config_for(site, "A2", allow_live));
        if (allow_live) {
            ASSERT_TRUE(session) << session.error().to_string();
            EXPECT_EQ(dynamic_cast<DxTradeHandle&>(*session->handle).current_account(), "A2");
        } else {
            ASSERT_FALSE(session);
            // The flag is looked up for A2 in the available accounts; checking only the current
            // account, A1 with paperMoney=true, would let this through.
            EXPECT_EQ(session.error().to_string(),
                      "live account guard: account A2 is not a paper account (paperMoney=Some(false)). Set "
                      "allow_live = true to trade on live accounts.");
        }
    }
}

TEST(Connect, RouteFallsBackToRestWhenTheChannelIsGone) {
    Site site;
    // The REST call is refused as well, which shows that a route that cannot be saved does not
    // make connect fail.
    site.settings_status = 403;
    site.server.add_session_script([&](WsSession& s) {
        s.send_text(kId1 + "|" + accounts("A1"));
        // The server drops the channel while the client drains after the switch.
        if (site.switched_future.wait_for(10s) == std::future_status::ready) s.send_close(1001, "going");
        s.wait_closed(10s);
    });
    auto [session, err] = run_connect(config_for(site));
    ASSERT_TRUE(session) << session.error().to_string() << "\n" << err;

    const auto puts = site.server.requests_for("/api/users/settings");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].method, "PUT");
    // Over REST the settings object is sent by itself, without the type and body wrapper of the
    // channel message. SMART is used because the server offered no default route.
    EXPECT_EQ(puts[0].body, R"({"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"SMART"}})");
    EXPECT_EQ(puts[0].header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(puts[0].header("X-CSRF-Token"), "tok123");
    // Looks through every Cookie header of the request; one of them must hold the full set,
    // including the cookie from the switch.
    EXPECT_THAT(puts[0].header_values("Cookie"), testing::Contains("ACC=sw; DXT=xyz; JSESSIONID=abc"));
    EXPECT_FALSE(puts[0].has_header("X-Requested-With"));
    // The text message shows up in the trace too, along with the PUT that takes its place.
    EXPECT_THAT(err, HasSubstr("] [wire/ws-tx] opcode=Text len="));
    EXPECT_THAT(err, HasSubstr("] [wire/http-tx] method=PUT url=" + site.server.base_url() + "/api/users/settings"));
    // The line feed in front shows that the warning starts its line, so it has no timestamp.
    EXPECT_THAT(err, HasSubstr("\n[connect] WARNING: userSettings REST 403 denied\n"));
    // The handle keeps SMART although the server refused to store it.
    EXPECT_EQ(dynamic_cast<DxTradeHandle&>(*session->handle).default_stock_route(), "SMART");
}

TEST(Connect, FailuresBeforeTheChannel) {
    {
        Site site;
        ConnectOptions o = options();
        // Credentials are fetched before any request goes out, so the server must have seen
        // nothing.
        o.credentials = [] { return Result<Credentials>(std::unexpected(Error::config("No credentials stored"))); };
        auto [session, err] = run_connect(config_for(site), o);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().to_string(), "config error: No credentials stored");
        EXPECT_TRUE(site.server.requests().empty());
    }
    {
        Site site;
        // The queued reply takes precedence over the handler for this path, so the login fails
        // while the start page still works.
        site.server.enqueue_for("/api/auth/login", ScriptedResponse::text(401, "nope"));
        auto [session, err] = run_connect(config_for(site));
        ASSERT_FALSE(session);
        // The message gives the status, the full address and the reply body.
        EXPECT_EQ(session.error().to_string(),
                  "HTTP error: HTTP 401 from " + site.server.base_url() + "/api/auth/login: nope");
        // A failed login stops connect before the push channel is opened.
        EXPECT_TRUE(site.server.upgrade_requests().empty());
    }
}

}  // namespace
}  // namespace velmora::dxtrade
