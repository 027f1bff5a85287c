/*
 * Runs the configuration loader and writer against real files, fixing which text is accepted,
 * which defaults fill the gaps and how errors are worded. The fixture points HOME at a fresh
 * temporary directory, so calls without a path resolve to path_ instead of the user's own file.
 * Many tests take the same route: put a text in place with spit(), load it into a Config, change
 * some fields, save, then compare the written text or load it again. HOME is shared by the whole
 * process, so it is set before the test body and put back afterwards. Later tests disturb the file
 * system itself with size limits, links and blocking directories.
 */
#include "config.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../support/files.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::Not;

using test::slurp;
using test::spit;

// Each test gets its own HOME; the previous value comes back afterwards.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string because the setenv() below may invalidate the pointer
        // that getenv() returned.
        if (const char* h = std::getenv("HOME")) old_home_ = h;
        // mkdtemp() overwrites the six X characters in place, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/velmora-config-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        ::setenv("HOME", home_.c_str(), 1);
        // Just the path is built here. Neither the file nor its directories exist yet, which the
        // tests for an absent file and for creating the directory chain depend on.
        path_ = home_ / ".config" / "velmora" / "config.toml";
    }
    // Runs after failed tests too, and after tests that unset HOME themselves, so the next test
    // starts from the same environment either way.
    void TearDown() override {
        if (old_home_)
            ::setenv("HOME", old_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
        // The error_code overload reports through ec instead of throwing, so a failed cleanup does
        // not turn a passing test into a failing one.
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // Turns a result into text that can be compared directly. A load that succeeds by mistake
    // yields "(loaded)", which then shows up in the failure message, and error() is not called on
    // a result that holds a value.
    std::string error_of(const Result<Config>& r) { return r ? "(loaded)" : r.error().to_string(); }

    // Empty means HOME was not set at all, which differs from HOME set to an empty string;
    // TearDown uses this to choose between unsetenv() and setenv().
    std::optional<std::string> old_home_;
    fs::path home_;
    fs::path path_;
};

// An empty base_url still counts as present. It is the one key this file supplies, because leaving
// it out is a parse error, as the "no base_url" row further down shows.
TEST_F(ConfigFile, MinimalFileTakesEveryDefault) {
    spit(path_, "[broker]\nbase_url = \"\"\n");
    auto cfg = Config::load();
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    EXPECT_EQ(cfg->broker.broker_type, BrokerType::dxtrade);
    EXPECT_EQ(cfg->broker.base_url, "");
    EXPECT_FALSE(cfg->broker.gateway_address);
    EXPECT_FALSE(cfg->broker.client_id);
    EXPECT_FALSE(cfg->account.id);
    EXPECT_FALSE(cfg->account.allow_live);
    EXPECT_EQ(cfg->tui.refresh_ms, 100u);
    EXPECT_FALSE(cfg->tui.debug_log);
    // The defaults come in because the hotkeys key is absent. A file that says hotkeys = [] gets
    // an empty list instead.
    EXPECT_EQ(cfg->hotkeys, default_hotkeys());
    EXPECT_FALSE(cfg->theme);
}

TEST_F(ConfigFile, DefaultHotkeysAreTheSixBindingsInOrder) {
    // Vector equality compares position by position, so reordering the defaults fails here as well
    // as changing them. The four initialisers are key, action, quantity and price offset; the
    // price base stays at its default.
    const std::vector<HotkeyBinding> expected = {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},  {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},           {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(default_hotkeys(), expected);
}

// Unknown names are tried in three places: at the root (stray), inside a known table (extra) and
// as a table of their own ([extra]). The text also shows what is let through: a negative
// client_id, an action name such as "whatever", and an integer quantity, where 100 is read as
// 100.0.
TEST_F(ConfigFile, FullFileLoadsAndIgnoresUnknownKeys) {
    spit(path_, R"(theme = "blood"
stray = 1

[broker]
broker_type = "ibkr"
base_url = "https://x.example"
gateway_address = "10.0.0.2:4001"
client_id = -7
username = "u"
password = "p"
extra = "ignored"

[account]
id = "U123"
allow_live = true

[tui]
refresh_ms = 250
debug_log = "dbg.txt"

[[hotkeys]]
key = "Ctrl+B"
action = "market_buy"
quantity = 100
price_offset = 0.25

[[hotkeys]]
key = "Ctrl+S"
action = "whatever"

[extra]
x = 1
)");
    // This loader returns the user name and password beside the Config, so they are checked on the
    // outer record and not on c.
    auto loaded = load_config_with_credentials(path_);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    const Config& c = loaded->config;
    EXPECT_EQ(c.theme, "blood");
    EXPECT_EQ(c.broker.broker_type, BrokerType::ibkr);
    EXPECT_EQ(c.broker.base_url, "https://x.example");
    EXPECT_EQ(c.broker.gateway_address, "10.0.0.2:4001");
    EXPECT_EQ(c.broker.client_id, -7);
    EXPECT_EQ(c.account.id, "U123");
    EXPECT_TRUE(c.account.allow_live);
    EXPECT_EQ(c.tui.refresh_ms, 250u);
    EXPECT_EQ(c.tui.debug_log, "dbg.txt");
    const std::vector<HotkeyBinding> hk = {{"Ctrl+B", "market_buy", 100.0, 0.25},
                                           {"Ctrl+S", "whatever", std::nullopt, std::nullopt}};
    EXPECT_EQ(c.hotkeys, hk);
    EXPECT_EQ(loaded->username, "u");
    EXPECT_EQ(loaded->password, "p");

    // The public loader hands out the same record.
    auto plain = Config::load();
    ASSERT_TRUE(plain);
    // Whole-record equality means that a field filled in by one loader and not by the other fails
    // here, even if no line above checks it.
    EXPECT_EQ(*plain, c);
}

TEST_F(ConfigFile, SaveWritesKeysInOrderWithOmissionsAndReadsBack) {
    Config c;
    c.theme = "metal";
    c.broker.broker_type = BrokerType::ibkr;
    c.broker.base_url = "https://x.example/a\"b";
    c.broker.gateway_address = "127.0.0.1:4002";
    c.broker.client_id = 12;
    c.account.id = "ACC";
    c.tui.debug_log = "d.log";
    c.trading.allow_delayed_quotes = true;
    c.hotkeys = {{"Shift+!", "limit_buy", 100.0, std::nullopt},
                 {"Alt+1", "limit_sell", 1.0, 0.05},
                 {"Shift+X", "close_position", std::nullopt, std::nullopt}};
    // No path is given and nothing was written beforehand, so this call also has to create the
    // directories under HOME.
    ASSERT_TRUE(Config::save(c));

    // The comparison is byte for byte, so key order, blank lines and number format are all part of
    // the contract. Whole doubles keep a decimal point (100.0), the quote inside base_url is
    // escaped, and unset optionals vanish, as with quantity on the last binding. allow_live =
    // false is written although it equals the default.
    EXPECT_EQ(slurp(path_), R"(theme = "metal"

[broker]
broker_type = "ibkr"
base_url = "https://x.example/a\"b"
gateway_address = "127.0.0.1:4002"
client_id = 12

[account]
id = "ACC"
allow_live = false

[tui]
refresh_ms = 100
debug_log = "d.log"

[trading]
allow_delayed_quotes = true

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 100.0

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 1.0
price_offset = 0.05

[[hotkeys]]
key = "Shift+X"
action = "close_position"
)");
    auto back = Config::load();
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c);
}

// The starting file holds credentials and an unknown table. A Config that is loaded and saved
// again has to drop both.
TEST_F(ConfigFile, SaveOmitsAbsentValuesAndNeverWritesCredentials) {
    spit(path_, R"(theme = "x"
[broker]
base_url = "b"
username = "someone"
password = "hunter2"
[account]
id = "A"
[extra]
k = 1
)");
    auto loaded = Config::load();
    ASSERT_TRUE(loaded);
    // The file on disk still contains theme and id at this point. A save that patched the old text
    // instead of writing a new one would leave them behind.
    loaded->theme.reset();
    loaded->account.id.reset();
    ASSERT_TRUE(Config::save(*loaded, path_));
    const std::string text = slurp(path_);
    // The broker, account and tui tables appear even when their values are defaults. No [trading]
    // table follows [tui], since allow_delayed_quotes is false here; it is written in the previous
    // test, where it is true.
    EXPECT_THAT(text, StartsWith("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"b\"\n\n[account]\n"
                                 "allow_live = false\n\n[tui]\nrefresh_ms = 100\n\n[[hotkeys]]\n"));
    // These are plain substring searches over the whole text, so "id =" also covers client_id, and
    // no name or value in the default hotkeys may contain one of these words.
    for (const char* gone : {"theme", "username", "password", "hunter2", "extra", "id =", "gateway_address",
                             "client_id", "debug_log"})
        EXPECT_THAT(text, ::testing::Not(HasSubstr(gone))) << gone;
}

TEST_F(ConfigFile, TransportKeysReadBackAndStayOutWhenUnset) {
    spit(path_, "[broker]\nbase_url = \"https://dx.example\"\ntls_ca_file = \"/etc/ca.pem\"\n"
                "allow_insecure_http = true\n");
    auto c = Config::load();
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->broker.tls_ca_file, "/etc/ca.pem");
    EXPECT_TRUE(c->broker.allow_insecure_http);
    ASSERT_TRUE(Config::save(*c));
    EXPECT_THAT(slurp(path_), StartsWith("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://dx.example\"\n"
                                         "tls_ca_file = \"/etc/ca.pem\"\nallow_insecure_http = true\n\n"));
    // Compares two results, so a failed reload counts as a mismatch, as does a differing field.
    EXPECT_EQ(Config::load(), c);

    c->broker.tls_ca_file.reset();
    // For this flag false means the line is left out, unlike allow_live, which is written either
    // way. The reset above does the same for the certificate path, so neither name may remain in
    // the text.
    c->broker.allow_insecure_http = false;
    ASSERT_TRUE(Config::save(*c));
    for (const char* gone : {"tls_ca_file", "allow_insecure_http"})
        EXPECT_THAT(slurp(path_), ::testing::Not(HasSubstr(gone))) << gone;
}

