// The simpler commands: answers, error texts, argument decoding, what they do
// to the shared state.

#include <fstream>

#include "../support/shell_harness.hpp"

namespace velmora::gui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sends the shell's simpler commands by name, with JSON argument text, and compares the answer or
// error text. The tests work on a bare shell from make_shell or on a scripted session opened by
// connect. What the broker is to return is planted in the result fields of script.broker before a
// call, and what it was asked is read back from calls() or placed(). State is shared between the
// commands of one test, so later calls often depend on what earlier ones left. Tests that need a
// shell with another configuration reset the old one first.
class Commands : public ShellTest {
protected:
    // Runs before the test body builds its shell. The last argument of setenv, 1, overwrites an
    // address inherited from the desktop session; without that the configuration tests would
    // depend on the keyring of the machine they run on.
    void SetUp() override {
        // No keyring reachable: credential reads fail at once.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    }
};

TEST_F(Commands, GetVersionIsAnsweredBeforeInvokeReturns) {
    make_shell();
    std::optional<CommandResult> got;
    // The callback writes into a local by reference, and nothing waits for it: the test holds only
    // if the answer is given inside invoke itself.
    shell->invoke("get_version", "{}", nullptr, [&](CommandResult r) { got = std::move(r); });
    ASSERT_TRUE(got.has_value());
    // An answer is JSON text, so a string carries its own quotes. This literal has to move
    // together with the version the command reports.
    EXPECT_EQ(got->value(), "\"0.9.360 (6059ce93)\"");
}

TEST_F(Commands, GetStateBeforeAnyConnect) {
    make_shell();
    // Compared as text, so the key order and the explicit nulls are fixed too: a missing account
    // or state is null, not left out.
    EXPECT_EQ(call("get_state").value(), R"({"connected":false,"account":null,"state":null})");
}

TEST_F(Commands, EveryBrokerCommandNeedsASession) {
    Config live = test_config();
    live.account.allow_live = true;  // so that switch_account gets as far as the handle
    make_shell(live);
    // The arguments are all well formed, because decoding is checked before the session. A row
    // with a missing field would get the decoding error instead of the one expected here.
    const std::pair<const char*, const char*> cases[] = {
        {"switch_account", R"({"accountId":"A1"})"},
        {"search_symbol", R"({"query":"AAPL"})"},
        {"place_order",
         R"({"symbol":"AAPL","side":"BUY","orderType":"MARKET","quantity":1,"price":null,"tif":"DAY"})"},
        {"cancel_order", R"({"orderChainId":"C1"})"},
        {"close_position", R"({"positionCode":"P1","symbol":"AAPL"})"},
        {"close_symbol_position", R"({"symbol":"AAPL","fraction":1})"},
        {"subscribe_quotes", R"({"symbols":["AAPL"]})"},
        {"request_short_locate", R"({"symbol":"AAPL","quantity":100,"destination":"LOC"})"},
        {"accept_short_locate", R"({"locateId":"L1"})"},
        {"decline_short_locate", R"({"locateId":"L1"})"},
    };
    for (const auto& [command, args] : cases) {
        auto r = call(command, args);
        // Asserted before error() is read, since reading the error of a result that holds a value
        // is undefined. The command name tells which row failed.
        ASSERT_FALSE(r.has_value()) << command;
        EXPECT_EQ(r.error(), "Not connected") << command;
    }
    // A refusal is told to the caller alone; nothing is published to the page.
    EXPECT_THAT(sink->events(), IsEmpty());
}

TEST_F(Commands, ArgumentsThatDoNotDecodeNameTheProblem) {
    make_shell();
    // No session exists here, yet the decoding error is what comes back, so decoding goes first. A
    // number in quotes is not converted, 1.5 is refused for an integer field rather than cut to 1,
    // and one bad element spoils a whole list. For a nested object the text names the outer field
    // and then the inner one. get_state needs no arguments but still insists on a JSON object.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"switch_account", "{}", "invalid args for command switch_account: missing field `accountId`"},
        {"place_order", R"({"symbol":"AAPL","side":"BUY","orderType":"MARKET","quantity":"1","tif":"DAY"})",
         "invalid args for command place_order: invalid type for field `quantity`: expected a number"},
        {"place_order", R"({"side":"BUY"})", "invalid args for command place_order: missing field `symbol`"},
        {"request_short_locate", R"({"symbol":"AAPL","quantity":1.5,"destination":"X"})",
         "invalid args for command request_short_locate: invalid type for field `quantity`: expected an integer"},
        {"subscribe_quotes", R"({"symbols":["A",1]})",
         "invalid args for command subscribe_quotes: invalid type for field `symbols`: expected a list of "
         "strings"},
        {"save_config", R"({"config":{"base_url":"u","username":"x","password":"y","allow_live":false}})",
         "invalid args for command save_config: field `config`: missing field `account_id`"},
        {"get_state", "[1", "invalid args for command get_state: the arguments are not valid JSON"},
        {"get_state", "[]", "invalid args for command get_state: expected an object of named arguments"},
        {"no_such_command", "{}", "unknown command: no_such_command"},
    };
    for (const auto& [command, args, text] : cases) {
        auto r = call(command, args);
        ASSERT_FALSE(r.has_value()) << command << " " << args;
        // The whole text is compared, so rewording a message in the decoder means changing its row
        // here.
        EXPECT_EQ(r.error(), text);
    }
}

