// connect, disconnect, switch_account, place_order, close_symbol_position and
// search_symbol against a scripted broker.

#include "../support/shell_harness.hpp"

namespace velmora::gui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Session = ShellTest;

// Runs the session commands through a shell with a scripted broker and compares three records: the
// command's answer, the events in the sink, and the calls and orders the broker noted. The
// script's answers are set before the command that uses them and may change between commands.
// Where a test needs a particular state, it reads or plants it through gui_state() under the
// member's lock. Two tests near the end hold broker calls open with a shared future to show that
// other commands still run.
TEST_F(Session, ConnectWithoutConfigurationSendsNothing) {
    make_shell(std::nullopt);
    EXPECT_EQ(call("connect").error(), "No config loaded. Press Escape to configure.");
    EXPECT_EQ(script.connects, 0);
    EXPECT_THAT(sink->events(), IsEmpty());
}

TEST_F(Session, ConnectorFailureLeavesEverythingAsItWas) {
    script.connect_error = Error::login("bad password");
    make_shell();
    EXPECT_EQ(call("connect").error(), "Connection failed: login failed: bad password");
    EXPECT_EQ(call("get_state").value(), R"({"connected":false,"account":null,"state":null})");
    EXPECT_THAT(sink->events(), IsEmpty());
    // The order log belongs to a session that came up, so a failed login must leave no database
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(home.db_path()));
}

TEST_F(Session, AConnectorMissingFromTheBuildIsReported) {
    for (auto [type, text] : {std::pair{BrokerType::dxtrade, "DXtrade"}, std::pair{BrokerType::ibkr, "Interactive Brokers"}}) {
        // With an empty registry the lookup itself fails, and the text names the broker by its
        // display name.
        auto s = make_command_dispatcher(test_config(type), sink, ShellOptions{ConnectorRegistry{}, 50ms, {}, 2, {}});
        EXPECT_EQ(run(*s, "connect").error(),
                  fmt::format("Connection failed: {} connector not available in this build", text));
    }
}

TEST_F(Session, ConnectStoresTheSessionAndSendsItsState) {
    AppState initial = state_with_account("A1");
    initial.connected = true;
    initial.status = "Connected";
    script.initial_state = initial;
    script.broker->positions_result = std::vector<Position>{position("AAPL", 100)};
    make_shell();
    ASSERT_EQ(call("connect").value(), "null");
    // The third event comes from the refresh that follows the connect, so the test waits for it
    // and does not count on it being there when connect answers.
    ASSERT_TRUE(sink->wait_for(3));

    auto events = sink->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "connection-status");
    EXPECT_EQ(events[0].payload, R"({"connected":true,"account":"A1","status":"Connected"})");
    EXPECT_EQ(events[1].name, "state-update");
    // Compared as whole text: the first state goes out just as the connector delivered it, still
    // without positions. They appear in the next event.
    EXPECT_EQ(events[1].payload, fmt::format(R"({{"state":{}}})", to_json_string(initial)));
    EXPECT_EQ(events[2].name, "state-update");
    EXPECT_EQ(parse(events[2].payload)["state"]["positions"][0]["symbol"], "AAPL");

    auto st = state_json();
    EXPECT_EQ(st["connected"], true);
    EXPECT_EQ(st["account"], "A1");
    // The logger thread creates it.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(home.db_path()); }));
    // A superset, because the connect causes further calls such as the history request.
    EXPECT_THAT(script.broker->calls(), ::testing::IsSupersetOf({"get_positions()", "get_orders()"}));
}

TEST_F(Session, ConnectWithoutAHomeKeepsTheSessionButRunsNoLoggerOrPump) {
    make_shell();
    // Removed after the shell is built, so that it is the connect that fails to find the database
    // path.
    unsetenv("HOME");
    script.initial_state = state_with_account("A1");
    EXPECT_EQ(call("connect").error(), "Failed to determine DB path: config error: Cannot determine home directory");
    // The command answers with an error, yet the session stands: the broker had already connected
    // when the path was looked up.
    EXPECT_EQ(state_json()["connected"], true);
    // Both events precede the failing step; the state after a first refresh does not follow.
    EXPECT_EQ(sink->names(), (std::vector<std::string>{"connection-status", "state-update"}));
    EXPECT_EQ(*shell->gui_state()->order_logger.lock(), std::nullopt);
    EXPECT_NE(*shell->gui_state()->handle.lock(), nullptr);
    // No pump reads the queue: the connector's sending end finds no receiver.
    EXPECT_FALSE(script.events.receiver_alive());
}

