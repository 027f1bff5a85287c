// A push stream that ends by itself (the DXtrade reader gives up on a silent
// or broken channel and drops its queue) reaches the page as a lost connection.

#include "../support/shell_harness.hpp"

#include <optional>
#include "lib/connection_loss.hpp"

namespace velmora::gui::testing {
namespace {

class StreamEnd : public ShellTest {};

TEST_F(StreamEnd, TheQueueClosingTellsThePageAndConnectWorksAgain) {
    connect(state_with_account("A1"));
    (void)script.events.send(event::Orders{"A1", {order("1", 1)}});
    ASSERT_TRUE(eventually([&] { return row_count(home.db_path()) == 1; }));

    script.events = EventSender{};  // the reader thread ended
    std::optional<nlohmann::json> status;
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : sink->events()) {
            if (e.name == "connection-status") status = parse(e.payload);
        }
        return status.has_value();
    }));
    EXPECT_EQ(*status, (nlohmann::json{{"connected", false}, {"account", nullptr}, {"status", kConnectionLost}}));
    EXPECT_EQ(std::string(kConnectionLost), "Connection lost: the broker's stream ended");
    EXPECT_EQ(state_json()["connected"], false);

    sink->clear();
    ASSERT_TRUE(call("connect"));
    EXPECT_EQ(parse(sink->events().front().payload)["status"], "Connected");
    EXPECT_EQ(state_json()["connected"], true);
    (void)script.events.send(event::Orders{"A1", {order("1", 2)}});
    EXPECT_TRUE(eventually([&] { return row_count(home.db_path()) == 2; }));
}

}  // namespace
}  // namespace velmora::gui::testing
