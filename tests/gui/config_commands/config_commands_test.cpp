// get_config and save_config against a real credential store.

#include <fstream>

#include "../support/shell_harness.hpp"
#include "credentials.hpp"

namespace velmora::gui::testing {
namespace {

using ::testing::IsEmpty;

class ConfigCommands : public ShellTest {
protected:
    void SetUp() override {
        if (!getenv("VELMORA_KEYRING_TEST")) GTEST_SKIP() << "run through run_with_keyring.sh";
    }
};

constexpr const char* kDialog =
    R"({"config":{"broker_type":"ibkr","base_url":"","username":"trader","password":"s3cret",)"
    R"("gateway_address":"","client_id":7,"account_id":"","allow_live":true,"theme":"ignored"}})";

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

    Config expected;
    expected.broker.broker_type = BrokerType::ibkr;
    expected.broker.client_id = 7;
    expected.account.allow_live = true;
    expected.hotkeys = held.hotkeys;
    expected.theme = "midnight";  // from memory, not from the dialog
    auto saved = Config::load();
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(*saved, expected);
    EXPECT_EQ(*shell->gui_state()->config.lock(), expected);

    EXPECT_EQ(call("get_config").value(),
              R"({"broker_type":"ibkr","base_url":"","username":"trader","password":"s3cret",)"
              R"("gateway_address":"","client_id":7,"account_id":"","allow_live":true,"theme":"midnight"})");
}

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
    std::ofstream(home.path() / ".config") << "not a directory";
    auto r = call("save_config", kDialog);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), ::testing::StartsWith("Failed to save config: config error: "));
    EXPECT_EQ(*shell->gui_state()->config.lock(), test_config());
    EXPECT_THAT(sink->events(), IsEmpty());
}

}  // namespace
}  // namespace velmora::gui::testing