TEST_F(Commands, OptionalPricesMayBeMissingOrNull) {
    connect(state_with_account());
    // Both price keys are left out, which must not count as a missing field.
    ASSERT_TRUE(call("place_order", R"({"symbol":"AAPL","side":"BUY","orderType":"MARKET","quantity":5,"tif":"DAY"})"));
    ASSERT_TRUE(call("place_order",
                     R"({"symbol":"AAPL","side":"BUY","orderType":"STOP_LIMIT","quantity":5,"price":10.5,)"
                     R"("stopPrice":10.25,"tif":"GTC"})"));
    auto placed = script.broker->placed();
    // Stops the test before the indexing below if an order did not get through.
    ASSERT_EQ(placed.size(), 2u);
    // An absent price has to arrive as no value at all; a 0 would look like a price to the broker.
    EXPECT_EQ(placed[0].price, std::nullopt);
    EXPECT_EQ(placed[0].stop_price, std::nullopt);
    EXPECT_EQ(placed[1].price, 10.5);
    EXPECT_EQ(placed[1].stop_price, 10.25);
    EXPECT_EQ(placed[1].tif, "GTC");
}

TEST_F(Commands, CancelOrderUsesTheCurrentAccount) {
    connect(AppState{});  // connected, but no account chosen yet
    // The session is there, so the refusal comes from the missing account, before the broker is
    // asked.
    EXPECT_EQ(call("cancel_order", R"({"orderChainId":"C9"})").error(), "No account ID available");

    // Sets the account directly in the shared state, without a new connect, which shows that the
    // command reads the account at the time of the call. The guard is a temporary and lets go of
    // the lock at the end of this statement; held any longer, it could block the next command.
    shell->gui_state()->state.lock()->emplace(state_with_account("A7"));
    EXPECT_EQ(call("cancel_order", R"({"orderChainId":"C9"})").value(), "\"Order cancelled\"");
    script.broker->cancel_result = std::unexpected(Error::http("HTTP 404 from U: gone"));
    EXPECT_EQ(call("cancel_order", R"({"orderChainId":"C9"})").error(), "HTTP error: HTTP 404 from U: gone");
    auto calls = script.broker->calls();
    // Three cancels were sent but two counted: the one without an account never reached the
    // broker, while the one answered with 404 did.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "cancel_order(A7, C9)"), 2);
}