// A stop key names what its offset is taken from; other bindings leave it out.
TEST_F(ConfigFile, StopKeyPriceBaseReadsAndWritesBack) {
    // The second binding gives no price_base, so one file covers both the set and the unset case.
    spit(path_, "[broker]\nbase_url = \"\"\n[[hotkeys]]\nkey = \"Alt+S\"\naction = \"stop_sell\"\n"
                "price_offset = 0.1\nprice_base = \"quote\"\n[[hotkeys]]\nkey = \"Alt+B\"\naction = \"stop_buy\"\n");
    auto c = Config::load();
    ASSERT_TRUE(c) << c.error().to_string();
    ASSERT_EQ(c->hotkeys.size(), 2u);
    EXPECT_EQ(c->hotkeys[0].price_base, "quote");
    // The loader does not fill in a base for the binding that lacks one. The value stays empty, so
    // saving does not add a line the user did not write.
    EXPECT_EQ(c->hotkeys[1].price_base, std::nullopt);
    ASSERT_TRUE(Config::save(*c));
    EXPECT_THAT(slurp(path_), HasSubstr("action = \"stop_sell\"\nprice_offset = 0.1\nprice_base = \"quote\"\n"));
    EXPECT_EQ(Config::load(), c);
}

// An absent key and an empty array mean different things: absent gives the default bindings, []
// gives none. The writer therefore has to put out hotkeys = [] explicitly, or the bindings the
// user removed would return on the next load.
TEST_F(ConfigFile, EmptyHotkeyListStaysEmptyAndDefaultsNeedTheKeyMissing) {
    spit(path_, "hotkeys = []\n[broker]\nbase_url = \"\"\n");
    auto cfg = Config::load();
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(cfg->hotkeys.empty());

    // A second root value is added so that the check below covers the order of theme and hotkeys
    // as well as their place before [broker].
    cfg->theme = "terminal";
    ASSERT_TRUE(Config::save(*cfg));
    // Root values stand before the first table, or the file would not parse.
    EXPECT_THAT(slurp(path_), StartsWith("theme = \"terminal\"\nhotkeys = []\n\n[broker]\n"));
    auto again = Config::load();
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE(again->hotkeys.empty());
    EXPECT_EQ(again->theme, "terminal");
}