TEST_F(Session, DisconnectWhenNotConnectedStillReports) {
    make_shell();
    EXPECT_EQ(call("disconnect").value(), "null");
    // The page gets its status even when there was no session to end, so it can settle on
    // Disconnected.
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].name, "connection-status");
    EXPECT_EQ(sink->events()[0].payload, R"({"connected":false,"account":null,"status":"Disconnected"})");
}

TEST_F(Session, DisconnectEndsTheSessionAndKeepsTheLastState) {
    connect(state_with_account("A1"));
    EXPECT_EQ(call("disconnect").value(), "null");
    EXPECT_THAT(script.broker->calls(), ::testing::Contains("disconnect()"));
    // No state-update goes out on a disconnect, just the status.
    EXPECT_EQ(sink->names(), std::vector<std::string>{"connection-status"});
    auto st = state_json();
    EXPECT_EQ(st["connected"], false);
    // The account is read from the last state, which the disconnect leaves in place.
    EXPECT_EQ(st["account"], "A1");
    EXPECT_EQ(st["state"]["current_account"]["id"], "A1");
    EXPECT_EQ(*shell->gui_state()->handle.lock(), nullptr);
    EXPECT_EQ(*shell->gui_state()->order_logger.lock(), std::nullopt);
    // The pump learns from this flag that it has to end.
    EXPECT_EQ(*shell->gui_state()->stop_requested.lock(), true);
    // With the handle gone, commands that need the broker are refused.
    EXPECT_EQ(call("cancel_order", R"({"orderChainId":"C1"})").error(), "Not connected");
    // refresh with the last state held but no session does nothing.
    sink->clear();
    EXPECT_EQ(call("refresh").value(), "null");
    EXPECT_THAT(sink->events(), IsEmpty());
}

TEST_F(Session, ASecondConnectStartsAFreshSession) {
    connect(state_with_account("A1"));
    auto first_events = script.events;
    connect(state_with_account("B1"));
    EXPECT_EQ(state_json()["account"], "B1");
    // The flag must be down for the new session, or its pump would end at the next look.
    EXPECT_EQ(*shell->gui_state()->stop_requested.lock(), false);
    EXPECT_EQ(script.connects, 2);
}

// A1 is the current paper account. For L2 the paper flag can be true, false or unset, and unset is
// a case of its own.
AppState two_accounts(std::optional<bool> target_paper) {
    AppState s = state_with_account("A1", true);
    s.accounts.push_back(account("L2", target_paper));
    return s;
}

TEST_F(Session, SwitchToALiveAccountIsBlockedBeforeAnyBrokerCall) {
    // An unset flag is treated like a live account, and so is NOPE, an id that is not in the
    // account list: what is not known to be paper is blocked.
    for (auto paper : {std::optional<bool>(false), std::optional<bool>()}) {
        connect(two_accounts(paper));
        EXPECT_EQ(call("switch_account", R"({"accountId":"L2"})").error(),
                  "Blocked: L2 is a live account (enable Allow Live Accounts in config)");
        EXPECT_EQ(call("switch_account", R"({"accountId":"NOPE"})").error(),
                  "Blocked: NOPE is a live account (enable Allow Live Accounts in config)");
    }
    EXPECT_THAT(script.broker->calls(), ::testing::Not(::testing::Contains(::testing::StartsWith("switch_account"))));
    EXPECT_THAT(sink->events(), IsEmpty());
}

TEST_F(Session, SwitchGoesToTheBrokerForPaperAccountsOrWhenLiveIsAllowed) {
    Config live = test_config();
    // Lets the switch to L2 through although its paper flag is false.
    live.account.allow_live = true;
    make_shell(live);
    connect(two_accounts(false));
    EXPECT_EQ(call("switch_account", R"({"accountId":"L2"})").value(), "null");
    ASSERT_EQ(sink->events().size(), 1u);
    // The status event names the new account as soon as the broker has accepted the switch.
    EXPECT_EQ(sink->events()[0].payload, R"({"connected":true,"account":"L2","status":"Connected"})");
    // The state waits for the broker's AccountSwitched.
    EXPECT_EQ(state_json()["account"], "A1");

    script.broker->switch_result = std::unexpected(Error::http("HTTP 403 from U: no"));
    EXPECT_EQ(call("switch_account", R"({"accountId":"A1"})").error(), "Switch failed: HTTP error: HTTP 403 from U: no");
    // Still the one event from the first switch: a failed switch must not tell the page about a
    // new account.
    EXPECT_EQ(sink->events().size(), 1u);
    EXPECT_THAT(script.broker->calls(), ::testing::IsSupersetOf({"switch_account(L2)", "switch_account(A1)"}));
}

