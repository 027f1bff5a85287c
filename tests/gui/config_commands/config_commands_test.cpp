// get_config and save_config against a real credential store.

#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "../../support/http_server.hpp"
#include "../../support/keyring_prompter.hpp"
#include "../support/shell_harness.hpp"
#include "credentials.hpp"

namespace velmora::gui::testing {
namespace {

using ::testing::IsEmpty;

// Sends save_config and get_config, and later connect, through the shell and compares the reply
// with the keyring, config.toml, the config held in memory and the emitted events. A save stores
// the credentials first, then writes the file, then swaps the held config, so a failure at one
// step must leave the later ones untouched. The first fixture runs whenever VELMORA_KEYRING_TEST
// is set; the second needs it to be "prompter" and scripts the answers to unlock prompts. Test
// order matters, because the last case of the first fixture stops the keyring daemon.
class ConfigCommands : public ShellTest {
protected:
    void SetUp() override {
        if (!getenv("VELMORA_KEYRING_TEST")) GTEST_SKIP() << "run through run_with_keyring.sh";
    }
};

// The theme in this payload is a marker that must never show up in a saved config.
constexpr const char* kDialog =
    R"({"config":{"broker_type":"ibkr","base_url":"","username":"trader","password":"s3cret",)"
    R"("gateway_address":"","client_id":7,"account_id":"","allow_live":true,"theme":"ignored"}})";

// Follows one successful save through the event, the keyring, the file and memory, then reads it
// back with get_config.
TEST_F(ConfigCommands, SaveConfigStoresCredentialsWritesTheFileAndSwapsTheHeldConfig) {
    Config held = test_config();
    held.hotkeys = {{"Alt+9", "market_buy", 3.0, std::nullopt}};
    held.theme = "midnight";
    held.tui.refresh_ms = 250;
    make_shell(held);

    ASSERT_EQ(call("save_config", kDialog).value(), "null");
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].name, "hotkeys-updated");
    EXPECT_EQ(sink->events()[0].payload, "null");

    auto creds = load_credentials();
    ASSERT_TRUE(creds) << creds.error().to_string();
    EXPECT_EQ(creds->username, "trader");
    EXPECT_EQ(creds->password, "s3cret");

    // Starts from a default Config and takes over only hotkeys and theme from the held one, so the
    // 250 set in tui is not expected to survive the save.
    Config expected;
    expected.broker.broker_type = BrokerType::ibkr;
    expected.broker.client_id = 7;
    expected.account.allow_live = true;
    expected.hotkeys = held.hotkeys;
    expected.theme = "midnight";  // from memory, not from the dialog
    // Reading the file again proves what reached the disk, independently of the copy in memory
    // checked next.
    auto saved = Config::load();
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(*saved, expected);
    EXPECT_EQ(*shell->gui_state()->config.lock(), expected);

    // The reply joins two sources in one flat object: username and password from the keyring, the
    // rest from the held config.
    EXPECT_EQ(call("get_config").value(),
              R"({"broker_type":"ibkr","base_url":"","username":"trader","password":"s3cret",)"
              R"("gateway_address":"","client_id":7,"account_id":"","allow_live":true,"theme":"midnight"})");
}

// With nothing held there are no hotkeys or theme to carry over. The payload also leaves out
// broker_type, which then reads as dxtrade.
TEST_F(ConfigCommands, TheFirstSaveWithoutAConfigurationHasNoHotkeys) {
    make_shell(std::nullopt);
    ASSERT_EQ(call("save_config", R"({"config":{"base_url":"https://b.test","username":"u","password":"p",)"
                                  R"("gateway_address":"127.0.0.1:4002","account_id":"ACC","allow_live":false}})")
                  .value(),
              "null");
    auto saved = Config::load();
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(saved->broker.broker_type, BrokerType::dxtrade);
    EXPECT_EQ(saved->broker.gateway_address, "127.0.0.1:4002");
    EXPECT_EQ(saved->account.id, "ACC");
    EXPECT_THAT(saved->hotkeys, IsEmpty());
    EXPECT_EQ(saved->theme, std::nullopt);
    EXPECT_EQ(call("get_hotkeys").value(), "[]");
}

TEST_F(ConfigCommands, AFileThatCannotBeWrittenKeepsTheHeldConfig) {
    make_shell(test_config());
    // A plain file now stands where the config directory's parent should be, so the directory
    // cannot be created. The temporary stream closes at the end of the statement, before the save
    // runs.
    std::ofstream(home.path() / ".config") << "not a directory";
    auto r = call("save_config", kDialog);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), ::testing::StartsWith("Failed to save config: config error: "));
    // The credentials step has already passed here; only the swap and the event are held back by
    // the failed write.
    EXPECT_EQ(*shell->gui_state()->config.lock(), test_config());
    EXPECT_THAT(sink->events(), IsEmpty());
}