TEST_F(ConfigFile, RiskLimitsReadBackAndAreLeftOutWhenNoneIsSet) {
    spit(path_, "[broker]\nbase_url = \"\"\n[risk]\nmax_daily_loss = 500\nmax_trades_per_day = 20\n"
                "max_order_shares = 2000\nmax_order_notional = 25000.5\nmax_position_shares = 3000\n");
    auto c = Config::load();
    ASSERT_TRUE(c) << c.error().to_string();
    // The amounts are whole numbers in the file but doubles in the record, so 500 becomes 500.0
    // and is written back that way, while the trade count stays an integer. The extra parentheses
    // keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(c->risk, (RiskConfig{500.0, 20, 2000.0, 25000.5, 3000.0}));
    ASSERT_TRUE(Config::save(*c));
    EXPECT_THAT(slurp(path_), HasSubstr("[risk]\nmax_daily_loss = 500.0\nmax_trades_per_day = 20\n"
                                        "max_order_shares = 2000.0\nmax_order_notional = 25000.5\n"
                                        "max_position_shares = 3000.0\n"));
    EXPECT_EQ(Config::load()->risk, c->risk);

    c->risk = RiskConfig{};
    // One value is enough to bring the table back, and it then holds that line alone. With the
    // record reset again, the header disappears too.
    c->risk.max_order_shares = 100;
    ASSERT_TRUE(Config::save(*c));
    EXPECT_THAT(slurp(path_), HasSubstr("[risk]\nmax_order_shares = 100.0\n"));
    c->risk = RiskConfig{};
    ASSERT_TRUE(Config::save(*c));
    // The closing bracket matters in this search: without it, "[risk" would also match a
    // [risk_entry] header.
    EXPECT_THAT(slurp(path_), Not(HasSubstr("[risk]")));
}