TEST_F(Commands, BrokerAnswersAndErrorTexts) {
    connect(state_with_account());
    EXPECT_EQ(call("close_position", R"({"positionCode":"P1","symbol":"AAPL"})").value(), "\"Position closed\"");
    // A planted result replaces the default success. The broker's error text is passed on with the
    // prefix of its kind and nothing added by the command.
    script.broker->close_position_result = std::unexpected(Error::config("Use close_symbol_position for AAPL instead"));
    EXPECT_EQ(call("close_position", R"({"positionCode":"P1","symbol":"AAPL"})").error(),
              "config error: Use close_symbol_position for AAPL instead");

    // Commands with nothing to report answer JSON null, unlike the order commands, which answer
    // with a sentence.
    EXPECT_EQ(call("subscribe_quotes", R"({"symbols":["AAPL","MSFT"]})").value(), "null");
    script.broker->subscribe_result = std::unexpected(Error::websocket("closed"));
    // Here the command puts its own prefix in front of the one of the error kind, so the text has
    // two.
    EXPECT_EQ(call("subscribe_quotes", R"({"symbols":["AAPL"]})").error(), "Subscribe failed: WebSocket error: closed");

    EXPECT_EQ(call("request_short_locate", R"({"symbol":"GME","quantity":300,"destination":"LOCX"})").value(), "null");
    EXPECT_EQ(call("accept_short_locate", R"({"locateId":"L1"})").value(), "null");
    // Planted only now, after the request and the accept have been answered with success.
    script.broker->locate_result = std::unexpected(Error::http("Short locate not supported"));
    EXPECT_EQ(call("decline_short_locate", R"({"locateId":"L1"})").error(), "HTTP error: Short locate not supported");

    auto calls = script.broker->calls();
    // The matcher ignores order and further entries, so the close_position calls above do no harm.
    // The failed decline is in the list too: a call is recorded whatever it returns.
    EXPECT_THAT(calls, ::testing::IsSupersetOf({"subscribe_quotes(AAPL, MSFT)", "request_short_locate(GME, 300, LOCX)",
                                                "accept_short_locate(L1)", "decline_short_locate(L1)"}));
}

TEST_F(Commands, ABrokerCallThatEndsAbnormallyIsATaskJoinError) {
    connect(state_with_account());
    // The hook gets the name of the operation and throws in place of a broker failure that is
    // returned as an error. It lets disconnect through, so the session can still be ended at the
    // bottom of the test.
    script.broker->before_call = [](const std::string& op) {
        if (op != "disconnect") throw std::runtime_error("boom");
    };
    const std::pair<const char*, const char*> cases[] = {
        {"cancel_order", R"({"orderChainId":"C1"})"},
        {"place_order", R"({"symbol":"AAPL","side":"BUY","orderType":"MARKET","quantity":1,"tif":"DAY"})"},
        {"switch_account", R"({"accountId":"A1"})"},
        {"search_symbol", R"({"query":"ZZZ"})"},
        {"subscribe_quotes", R"({"symbols":["AAPL"]})"},
    };
    // All commands run on the same session, so each pass also shows that the exception of the one
    // before did not take the shell down.
    for (const auto& [command, args] : cases) {
        auto r = call(command, args);
        ASSERT_FALSE(r.has_value()) << command;
        // The text is the same for every command and ends with what() of the exception. Even
        // subscribe_quotes leaves out the prefix it gives to an error the broker returns.
        EXPECT_EQ(r.error(), "Task join error: task ended abnormally: boom") << command;
    }
    // refresh and disconnect swallow it.
    EXPECT_EQ(call("refresh").value(), "null");
    // A user must be able to leave a session whose broker calls fail, so the answer is the normal
    // null.
    EXPECT_EQ(call("disconnect").value(), "null");
}

TEST_F(Commands, HotkeysAndLocateDestinations) {
    // Without a configuration both lists are empty arrays, not null and not an error.
    make_shell(std::nullopt);
    EXPECT_EQ(call("get_hotkeys").value(), "[]");
    EXPECT_EQ(call("get_short_locate_destinations").value(), "[]");
    shell.reset();

    Config c = test_config();
    // The second key has a price offset and the first has none, to cover both forms.
    c.hotkeys = {{"Shift+!", "limit_buy", 1.0, std::nullopt}, {"Alt+1", "limit_sell", 2.5, 0.05}};
    make_shell(c);
    // Whole quantities are written without a decimal point, 1.0 as 1, while 2.5 stays as it is. An
    // absent offset is written as null.
    EXPECT_EQ(call("get_hotkeys").value(),
              R"([{"key":"Shift+!","action":"limit_buy","quantity":1,"price_offset":null},)"
              R"({"key":"Alt+1","action":"limit_sell","quantity":2.5,"price_offset":0.05}])");
    AppState s;
    // Destinations come from the state of the session, unlike the hotkeys, which come from the
    // configuration; hence the connect before the second look.
    s.short_locate_destinations = {"LOCA", "LOCB"};
    connect(s);
    EXPECT_EQ(call("get_short_locate_destinations").value(), R"(["LOCA","LOCB"])");
}