// Doubled braces are fmt's way to write literal ones. Quantity and price stay fixed because the
// tests vary just the symbol and the side.
std::string order_args(const std::string& symbol, const std::string& side) {
    return fmt::format(R"({{"symbol":"{}","side":"{}","orderType":"LIMIT","quantity":100,"price":12.5,"tif":"DAY"}})",
                       symbol, side);
}

TEST_F(Session, PlaceOrderMarksOrdersThatReduceAPositionAsClosing) {
    struct Case {
        double held;
        const char* side;
        std::optional<std::string> effect;
    };
    // Closing means that the side runs against the sign of the position: a sell against +100 or a
    // buy against -100. The same side adds to it, and a holding of zero has nothing to close.
    const Case cases[] = {
        {100, "SELL", "CLOSING"}, {100, "BUY", std::nullopt},  {-100, "BUY", "CLOSING"},
        {-100, "SELL", std::nullopt}, {0, "SELL", std::nullopt},
    };
    AppState s = state_with_account();
    // AAPL comes second, so the expected id 202 proves a lookup by symbol and not the first entry.
    // The order's lower-case aapl must match it too.
    s.instruments = {instrument("101", "MSFT"), instrument("202", "AAPL")};
    connect(s);
    for (const auto& c : cases) {
        {
            // The inner block gives the state lock back before the command runs, which has to read
            // the positions itself.
            auto g = shell->gui_state()->state.lock();
            (*g)->positions = {position("AAPL", c.held), position("AAPL", -c.held)};
        }
        ASSERT_EQ(call("place_order", order_args("aapl", c.side)).value(), "\"Order placed\"");
        auto placed = script.broker->placed().back();
        EXPECT_EQ(placed.position_effect, c.effect) << c.held << " " << c.side;
        EXPECT_EQ(placed.instrument_id, "202");
        EXPECT_EQ(placed.symbol, "aapl");  // passed on as typed
        EXPECT_EQ(placed.price, 12.5);
    }
    // TSLA is neither held nor among the instruments. The order still goes out, without an effect
    // or an id.
    ASSERT_EQ(call("place_order", order_args("TSLA", "SELL")).value(), "\"Order placed\"");
    EXPECT_EQ(script.broker->placed().back().position_effect, std::nullopt);
    EXPECT_EQ(script.broker->placed().back().instrument_id, std::nullopt);
}

TEST_F(Session, PlaceOrderFailureIsAlwaysLogged) {
    connect(state_with_account());
    script.broker->place_order_result = std::unexpected(Error::http("HTTP 400 from U: rejected"));
    StderrCapture err;
    // The caller gets the bare error text; the prefix is added in the log line.
    EXPECT_EQ(call("place_order", order_args("AAPL", "BUY")).error(), "HTTP error: HTTP 400 from U: rejected");
    EXPECT_THAT(err.text(), HasSubstr("[order] FAILED: HTTP error: HTTP 400 from U: rejected\n"));
}

TEST_F(Session, CloseSymbolPositionSizesTheClosingOrder) {
    struct Case {
        double held;
        double fraction;
        const char* price;
        const char* side;
        const char* type;
        double quantity;
    };
    // The size is the holding without its sign times the fraction, in whole shares: 7 x 0.5 = 3.5
    // becomes 4 and 3 x 0.99 = 2.97 becomes 3. It stays between one share and the whole position,
    // so fractions 0 and -3 give 1 and fraction 2 gives 7. A short is bought back, a long is sold.
    // A price makes the order LIMIT, null makes it MARKET.
    const Case cases[] = {
        {-7, 0.5, "null", "BUY", "MARKET", 4}, {-7, 0, "null", "BUY", "MARKET", 1},
        {-7, 2, "null", "BUY", "MARKET", 7},    {-7, -3, "null", "BUY", "MARKET", 1},
        {10, 0.5, "20.5", "SELL", "LIMIT", 5},  {3, 0.99, "null", "SELL", "MARKET", 3},
    };
    AppState s = state_with_account();
    s.instruments = {instrument("77", "GME")};
    connect(s);
    for (const auto& c : cases) {
        shell->gui_state()->gate.clear_holds();  // each case a fresh position
        // The temporary lock ends with this statement, so the command below can take it.
        shell->gui_state()->state.lock()->value().positions = {position("GME", c.held)};
        auto r = call("close_symbol_position",
                      fmt::format(R"({{"symbol":"gme","fraction":{},"price":{}}})", c.fraction, c.price));
        ASSERT_EQ(r.value(), "\"Order placed\"");
        auto p = script.broker->placed().back();
        // The symbol comes from the position, not from the typed gme; place_order, in contrast,
        // passes it on as typed.
        EXPECT_EQ(p.symbol, "GME");
        EXPECT_EQ(p.side, c.side);
        EXPECT_EQ(p.order_type, c.type);
        EXPECT_EQ(p.quantity, c.quantity) << c.held << " x " << c.fraction;
        EXPECT_EQ(p.tif, "DAY");
        EXPECT_EQ(p.position_effect, "CLOSING");
        EXPECT_EQ(p.instrument_id, "77");
        EXPECT_EQ(p.stop_price, std::nullopt);
        EXPECT_EQ(p.price.has_value(), std::string(c.price) != "null");
    }
}