TEST_F(ConfigFile, RiskEntryReadsBackAndIsLeftOutWhenNothingIsSet) {
    spit(path_, "[broker]\nbase_url = \"\"\n[risk_entry]\nrisk_per_trade = 100\nstop_offset_percent = 0.5\n"
                "target_r = 2\nmax_shares = 1000\nmax_notional = 50000\nrequire_stop = true\n");
    auto c = Config::load();
    ASSERT_TRUE(c) << c.error().to_string();
    // The second field is the absolute stop offset. It is empty because the file gives the
    // percentage form, and the loader refuses a file that sets both.
    EXPECT_EQ(c->risk_entry, (RiskEntryConfig{100.0, std::nullopt, 0.5, 2.0, 1000.0, 50000.0, true}));
    ASSERT_TRUE(Config::save(*c));
    EXPECT_THAT(slurp(path_), HasSubstr("[risk_entry]\nrisk_per_trade = 100.0\nstop_offset_percent = 0.5\n"
                                        "target_r = 2.0\nmax_shares = 1000.0\nmax_notional = 50000.0\n"
                                        "require_stop = true\n"));
    EXPECT_EQ(Config::load()->risk_entry, c->risk_entry);

    c->risk_entry = RiskEntryConfig{};
    ASSERT_TRUE(Config::save(*c));
    EXPECT_THAT(slurp(path_), Not(HasSubstr("[risk_entry]")));
    // With no [risk_entry] table in the file, require_stop reads back as false, which is why
    // leaving the table out loses nothing.
    EXPECT_FALSE(Config::load()->risk_entry.require_stop);
}