TEST_F(Commands, GetConfigWithoutConfigurationOrKeyring) {
    make_shell(std::nullopt);
    // Both sides are parsed, so key order does not matter here. With nothing configured the broker
    // type still has a value, and client_id and theme are null instead of empty text.
    EXPECT_EQ(parse(call("get_config").value()),
              parse(R"({"broker_type":"dxtrade","base_url":"","username":"","password":"","gateway_address":"",)"
                    R"("client_id":null,"account_id":"","allow_live":false,"theme":null})"));
}

TEST_F(Commands, GetConfigReportsTheHeldConfiguration) {
    Config c = test_config(BrokerType::ibkr);
    c.broker.gateway_address = "127.0.0.1:4002";
    c.broker.client_id = 2001;
    c.account.id = "DU123";
    c.account.allow_live = true;
    c.theme = "midnight";
    make_shell(c);
    // Compared as text, which also fixes the key order and client_id as a bare number.
    EXPECT_EQ(call("get_config").value(),
              R"({"broker_type":"ibkr","base_url":"https://broker.test","username":"","password":"",)"
              R"("gateway_address":"127.0.0.1:4002","client_id":2001,"account_id":"DU123","allow_live":true,)"
              R"("theme":"midnight"})");
}

TEST_F(Commands, SaveThemeWritesTheWholeFile) {
    make_shell(std::nullopt);
    EXPECT_EQ(call("save_theme", R"({"theme":"midnight"})").value(), "null");
    // With no configuration held there is nothing to write the theme into: the command succeeds
    // but must not create a file holding little more than a theme.
    EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "config.toml"));
    shell.reset();

    make_shell(test_config());
    ASSERT_EQ(call("save_theme", R"({"theme":"midnight"})").value(), "null");
    // Reads the file back from disk, so the check does not rest on what the shell holds in memory.
    auto saved = Config::load();
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(saved->theme, "midnight");
    // A setting the command was not given has to survive, because the file is rewritten from the
    // whole held configuration.
    EXPECT_EQ(saved->broker.base_url, "https://broker.test");

    ASSERT_EQ(call("save_theme", R"({"theme":"default"})").value(), "null");
    // The name default is stored as no theme at all, so choosing it clears the earlier midnight.
    EXPECT_EQ(Config::load()->theme, std::nullopt);
}

TEST_F(Commands, SaveThemeFailureKeepsTheNewThemeInMemory) {
    make_shell(test_config());
    // A plain file where the configuration directory should be.
    std::ofstream(home.path() / ".config") << "not a directory";
    // The directory cannot be created where a plain file stands, so the save fails after the
    // command has taken the theme.
    auto r = call("save_theme", R"({"theme":"midnight"})");
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, as the rest depends on the error of the file system.
    EXPECT_THAT(r.error(), ::testing::StartsWith("Failed to save config: config error: "));
    // The failed write does not roll the theme back; the page keeps what the user chose for this
    // run.
    EXPECT_EQ(parse(call("get_config").value())["theme"], "midnight");
}

TEST_F(Commands, SaveConfigFailsWithoutACredentialStore) {
    make_shell(test_config());
    // The five fields given here are enough to decode, so the failure below comes from storing the
    // credentials and not from the arguments.
    auto r = call("save_config", R"({"config":{"base_url":"https://other.test","username":"u","password":"p",)"
                                 R"("account_id":"","allow_live":true}})");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), ::testing::StartsWith("Failed to save credentials: config error: "));
    // Credentials are stored before the file is written and before the held configuration is
    // replaced. If that order changed, a failure would leave new settings without the login that
    // belongs to them.
    EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "config.toml"));
    EXPECT_EQ(parse(call("get_config").value())["base_url"], "https://broker.test");
    EXPECT_THAT(sink->events(), IsEmpty());
}

TEST_F(Commands, CloseWindowClosesTheCallingWindow) {
    make_shell();
    auto window = std::make_shared<RecordingWindow>();
    // The window goes in as an extra argument of run, since the command acts on the window that
    // sent it.
    EXPECT_EQ(run(*shell, "close_window", "{}", window).value(), "null");
    EXPECT_EQ(window->closed, 1);
}

}  // namespace
}  // namespace velmora::gui::testing