TEST_F(Session, CloseSymbolPositionFindsByCodeAndReportsMisses) {
    std::vector<Position> held = {position("AAPL", 0), position("", 25, "POS-9")};
    // This position has no symbol at all, so it can be found by its code alone.
    held[1].symbol.reset();
    // Handed over as the broker's answer, because the connect's refresh replaces the positions in
    // the state.
    script.broker->positions_result = held;
    connect(state_with_account());
    // The code matches regardless of case, and the order takes POS-9 as its symbol.
    EXPECT_EQ(call("close_symbol_position", R"({"symbol":"pos-9","fraction":1})").value(), "\"Order placed\"");
    EXPECT_EQ(script.broker->placed().back().quantity, 25);
    EXPECT_EQ(script.broker->placed().back().symbol, "POS-9");
    // The position is found but leaves nothing to close, which gets a text of its own, apart from
    // the miss below.
    EXPECT_EQ(call("close_symbol_position", R"({"symbol":"aapl","fraction":1})").error(),
              "Position for aapl has zero quantity");
    EXPECT_EQ(call("close_symbol_position", R"({"symbol":"tsla","fraction":1})").error(), "No position found for tsla");
    // The close just sent holds the position; its size is refused until it shows.
    EXPECT_EQ(call("close_symbol_position", R"({"symbol":"POS-9","fraction":1})").error(),
              "Close already working for POS-9: 25 shares");
    // Without this the hold would refuse the next close before it reached the broker, and the
    // broker's error would not show.
    shell->gui_state()->gate.clear_holds();
    script.broker->place_order_result = std::unexpected(Error::http("x"));
    EXPECT_EQ(call("close_symbol_position", R"({"symbol":"POS-9","fraction":1})").error(), "HTTP error: x");
}

TEST_F(Session, SearchSymbolPrefersLocalInstruments) {
    AppState s = state_with_account();
    Instrument msft = instrument("1", "MSFT", "Microsoft");
    // The flag's key varies: here IS_EASY_TO_BORROW, below EASY_TO_BORROW_FLAG. A value of true is
    // answered as ETB and false as HTB; MS has no such field, so its answer leaves borrow_status
    // out.
    msft.additionalFields = std::map<std::string, std::string>{{"IS_EASY_TO_BORROW", "true"}};
    Instrument ms = instrument("2", "MSA", "Safety");
    ms.additionalFields = std::map<std::string, std::string>{{"EASY_TO_BORROW_FLAG", "false"}, {"X", "y"}};
    // MSFT and MSA stand before MS and also begin with "ms", so the first query shows that an
    // exact match beats the list order. "msf" matches nothing exactly and is found by its
    // beginning.
    s.instruments = {instrument("0", "", ""), msft, ms, instrument("3", "MS", "Morgan Stanley")};
    // An instrument without a symbol must be passed over by the search.
    s.instruments[0].symbol.reset();
    connect(s);
    EXPECT_EQ(call("search_symbol", R"({"query":"ms"})").value(),
              R"({"symbol":"MS","description":"Morgan Stanley"})");
    EXPECT_EQ(call("search_symbol", R"({"query":"msf"})").value(),
              R"({"symbol":"MSFT","description":"Microsoft","borrow_status":"ETB"})");
    EXPECT_EQ(call("search_symbol", R"({"query":"msa"})").value(),
              R"({"symbol":"MSA","description":"Safety","borrow_status":"HTB"})");
    EXPECT_THAT(script.broker->calls(), ::testing::Not(::testing::Contains(::testing::StartsWith("search_symbol"))));
}