TEST_F(ConfigFile, ParseFailuresNameThePathAndTheCause) {
    // One broken file: a label for the failure output, the text to load and the piece of the
    // message that has to appear.
    struct Case {
        const char* name;
        const char* text;
        const char* detail;  // part of the text after "Failed to parse <path>: "
    };
    const Case cases[] = {
        {"syntax", "[broker]\nbase_url = \"x\"\nfoo = = 1\n", "line 3, column"},
        {"duplicate key", "[broker]\nbase_url = \"x\"\nbase_url = \"y\"\n", "line 3"},
        {"no broker", "theme = \"x\"\n", "broker"},
        {"broker not a table", "broker = 1\n", "broker"},
        {"no base_url", "[broker]\nbroker_type = \"dxtrade\"\n", "base_url"},
        {"base_url not a string", "[broker]\nbase_url = 1\n", "base_url"},
        {"broker_type wrong case", "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"\"\n", "IBKR"},
        {"client_id not an integer", "[broker]\nbase_url = \"\"\nclient_id = \"7\"\n", "client_id"},
        {"client_id beyond 32 bits", "[broker]\nbase_url = \"\"\nclient_id = 4294967296\n", "client_id"},
        {"allow_live not a boolean", "[broker]\nbase_url = \"\"\n[account]\nallow_live = \"yes\"\n", "allow_live"},
        {"allow_delayed_quotes not a boolean", "[broker]\nbase_url = \"\"\n[trading]\nallow_delayed_quotes = 1\n",
         "allow_delayed_quotes"},
        {"refresh_ms negative", "[broker]\nbase_url = \"\"\n[tui]\nrefresh_ms = -1\n", "refresh_ms"},
        {"refresh_ms a float", "[broker]\nbase_url = \"\"\n[tui]\nrefresh_ms = 1.5\n", "refresh_ms"},
        {"binding without key", "[broker]\nbase_url = \"\"\n[[hotkeys]]\naction = \"limit_buy\"\n", "key"},
        {"binding without action", "[broker]\nbase_url = \"\"\n[[hotkeys]]\nkey = \"A\"\n", "action"},
        {"quantity a string", "[broker]\nbase_url = \"\"\n[[hotkeys]]\nkey = \"A\"\naction = \"b\"\nquantity = \"1\"\n",
         "quantity"},
        {"price_base not a string",
         "[broker]\nbase_url = \"\"\n[[hotkeys]]\nkey = \"A\"\naction = \"stop_buy\"\nprice_base = 1\n", "price_base"},
        {"price_base neither last nor quote",
         "[broker]\nbase_url = \"\"\n[[hotkeys]]\nkey = \"A\"\naction = \"stop_buy\"\nprice_base = \"bid\"\n",
         "expected \"last\" or \"quote\", found \"bid\""},
        {"hotkeys not an array", "hotkeys = 1\n[broker]\nbase_url = \"\"\n", "hotkeys"},
        {"theme not a string", "theme = 1\n[broker]\nbase_url = \"\"\n", "theme"},
        {"password not a string", "[broker]\nbase_url = \"\"\npassword = 5\n", "password"},
        {"tls_ca_file not a string", "[broker]\nbase_url = \"\"\ntls_ca_file = 1\n", "tls_ca_file"},
        {"allow_insecure_http not a boolean", "[broker]\nbase_url = \"\"\nallow_insecure_http = 1\n",
         "allow_insecure_http"},
        {"risk not a table", "risk = 1\n[broker]\nbase_url = \"\"\n", "risk"},
        {"daily loss a string", "[broker]\nbase_url = \"\"\n[risk]\nmax_daily_loss = \"500\"\n",
         "invalid type for `risk.max_daily_loss`: expected a number, found string"},
        {"daily loss negative", "[broker]\nbase_url = \"\"\n[risk]\nmax_daily_loss = -500\n",
         "`risk.max_daily_loss` must be a number above 0, found -500 at line 4"},
        {"order cap zero", "[broker]\nbase_url = \"\"\n[risk]\nmax_order_shares = 0\n",
         "`risk.max_order_shares` must be a number above 0, found 0"},
        {"notional cap not finite", "[broker]\nbase_url = \"\"\n[risk]\nmax_order_notional = inf\n",
         "`risk.max_order_notional` must be a number above 0, found inf"},
        {"trades a float", "[broker]\nbase_url = \"\"\n[risk]\nmax_trades_per_day = 2.5\n",
         "invalid type for `risk.max_trades_per_day`: expected an integer, found float"},
        {"trades zero", "[broker]\nbase_url = \"\"\n[risk]\nmax_trades_per_day = 0\n",
         "`risk.max_trades_per_day` must be above 0, found 0"},
        {"risk per trade zero", "[broker]\nbase_url = \"\"\n[risk_entry]\nrisk_per_trade = 0\n",
         "`risk_entry.risk_per_trade` must be a number above 0, found 0"},
        {"stop offset a string", "[broker]\nbase_url = \"\"\n[risk_entry]\nstop_offset = \"0.1\"\n",
         "invalid type for `risk_entry.stop_offset`: expected a number"},
        {"both stop offsets", "[broker]\nbase_url = \"\"\n[risk_entry]\nstop_offset = 0.1\nstop_offset_percent = 1\n",
         "`risk_entry.stop_offset` and `risk_entry.stop_offset_percent` are both set; keep one"},
        {"stop offset of 100 %", "[broker]\nbase_url = \"\"\n[risk_entry]\nstop_offset_percent = 100\n",
         "`risk_entry.stop_offset_percent` must be below 100"},
        {"target negative", "[broker]\nbase_url = \"\"\n[risk_entry]\ntarget_r = -2\n",
         "`risk_entry.target_r` must be a number above 0"},
        {"require_stop not a boolean", "[broker]\nbase_url = \"\"\n[risk_entry]\nrequire_stop = 1\n",
         "invalid type for `risk_entry.require_stop`: expected a boolean"},
    };
    for (const Case& c : cases) {
        // Adds the row's name to failures inside this pass; without it, they would all point at
        // the same two checks.
        SCOPED_TRACE(c.name);
        spit(path_, c.text);
        // A text that loads by mistake gives "(loaded)", which fails the prefix check below.
        const std::string err = error_of(Config::load());
        EXPECT_THAT(err, StartsWith("config error: Failed to parse " + path_.string() + ": "));
        EXPECT_THAT(err, HasSubstr(c.detail));
    }
}