// A missing file gives an empty string, the same as an empty file.
std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(ConfigCommands, AFullDiskOnSaveLeavesTheFileAndTheHeldConfigAsTheyWere) {
    make_shell(test_config());
    ASSERT_EQ(call("save_config", kDialog).value(), "null");
    const auto path = home.config_dir() / "config.toml";
    const std::string before = file_text(path);
    // Without this, a file that was never written would compare equal to itself as empty text
    // further down.
    ASSERT_FALSE(before.empty());
    // This is a copy, so the later comparison is with the state before the failed save.
    const std::optional<Config> held = *shell->gui_state()->config.lock();

    // Files of this process may grow to 16 bytes: a write past that fails
    // with EFBIG, as on a full disk.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit tiny = old_limit;
    // Only the soft limit is lowered. An unprivileged process cannot raise a hard limit again, so
    // lowering that would make the restore below fail.
    tiny.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // Changing client_id to 8 makes the new text differ from the old, so a file that was rewritten
    // after all would be noticed. The 13 is the length of "client_id":7 with its quotes.
    auto r = call("save_config", std::string(kDialog).replace(std::string(kDialog).find("\"client_id\":7"), 13,
                                                              "\"client_id\":8"));
    // The limit is lifted before the first check, since a failing ASSERT returns at once and would
    // leave it on for the tests that follow.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    // The handler goes back only after the limit: the default action of SIGXFSZ ends the process.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("Failed to save config: config error: Failed to write {}: File too large",
                                     path.string()));
    EXPECT_EQ(file_text(path), before);
    EXPECT_EQ(*shell->gui_state()->config.lock(), held);
    std::error_code ec;
    // The file must also be alone in its directory, so a failed save may not leave a partial or
    // temporary file next to it.
    for (const auto& e : std::filesystem::directory_iterator(home.config_dir(), ec)) {
        EXPECT_EQ(e.path().filename(), "config.toml") << "left behind: " << e.path();
    }
}

// Last in this file: it stops the keyring daemon the runner started.
TEST_F(ConfigCommands, ZKeyringDaemonGoneGivesAClearTextAndKeepsTheConfig) {
    make_shell(test_config());
    // This save proves the keyring worked before the daemon is stopped, and leaves a held config
    // that differs from test_config().
    ASSERT_EQ(call("save_config", kDialog).value(), "null");
    // The pid file lies beside the runtime directory, not in it: for /x/run it is /x/daemon.pid.
    const auto pid_file = std::filesystem::path(getenv("XDG_RUNTIME_DIR")).parent_path() / "daemon.pid";
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    // If the file cannot be opened pid stays 0, and kill(0, SIGTERM) would signal this test's
    // whole process group.
    ASSERT_GT(pid, 0) << "no daemon pid in " << pid_file;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Signal 0 sends nothing and only asks whether the process exists. SIGTERM takes effect some
    // time later, so the test has to wait for it.
    ASSERT_TRUE(eventually([&] { return kill(pid, 0) != 0; }, 10s)) << "keyring daemon still running";

    const std::optional<Config> held = *shell->gui_state()->config.lock();
    auto saved = call("save_config", kDialog);
    ASSERT_FALSE(saved.has_value());
    EXPECT_THAT(saved.error(), ::testing::StartsWith("Failed to save credentials: config error: Failed to save "
                                                     "username to keyring: Couldn't access platform secure storage"));
    EXPECT_EQ(*shell->gui_state()->config.lock(), held);

    // The dialog still opens: the settings without the credentials.
    auto got = call("get_config");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(parse(*got)["username"], "");
    EXPECT_EQ(parse(*got)["password"], "");
}

// ---- a locked keyring: the user's own actions may ask to unlock it -------------

using test::PromptedKeyring;