TEST_F(Session, SearchSymbolFallsBackToTheBroker) {
    connect(state_with_account());
    SymbolSuggest first{0.01, "9", "TSLAW", "Warrant", "STOCK", "NASDAQ"};
    SymbolSuggest exact{0.01, "8", "TSLA", "Tesla", "STOCK", "NASDAQ"};
    // The exact symbol is second in the list and still wins; with no exact match the first
    // suggestion is taken, as the next query shows.
    script.broker->suggest_result = std::vector<SymbolSuggest>{first, exact};
    EXPECT_EQ(call("search_symbol", R"({"query":"tsla"})").value(), R"({"symbol":"TSLA","description":"Tesla"})");
    script.broker->suggest_result = std::vector<SymbolSuggest>{first};
    EXPECT_EQ(call("search_symbol", R"({"query":"tsla"})").value(), R"({"symbol":"TSLAW","description":"Warrant"})");

    Instrument info = instrument("5", "GME", "GameStop");
    info.additionalFields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "false"}};
    script.broker->instrument_result = info;
    // No suggestions and a failed suggestion call lead to the same next step, asking for the
    // instrument itself.
    for (auto suggest : {Result<std::vector<SymbolSuggest>>(std::vector<SymbolSuggest>{}),
                         Result<std::vector<SymbolSuggest>>(std::unexpected(Error::http("down")))}) {
        script.broker->suggest_result = suggest;
        EXPECT_EQ(call("search_symbol", R"({"query":"gme"})").value(),
                  R"({"symbol":"GME","description":"GameStop","borrow_status":"HTB"})");
    }
    script.broker->instrument_result = std::unexpected(Error::http("404"));
    // When both lookups fail the answer is null and not an error.
    EXPECT_EQ(call("search_symbol", R"({"query":"gme"})").value(), "null");
    // The queries were typed in lower case; the broker is asked in upper case.
    EXPECT_THAT(script.broker->calls(), ::testing::IsSupersetOf({"search_symbol(TSLA)", "get_instrument_info(GME)"}));
}

// A slow broker call must not hold up other commands.
TEST_F(Session, GetStateAnswersWhileConnectWaitsForTheBroker) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> entered{false};
    // The scripted connector is wrapped, so the connect goes on normally once it is released.
    auto inner = script.connect_fn();
    ShellOptions o;
    o.connectors.connectors[BrokerType::dxtrade] = [&](const Config& c) {
        // Set before the wait, so the loop below knows that the connect is inside the connector
        // and not still queued.
        entered = true;
        released.wait();
        return inner(c);
    };
    o.pump_timeout = 50ms;
    shell = gui::make_shell(test_config(), sink, std::move(o));
    auto connecting = start(*shell, "connect");
    while (!entered) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(call("get_state").value(), R"({"connected":false,"account":null,"state":null})");
    }
    // Shows that the connect was still pending while the answers above came back.
    EXPECT_EQ(connecting.wait_for(0ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(connecting.get().value(), "null");
}

TEST_F(Session, SlowBrokerCallsDoNotQueueBehindEachOther) {
    connect(state_with_account());
    std::promise<void> release;
    // A shared future lets the six blocked calls wait for the same release.
    auto released = release.get_future().share();
    std::atomic<int> blocked{0};
    script.broker->before_call = [&](const std::string& op) {
        // The hook blocks place_order alone, so the cancel below can get through to the broker.
        if (op == "place_order") {
            ++blocked;
            released.wait();
        }
    };
    // More slow calls than there are worker threads.
    std::vector<std::future<CommandResult>> slow;
    for (int i = 0; i < 6; ++i) slow.push_back(start(*shell, "place_order", order_args("AAPL", "BUY")));
    while (blocked < 6) std::this_thread::sleep_for(1ms);
    // The release comes after this call. If the cancel had to queue behind the blocked orders, the
    // test would hang here.
    EXPECT_EQ(call("cancel_order", R"({"orderChainId":"C1"})").value(), "\"Order cancelled\"");
    release.set_value();
    for (auto& f : slow) EXPECT_EQ(f.get().value(), "\"Order placed\"");
}

// With no events coming in, this wait decides how long a pump can outlast the stop flag.
TEST(ShellDefaults, ThePumpLooksAtTheStopFlagEveryFiveSeconds) {
    // Tests pass shorter waits; the product keeps this one.
    EXPECT_EQ(ShellOptions{}.pump_timeout, std::chrono::milliseconds(5000));
}

}  // namespace
}  // namespace velmora::gui::testing