// The steps share one path and build on each other: nothing there, then a directory, then a file
// with bad bytes, and last no HOME at all.
TEST_F(ConfigFile, MissingFileAndUnsetHomeAndUnreadableFile) {
    const std::string p = path_.string();
    EXPECT_EQ(error_of(Config::load()),
              "config error: Config file not found: " + p + ". Copy config.example.toml to " + p);

    // A directory in place of the file exists but cannot be read as one.
    fs::create_directories(path_);
    EXPECT_EQ(error_of(Config::load()), "config error: Failed to read " + p + ": Is a directory");
    // The directory has to go before a regular file can be created under the same name.
    fs::remove(path_);

    // The bytes 0xFF and 0xFE do not occur in UTF-8. The expected message is a read failure, not a
    // parse failure, so the encoding is judged before the TOML is.
    spit(path_, "[broker]\nbase_url = \"\xff\xfe\"\n");
    EXPECT_THAT(error_of(Config::load()), StartsWith("config error: Failed to read " + p + ": "));

    ::unsetenv("HOME");
    // The bad file is still on disk, but without HOME its path cannot be worked out, so the error
    // changes. Saving and default_config_path() have to fail with the same text.
    EXPECT_EQ(error_of(Config::load()), "config error: Cannot determine home directory");
    auto saved = Config::save(Config{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "config error: Cannot determine home directory");
    auto def = default_config_path();
    ASSERT_FALSE(def);
    EXPECT_EQ(def.error().to_string(), "config error: Cannot determine home directory");
}

TEST_F(ConfigFile, SaveCreatesTheDirectoryChainOrReportsWhyNot) {
    // Guards the test itself: if the directory already existed, the save below would prove nothing
    // about creating it.
    ASSERT_FALSE(fs::exists(home_ / ".config"));
    ASSERT_TRUE(Config::save(Config{}));
    EXPECT_TRUE(fs::is_regular_file(path_));
    EXPECT_EQ(default_config_path().value(), path_);

    // A regular file used as a parent directory makes creation fail with "Not a directory". The
    // message names the directory that could not be made, not the config file inside it.
    const fs::path blocker = home_ / "plain-file";
    spit(blocker, "x");
    auto r = Config::save(Config{}, blocker / "sub" / "config.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "config error: Failed to create config directory " + (blocker / "sub").string() + ": Not a directory");
}

TEST_F(ConfigFile, SerializeRejectsTextThatCouldNotBeReadBack) {
    spit(path_, "[broker]\nbase_url = \"keep\"\n");
    Config c;
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and not a continuation byte,
    // so the text is invalid.
    c.account.id = std::string("\xc3\x28");
    auto r = Config::save(c, path_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), StartsWith("config error: Failed to serialize config: "));
    // The old content has to survive, so the text must be checked before the target file is
    // touched.
    EXPECT_EQ(slurp(path_), "[broker]\nbase_url = \"keep\"\n");
}

// A failed write leaves the previous file whole: the new text goes to a
// temporary file first, which replaces the old one only once complete.
TEST_F(ConfigFile, FailedWriteKeepsThePreviousFileIntact) {
    // This text is 223 bytes long (9 + 12 + 200 + 2), well over the 64-byte limit set below, so it
    // has to be written before the limit applies.
    const std::string old_text = "[broker]\nbase_url = \"" + std::string(200, 'o') + "\"\n";
    spit(path_, old_text);

    // A file-size limit below the new text's length makes the write fail part way.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. With the signal ignored, the write fails with an error
    // code instead, which is where "File too large" comes from.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved;
    // Just the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards. The new text passes 64 bytes within its [account] table, so the write gets
    // under way before it fails.
    tight.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    // The result is examined after the limit and the signal handler are restored. A failing
    // assertion in between would return early and leave both in force for later tests.
    auto r = Config::save(Config{}, path_);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "config error: Failed to write " + path_.string() + ": File too large");
    EXPECT_EQ(slurp(path_), old_text);
    // No temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_.parent_path())) names.push_back(e.path().filename());
    // A leftover temporary file would appear as a second name in this listing.
    EXPECT_EQ(names, std::vector<std::string>{"config.toml"});

    // A target that is a directory cannot be replaced.
    const fs::path dir = home_ / "dir.toml";
    // The subdirectory makes the target non-empty and serves as a witness: it must still be there
    // after the failed save.
    fs::create_directories(dir / "inside");
    auto d = Config::save(Config{}, dir);
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().to_string(), StartsWith("config error: Failed to write " + dir.string() + ": "));
    EXPECT_TRUE(fs::is_directory(dir / "inside"));
}