// Every case starts with stored credentials behind a locked keyring. A case announces each prompt
// it expects with answer() or dismiss() before the command that causes it, and TearDown fails it
// for a prompt that never came or was not announced.
class LockedKeyringCommands : public ShellTest {
protected:
    static void SetUpTestSuite() {
        // The prompter is started once for the suite. Its error text is kept and checked in SetUp,
        // so that each test reports a failed start.
        if (const char* mode = getenv("VELMORA_KEYRING_TEST"); mode && std::string_view(mode) == "prompter")
            start_error_ = PromptedKeyring::start();
    }
    static void TearDownTestSuite() { PromptedKeyring::stop(); }
    void SetUp() override {
        const char* mode = getenv("VELMORA_KEYRING_TEST");
        if (!mode || std::string_view(mode) != "prompter") GTEST_SKIP() << "run through run_with_keyring.sh prompter";
        ASSERT_EQ(start_error_, "");
        // An earlier case may have left the keyring locked, and storing the credentials would then
        // raise a prompt of its own.
        PromptedKeyring::unlock();
        ASSERT_TRUE(save_credentials("trader", "s3cret"));
        PromptedKeyring::lock();
    }
    // This also runs after SetUp has skipped the test, so the prompter must report nothing pending
    // and no prompts even when it was never started.
    void TearDown() override {
        EXPECT_FALSE(PromptedKeyring::pending()) << "an expected unlock prompt never came";
        EXPECT_EQ(PromptedKeyring::unexpected_prompts(), 0) << "a prompt came that nobody expected";
        ShellTest::TearDown();
    }
    // The product's own connectors, against a DXtrade site on loopback.
    void make_real_shell(Config config) {
        ShellOptions o;
        o.pump_timeout = 50ms;
        shell = gui::make_shell(std::move(config), sink, std::move(o));
    }
    static inline std::string start_error_;
};

const std::string kStillLocked =
    "Platform secure storage failure: the keyring is still locked: the unlock prompt was dismissed or could not be "
    "shown";

// One answer must cover a whole command, although it handles both username and password; a second
// prompt would be counted as unexpected.
TEST_F(LockedKeyringCommands, OpeningAndSavingTheSettingsUnlockWhenTheUserAnswers) {
    make_shell(test_config());
    PromptedKeyring::answer();
    auto got = call("get_config");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(parse(*got)["username"], "trader");
    EXPECT_EQ(parse(*got)["password"], "s3cret");
    EXPECT_EQ(parse(*got)["base_url"], "https://broker.test");

    // The first answer left the keyring open, so it is locked again to make the save ask as well.
    PromptedKeyring::lock();
    PromptedKeyring::answer();
    ASSERT_EQ(call("save_config", kDialog).value(), "null");
    // Checked before load_credentials, so it is the save that used up the answer and not the read
    // that follows.
    EXPECT_FALSE(PromptedKeyring::pending());
    auto creds = load_credentials();
    ASSERT_TRUE(creds) << creds.error().to_string();
    EXPECT_EQ(creds->username, "trader");
    EXPECT_EQ(creds->password, "s3cret");
    EXPECT_EQ(Config::load()->broker.broker_type, BrokerType::ibkr);
}

// The same dismissal has two outcomes: get_config still succeeds with empty credentials, while
// save_config fails and changes nothing.
TEST_F(LockedKeyringCommands, ADismissedPromptOpensTheSettingsEmptyAndRefusesTheSave) {
    make_shell(test_config());
    PromptedKeyring::dismiss();
    auto got = call("get_config");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(parse(*got)["username"], "");
    EXPECT_EQ(parse(*got)["password"], "");
    EXPECT_EQ(parse(*got)["base_url"], "https://broker.test");

    // A dismissal counts for one prompt, so the save needs its own.
    PromptedKeyring::dismiss();
    auto saved = call("save_config", kDialog);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "Failed to save credentials: config error: Failed to save username to keyring: " + kStillLocked);
    // No file at all shows that the credentials are stored before the config is written.
    EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "config.toml"));
    EXPECT_EQ(*shell->gui_state()->config.lock(), test_config());
    EXPECT_TRUE(PromptedKeyring::locked());
}

// Connect reads the credentials before it contacts the site. The scripted 401 ends the attempt
// right after the login request, which is enough to see what was sent.
TEST_F(LockedKeyringCommands, ConnectUnlocksForTheLoginAndADismissalEndsItBeforeAnyRequest) {
    test::ScriptedHttpServer site;
    site.enqueue_for("/", test::ScriptedResponse::text(200, R"(<meta name="csrf" content="tok">)"));
    site.enqueue_for("/api/auth/login", test::ScriptedResponse::json(401, R"({"error":"no"})"));
    Config config = test_config();
    config.broker.base_url = site.base_url();
    make_real_shell(config);

    PromptedKeyring::dismiss();
    auto refused = call("connect");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Connection failed: config error: Failed to load credentials: " + kStillLocked +
                                   " — Check that your OS keyring service is running.");
    // Not even the start page was fetched after the dismissal.
    EXPECT_EQ(site.request_count(), 0u);

    PromptedKeyring::answer();
    auto failed = call("connect");
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), ::testing::StartsWith("Connection failed: "));
    const auto logins = site.requests_for("/api/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    // Both sides are parsed, so the order of members in the request body does not matter.
    EXPECT_EQ(parse(logins[0].body), parse(R"({"username":"trader","password":"s3cret"})"));
}

}  // namespace
}  // namespace velmora::gui::testing