TEST_F(ConfigFile, ReplacingKeepsPermissionsAndLinks) {
    spit(path_, "[broker]\nbase_url = \"\"\n");
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
    Config c;
    c.theme = "blood";
    ASSERT_TRUE(Config::save(c, path_));
    // Replacing a file through a temporary one would normally give it the new file's permissions.
    // The mode therefore has to be carried over, or a config readable by its owner alone could
    // become readable by others.
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

    // A configuration kept elsewhere and linked into place stays linked.
    const fs::path real = home_ / "dotfiles" / "velmora.toml";
    spit(real, "[broker]\nbase_url = \"\"\n");
    fs::remove(path_);
    fs::create_symlink(real, path_);
    ASSERT_TRUE(Config::save(c, path_));
    // is_symlink() looks at the path itself and does not follow it. A rename straight onto path_
    // would have replaced the link with a regular file and left the linked file with its old text.
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_THAT(slurp(real), StartsWith("theme = \"blood\"\n"));
}

TEST_F(ConfigFile, ExampleFileParsesToTheDocumentedValues) {
    // copy_file() does not create parent directories, so they have to exist before the copy below.
    fs::create_directories(path_.parent_path());
    // The example sits at the repository root, some levels above the test data.
    fs::path example;
    // Walks upwards and takes the nearest match. The root check is needed to stop, because the
    // parent of the root is the root itself.
    for (fs::path d = VELMORA_TEST_DATA_DIR; !d.empty() && d != d.root_path(); d = d.parent_path())
        if (fs::exists(d / "config.example.toml")) {
            example = d / "config.example.toml";
            break;
        }
    ASSERT_FALSE(example.empty());
    fs::copy_file(example, path_);
    auto loaded = load_config_with_credentials(path_);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_FALSE(loaded->username);
    EXPECT_FALSE(loaded->password);
    Config expected;
    expected.theme = "terminal";
    expected.broker.base_url = "https://trade.example.com";
    expected.broker.gateway_address = "127.0.0.1:4002";
    expected.broker.client_id = 2001;
    expected.account.id = "DEMO-12345";
    expected.tui.debug_log = "velmora-debug.log";
    // Fields not set above must equal those of a default-built Config. Changing a value in the
    // example file therefore means changing this list too.
    EXPECT_EQ(loaded->config, expected);
}

TEST_F(ConfigFile, StartupLoadIsSilentAndLeavesFilesWithoutAPairAlone) {
    ::testing::internal::CaptureStderr();
    // Unlike Config::load(), whose errors are checked in detail above, this call is expected to
    // come back empty without printing anything, both for an absent file and for a broken one.
    EXPECT_FALSE(load_config_at_startup());  // no file
    spit(path_, "[broker\n");
    EXPECT_FALSE(load_config_at_startup());  // does not parse
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // Without both values non-empty nothing is moved and the file stays as it is.
    for (const char* broker : {"username = \"u\"\npassword = \"\"\n", "username = \"u\"\n", "password = \"p\"\n"}) {
        // The extra lines follow base_url, so they fall inside [broker], where the loader looks
        // for credentials.
        const std::string text = std::string("[broker]\nbase_url = \"b\"\n") + broker;
        spit(path_, text);
        auto cfg = load_config_at_startup();
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->broker.base_url, "b");
        // Comparing the full text shows that no save took place: the writer would have added a
        // broker_type line and dropped the credentials.
        EXPECT_EQ(slurp(path_), text);
    }
}

}  // namespace
}  // namespace velmora
