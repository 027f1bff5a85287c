// The Interactive Brokers connector against the gateway simulator on loopback.

#include "ibkr/ibkr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "../../support/ibkr_timings.hpp"
#include "sim/tws_server.hpp"
#include "state.hpp"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::sim::TwsServer;
using velmora::sim::TwsSimOptions;

namespace {

// Baseline gateway that the tests start from and adjust on a copy. The first account has a long, a
// fractional short and a closed position, the second has one holding. Expected sizes further down,
// two positions for DU1234567 and one for DU7654321, rest on these rows, so adding a row here
// changes many tests.
TwsSimOptions sim_options() {
    TwsSimOptions o;
    // The order matters: with no account configured the connector takes the first entry, so
    // DU1234567 is the current account in the tests that name none.
    o.accounts = {"DU1234567", "DU7654321"};
    o.positions = {{"DU1234567", "XYZ", 100, 185.25},
                   {"DU1234567", "ABC", -25.5, 55.1034},
                   {"DU1234567", "QRS", 0, 0},  // closed earlier today
                   {"DU7654321", "XYZW", 10, 12}};
    // Short enough that a test sees several P&L updates within its waits.
    // MetricsAndPnlFollowASwitch watches for 500 ms, which is room for about ten updates.
    o.pnl_interval = 50ms;
    // Any value of SIM_LOG turns the simulator's log on, even an empty one, because the test is
    // for a null pointer and not for the content.
    o.log = std::getenv("SIM_LOG") != nullptr;
    return o;
}

// Builds the configuration of a user whose gateway is this simulator. The port is read from the
// running simulator, so `sim` must have been started first.
Config config_for(const TwsServer& sim, std::optional<std::string> account = std::nullopt, bool allow_live = false) {
    Config c;
    c.broker.broker_type = BrokerType::ibkr;
    c.broker.gateway_address = "127.0.0.1:" + std::to_string(sim.port());
    c.broker.client_id = 100;
    c.account.id = std::move(account);
    c.account.allow_live = allow_live;
    return c;
}

// One simulator and the means to connect to it. Tests declare it before their session, so the
// session is destroyed first and the simulator outlives its clients.
struct Fixture {
    // EXPECT is used because a constructor cannot return early through ASSERT. If the start fails
    // the test is marked failed here, and the connect that follows reports its own error.
    explicit Fixture(TwsSimOptions o = sim_options()) : sim(std::move(o)) { EXPECT_TRUE(sim.start()); }
    // May be called several times on one fixture, and each call is a further API client. The
    // default timings are the shortened test ones; a test passes `ibkr::Timings{}` when the
    // product's own intervals matter.
    Result<BrokerSession> connect(std::optional<std::string> account = std::nullopt, bool allow_live = false,
                                  ibkr::Timings t = test::fast_ibkr_timings()) {
        return ibkr::connect_with(config_for(sim, std::move(account), allow_live), t);
    }
    TwsServer sim;
};

// Reaches the connector's own members, such as the client id, behind the broker-neutral handle.
// The cast is to a reference, so a handle of another type throws std::bad_cast instead of giving a
// null pointer.
ibkr::IbkrHandle& ib(BrokerSession& s) { return dynamic_cast<ibkr::IbkrHandle&>(*s.handle); }

// A change that names a new stop price and leaves the limit price untouched, as needed for a
// STOP_MARKET order.
OrderChange change_stop(double p) {
    OrderChange c;
    c.stop_price = p;
    return c;
}

// The counterpart for the limit price. The protective stop test uses it to ask for a change that a
// stop order cannot take.
OrderChange change_price(double p) {
    OrderChange c;
    c.price = p;
    return c;
}

// Events until `pred` matches one (or 5 s pass).
template <class E>
std::optional<E> wait_for(EventReceiver& rx, const std::function<bool(const E&)>& pred = [](const E&) { return true; }) {
    // The steady clock keeps the limit independent of changes to the system time. The receive
    // below waits in slices of 100 ms, so the function can overrun its 5 s by about one slice.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        BrokerEvent ev;
        // A timeout and a closed stream are treated alike: the loop goes on until the deadline and
        // the caller gets nullopt.
        if (rx.recv_for(100ms, ev) != RecvStatus::Value) continue;
        // Events that do not match are dropped for good, those of other types too. Successive
        // waits on one receiver must therefore follow the order in which the events arrive.
        if (auto* e = std::get_if<E>(&ev); e && pred(*e)) return *e;
    }
    return std::nullopt;
}

// Standard error goes to a file while it lives; `text` reads what came so far.
class StderrFile {
  public:
    // Swaps file descriptor 2 itself, so output written past the C++ streams is caught as well.
    // Unlike the gtest capture, which hands out its text only when it ends, this one can be read
    // while threads are still writing.
    StderrFile() {
        std::fflush(stderr);
        // mkstemp writes the generated name back into its argument, so this has to be a writable
        // array and not a string literal.
        char name[] = "/tmp/velmora-ibkr-stderr-XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        // The original descriptor has to be duplicated before the next line overwrites number 2,
        // or there would be nothing to restore.
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrFile() {
        // Buffered text has to leave while descriptor 2 still points at the file; flushed later it
        // would appear on the real standard error.
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(fd_);
        unlink(path_.c_str());
    }
    // Opens the file afresh for each call, so reading does not move the offset at which the
    // redirected descriptor writes. It returns everything since construction, not just what is
    // new.
    std::string text() const {
        std::fflush(stderr);
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    int fd_ = -1, saved_ = -1;
    std::string path_;
};

TEST(IbkrConnect, BuildsTheFirstStateOfTheChosenAccount) {
    Fixture f;
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    const AppState& st = s->initial_state;
    ASSERT_TRUE(st.current_account);
    // "DU1234567" is the first entry of the simulator's account list.
    EXPECT_EQ(st.current_account->id, "DU1234567");  // no configured account: the first one
    ASSERT_EQ(st.accounts.size(), 2u);
    EXPECT_EQ(st.accounts[1].id, "DU7654321");
    EXPECT_EQ(st.accounts[1].paperMoney, true);

    // Only this account's positions, and not the one closed to 0.
    ASSERT_EQ(st.positions.size(), 2u);
    // The uid joins the account id and the contract id: 1001 is also the id that
    // get_instrument_info gives for XYZ.
    EXPECT_EQ(st.positions[0].uid, "DU1234567-1001");
    EXPECT_EQ(st.positions[0].quantity, 100.0);
    EXPECT_EQ(st.positions[1].symbol, "ABC");
    EXPECT_EQ(st.positions[1].quantity, -25.5);
    // The cost stays positive for a short position; the direction is carried by the negative
    // quantity alone.
    EXPECT_GT(*st.positions[1].cost, 0);

    ASSERT_TRUE(st.metrics);
    EXPECT_TRUE(st.metrics->netLiquidation && st.metrics->availableFunds && st.metrics->stockBuyingPower);
    EXPECT_TRUE(st.metrics->openPl && st.metrics->dayClosedPl);  // from the ledger rows
    // Figures the gateway has not supplied at this point stay unset rather than 0, so a reader can
    // tell an unknown value from a real zero. The condition is false only if all three are absent.
    EXPECT_FALSE(st.metrics->settledFunds || st.metrics->dayNetPl || st.metrics->dayOpenPl);
    EXPECT_TRUE(st.orders.empty());
    EXPECT_EQ(s->handle->broker_name(), "ibkr");
}

TEST(IbkrConnect, ChoosesTheConfiguredAccountAndKeepsTheClientIdWhileItIsFree) {
    Fixture f;
    auto chosen = f.connect("DU7654321");
    ASSERT_TRUE(chosen) << chosen.error().to_string();
    EXPECT_EQ(chosen->initial_state.current_account->id, "DU7654321");
    ASSERT_EQ(chosen->initial_state.positions.size(), 1u);
    EXPECT_EQ(chosen->initial_state.positions[0].symbol, "XYZW");
    EXPECT_EQ(ib(*chosen).client_id(), 100);

    // The first connection still holds 100: TWS answers 326 and the next id is taken.
    testing::internal::CaptureStderr();
    // Checks two fallbacks at once: DU0000000 does not exist at the gateway, so the first account
    // is used, and id 100 is taken, so 101 is used. The capture surrounds just this connect, which
    // makes the log line its own.
    auto fallback = f.connect("DU0000000");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fallback) << fallback.error().to_string();
    EXPECT_EQ(fallback->initial_state.current_account->id, "DU1234567");
    EXPECT_EQ(ib(*fallback).client_id(), 101);
    EXPECT_NE(log.find("[ibkr] client_id=100 is in use by another connection\n"), std::string::npos) << log;

    // Once it is free again, a connect takes the configured id again.
    chosen->handle->disconnect();
    // `fallback` still holds 101 here, which shows that the search begins at the configured id and
    // not after the last one used.
    auto again = f.connect();
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(ib(*again).client_id(), 100);
}

TEST(IbkrConnect, LiveAccountGuard) {
    auto o = sim_options();
    // The live account comes first, so a connect that names no account picks it and runs into the
    // guard, although a paper account is also there.
    o.accounts = {"U1234567", "DU1234567"};
    Fixture f(o);
    auto refused = f.connect();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::LiveAccountGuard);
    // The error carries the account id and the paper flag as separate values, so a caller can
    // build its question to the user without parsing the text.
    EXPECT_EQ(refused.error().detail(), "U1234567");
    EXPECT_EQ(refused.error().paper_money(), false);

    auto allowed = f.connect(std::nullopt, true);
    ASSERT_TRUE(allowed) << allowed.error().to_string();
    EXPECT_EQ(allowed->initial_state.current_account->id, "U1234567");

    // The refused session's connection was closed (only the allowed one is left).
    for (int i = 0; i < 200 && f.sim.session_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.sim.session_count(), 1u);
}

TEST(IbkrConnect, OpenOrdersOfTheGatewayArePartOfTheFirstState) {
    auto o = sim_options();
    o.foreign_order = true;  // placed in TWS by hand: order id 0, client 0
    Fixture f(o);
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_EQ(s->initial_state.orders.size(), 1u);
    const Order& ord = s->initial_state.orders[0];
    // Order id 0 is kept as the text "0" and not treated as a missing id. Such an order still has
    // to be listed, though the connector refuses to cancel it.
    EXPECT_EQ(ord.orderId, "0");
    EXPECT_EQ(ord.status, "WORKING");
    EXPECT_EQ(ord.type, "LIMIT");
    EXPECT_EQ(ord.limitPrice, 200.0);
    // Nothing of this order has filled, so the whole 50 remain.
    EXPECT_EQ(ord.remainingQuantity, 50.0);
}

TEST(IbkrConnect, AnEmptyAccountHasAccountsAndMetricsOnly) {
    auto o = sim_options();
    o.accounts = {"DU5555555"};
    // The default positions belong to other accounts, so the list is emptied as well. The connect
    // must succeed on an empty answer instead of waiting for a first row.
    o.positions.clear();
    Fixture f(o);
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_TRUE(s->initial_state.positions.empty());
    EXPECT_TRUE(s->initial_state.orders.empty());
    EXPECT_TRUE(s->initial_state.metrics);
    EXPECT_EQ(s->initial_state.accounts.size(), 1u);
}

TEST(IbkrConnect, FailuresCarryTheAddressTheClientIdAndAHint) {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. Closing the acceptor straight afterwards leaves a
    // port number on which nothing listens, which gives a quick "Connection refused" instead of a
    // timeout.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    a.close();
    Config c;
    c.broker.broker_type = BrokerType::ibkr;
    c.broker.gateway_address = "127.0.0.1:" + std::to_string(port);
    c.broker.client_id = 7;
    auto r = ibkr::connect_with(c, test::fast_ibkr_timings());
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    const std::string head = "config error: Failed to connect to TWS/Gateway at 127.0.0.1:" + std::to_string(port) +
                             " (client_id=7): ";
    // rfind with a start position of 0 can match only at the beginning, so this is a prefix check
    // that does not scan the rest of the text.
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    const std::string hint = " \u2014 is TWS/Gateway running and accepting API connections?";
    // Compares the tail of the message with the hint. Together with the prefix check it leaves
    // just the system's own reason open in the middle.
    EXPECT_EQ(text.substr(text.size() - hint.size()), hint) << text;
    EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;

    // A gateway that drops the connection during the handshake gets the other hint.
    auto o = sim_options();
    // A version the connector does not accept; the connection ends in the handshake, so the TCP
    // connect succeeds and the failure comes later than in the first half of this test.
    o.server_version = 170;
    Fixture old(o);
    auto too_old = old.connect();
    ASSERT_FALSE(too_old);
    EXPECT_NE(too_old.error().to_string().find("gateway too old"), std::string::npos);
}

TEST(IbkrConnect, DefaultsToTheLocalGatewayPort) {
    Config c;
    c.broker.broker_type = BrokerType::ibkr;
    auto r = ibkr::connect_with(c, test::fast_ibkr_timings());
    // The default port may belong to a real gateway on the developer's machine. A successful
    // connect says nothing about the error text, so the test is skipped and not failed.
    if (r) GTEST_SKIP() << "something answers on 127.0.0.1:4002 here";
    EXPECT_NE(r.error().to_string().find("Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=2001): "),
              std::string::npos)
        << r.error().to_string();
}

TEST(IbkrHandle, PlacesOrdersAsTheyWereAskedFor) {
    auto o = sim_options();
    // A fixed first id makes the texts below predictable: the two accepted orders become 42 and
    // 43.
    o.first_order_id = 42;
    Fixture f(o);
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    BrokerHandle& h = *s->handle;

    // The side is given in lower case on purpose; the listing further down must show it as "SELL".
    auto limit = h.place_order("XYZ", "sell", "LIMIT", 5, 250.0, std::nullopt, "GTC", std::nullopt, std::nullopt);
    ASSERT_TRUE(limit) << limit.error().to_string();
    EXPECT_EQ(*limit, "Order 42 submitted");
    auto day = h.place_order("XYZ", "BUY", "LIMIT", 1, 150.0, std::nullopt, "FOK", std::nullopt, std::nullopt);
    ASSERT_TRUE(day);
    EXPECT_EQ(*day, "Order 43 submitted");

    // Before anything is sent.
    const std::vector<std::tuple<std::string, std::optional<double>, std::optional<double>, std::string>> refused = {
        {"STOP", 10.0, 9.0, "config error: Unsupported order type: STOP"},  // the one name is STOP_MARKET
        {"LIMIT", std::nullopt, std::nullopt, "config error: Limit price required for LIMIT orders"},
        {"STOP_MARKET", 10.0, std::nullopt, "config error: Stop price required for STOP_MARKET orders"},
        {"STOP_MARKET", std::nullopt, 0.0, "config error: Stop price required for STOP_MARKET orders"},
        {"STOP_LIMIT", 10.0, std::nullopt, "config error: Stop price required for STOP_LIMIT orders"},
        {"STOP_LIMIT", std::nullopt, 10.0, "config error: Limit price required for STOP_LIMIT orders"},
    };
    for (const auto& [type, price, stop, text] : refused) {
        // The price and stop columns go in unchanged. The row with a stop of 0.0 shows that zero
        // counts as missing, just as nullopt does.
        auto r = h.place_order("XYZ", "BUY", type, 1, price, stop, "DAY", std::nullopt, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), text);
    }
    // Requests on one socket are handled in order, so once this answer is back any order sent
    // earlier has been counted. Two placements then mean that none of the refused ones went out.
    auto orders = h.get_orders();
    EXPECT_EQ(f.sim.request_count(3), 2u);  // read before the open-orders request
    ASSERT_TRUE(orders);
    ASSERT_EQ(orders->size(), 2u);
    std::map<std::string, Order> by_id;
    // The listing's order is not relied on, hence the map. Looking up an id that is missing
    // creates an empty order, so the checks below fail on their values instead of crashing.
    for (const auto& ord : *orders) by_id[*ord.orderId] = ord;
    EXPECT_EQ(by_id["42"].side, "SELL");
    EXPECT_EQ(by_id["42"].tif, "GTC");
    EXPECT_EQ(by_id["42"].limitPrice, 250.0);
    EXPECT_EQ(by_id["42"].account, "DU1234567");
    EXPECT_EQ(by_id["43"].side, "BUY");
    EXPECT_EQ(by_id["43"].tif, "DAY");  // FOK is sent as DAY
}

// TWS refuses an order id lower than one it has already seen from the client
// ("Duplicate order id"), so ids must reach it in the order they were given
// out, however many orders go out at once (flatten all, a hotkey meanwhile).
TEST(IbkrHandle, OrdersPlacedAtOnceFromManyThreadsAreAllTaken) {
    Fixture f;
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    BrokerHandle& h = *s->handle;
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    // The threads just count failures in an atomic, and the checks are made on the main thread
    // after the join.
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                // At 1.0 a buy is far below the market, so the orders stay open and all 4 times
                // 40, or 160, can be found in the listing afterwards.
                if (!h.place_order("XYZ", "BUY", "LIMIT", 1, 1.0, std::nullopt, "DAY", std::nullopt, std::nullopt))
                    ++refused;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 0);
    auto orders = h.get_orders();
    ASSERT_TRUE(orders) << orders.error().to_string();
    std::vector<std::string> rejected;
    // A successful place_order means that the order was sent, not that TWS took it. A refused id
    // would show up as a REJECTED row, so the listing has to be searched too.
    for (const auto& o : *orders) {
        if (o.status == "REJECTED") rejected.push_back(*o.orderId + ": " + o.rejectReason.value_or(""));
    }
    EXPECT_EQ(orders->size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_THAT(rejected, testing::IsEmpty());
}

TEST(IbkrHandle, CancelsAndSaysWhenItCouldNot) {
    auto o = sim_options();
    o.first_order_id = 42;
    Fixture f(o);
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    BrokerHandle& h = *s->handle;
    ASSERT_TRUE(h.place_order("XYZ", "SELL", "LIMIT", 5, 250.0, std::nullopt, "DAY", std::nullopt, std::nullopt));

    auto bad = h.cancel_order("DU1234567", "abc");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "config error: Invalid order ID: abc");
    // 99999999999 is made of digits but exceeds the 32-bit range of order ids, whose largest value
    // is 2147483647. It must be refused and not cut down to some other order's number.
    EXPECT_FALSE(h.cancel_order("DU1234567", "99999999999"));

    // A leading plus sign is accepted, and the answer names the parsed number: "+42" becomes order
    // 42.
    auto ok = h.cancel_order("DU1234567", "+42");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(*ok, "Order 42 cancelled");

    // TWS refuses: the order is not reported as cancelled.
    auto gone = h.cancel_order("DU1234567", "77");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().to_string(),
              "config error: Failed to cancel order: OrderId 77 that needs to be cancelled is not found.");

    // Closing by contract id is not offered by this connector; the error directs the caller to the
    // call that works by symbol.
    auto close = h.close_position("1001", "XYZ");
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error().to_string(), "config error: Use close_symbol_position for XYZ instead");
}

TEST(IbkrHandle, CancelWaitIsBounded) {
    auto o = sim_options();
    // The simulator takes the cancel request and stays silent, so the wait can end only by its own
    // timeout.
    o.ignore_cancels = true;
    Fixture f(o);
    auto t = test::fast_ibkr_timings();
    // The time limit is under a second, yet the message below says "within 1 s": the text gives
    // whole seconds and does not show 300 ms as 0 s.
    t.cancel_timeout = 300ms;
    auto s = f.connect(std::nullopt, false, t);
    ASSERT_TRUE(s) << s.error().to_string();
    const auto started = std::chrono::steady_clock::now();
    auto r = s->handle->cancel_order("DU1234567", "1");
    // The bound is much wider than the 300 ms timeout so that a busy machine does not fail the
    // test; it is there to catch a wait without end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(r);
    // The wording leaves the outcome open, because silence does not tell whether the order still
    // works. The result must be an error so that no caller takes the order for gone.
    EXPECT_EQ(r.error().to_string(),
              "config error: Cancel request for order 1 was sent, but TWS did not confirm it within 1 s; "
              "the order may still be working");
}

TEST(IbkrHandle, LooksUpSymbolsAndSwitchesAccounts) {
    Fixture f;
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    BrokerHandle& h = *s->handle;

    auto found = h.search_symbol("XY");
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].symbol, "XYZ");
    EXPECT_EQ((*found)[0].description, "XYZ CORP");
    EXPECT_EQ((*found)[0].instrument_type, "Stock");
    EXPECT_EQ((*found)[0].exchange, "NASDAQ");

    auto info = h.get_instrument_info("XYZ");
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->id, "1001");
    EXPECT_EQ(info->type, "Stock");
    EXPECT_EQ(info->priceIncrement, 0.01);
    // The separator shows that the hours hold more than one session, joined into a single text.
    EXPECT_NE(info->tradingHours->find("; "), std::string::npos);
    auto unknown = h.get_instrument_info("NOPE");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(),
              "config error: Contract details failed: No security definition has been found for the request");

    // A switch also changes what the handle's later calls refer to: get_positions takes no account
    // and must now answer for DU7654321.
    ASSERT_TRUE(h.switch_account("DU7654321"));
    auto positions = h.get_positions();
    ASSERT_TRUE(positions);
    ASSERT_EQ(positions->size(), 1u);
    EXPECT_EQ((*positions)[0].accountId, "DU7654321");
}

// The switch arrives, and the new account's positions only after it.
void expect_switch_then_positions(EventReceiver& rx) {
    bool switched = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        BrokerEvent ev;
        if (rx.recv_for(100ms, ev) != RecvStatus::Value) continue;
        if (auto* e = std::get_if<event::AccountSwitched>(&ev)) {
            EXPECT_EQ(e->account_id, "DU7654321");
            switched = true;
        } else if (auto* p = std::get_if<event::Positions>(&ev); p && p->account_id == "DU7654321") {
            EXPECT_TRUE(switched) << "positions of the new account before its switch";
            break;
        }
    }
    EXPECT_TRUE(switched);
}

TEST(IbkrStream, ASwitchIsStreamedBeforeTheNewAccountsPositions) {
    // The two cases take different routes: a switch made before start() has to be kept until there
    // is a receiver, while a later one goes out on a running stream.
    for (const bool before_start : {false, true}) {
        SCOPED_TRACE(before_start ? "switched before the stream started" : "switched while streaming");
        Fixture f;
        auto s = f.connect();
        ASSERT_TRUE(s) << s.error().to_string();
        if (before_start) {
            ASSERT_TRUE(s->handle->switch_account("DU7654321"));
        }
        auto rx = s->streamer->start();
        ASSERT_TRUE(rx);
        if (!before_start) {
            ASSERT_TRUE(s->handle->switch_account("DU7654321"));
        }
        expect_switch_then_positions(*rx);
        s->handle->disconnect();
    }
}

TEST(IbkrStream, OrdersOfAnEarlierAccountStayWithItAfterASwitch) {
    Fixture f;
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    auto rx = s->streamer->start();
    ASSERT_TRUE(rx);
    // A buy at 50.0 is far below the price of XYZ, so the order stays open through the switch and
    // can still be cancelled.
    auto placed = s->handle->place_order("XYZ", "BUY", "LIMIT", 5, 50.0, std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(placed) << placed.error().to_string();
    // "Order " has six characters. For "Order 42 submitted" the next space is at 8, so two
    // characters from position 6 are taken: "42".
    const std::string id = placed->substr(6, placed->find(' ', 6) - 6);  // "Order N submitted"
    ASSERT_TRUE(wait_for<event::Orders>(*rx, [&](const event::Orders& e) { return e.orders[0].orderId == id; }));

    ASSERT_TRUE(s->handle->switch_account("DU7654321"));
    // The new account's open orders do not include it...
    auto listed = s->handle->get_orders();
    ASSERT_TRUE(listed) << listed.error().to_string();
    for (const Order& o : *listed) EXPECT_NE(o.orderId, id);
    // ...and its reports stay with its own account.
    ASSERT_TRUE(s->handle->cancel_order("DU7654321", id));
    auto cancelled = wait_for<event::Orders>(*rx, [&](const event::Orders& e) {
        return e.orders[0].orderId == id && e.orders[0].status == "CANCELLED";
    });
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->account_id, "DU1234567");
    s->handle->disconnect();
}

TEST(IbkrStream, AnUnansweredPositionSubscriptionEmptiesNothing) {
    Fixture f;
    auto t = test::fast_ibkr_timings();
    // Bounds the get_positions call below, which has to run into its timeout before the test can
    // go on.
    t.request_timeout = 500ms;
    auto s = f.connect(std::nullopt, false, t);
    ASSERT_TRUE(s) << s.error().to_string();
    // The gateway takes the subscription but never answers it.
    f.sim.ignore_position_requests(true);
    // Connecting has already asked for positions, so the count is taken here and later requests
    // are measured against it.
    const auto asked = f.sim.request_count(61);
    auto rx = s->streamer->start();
    ASSERT_TRUE(rx);

    // Without a whole list nothing is known: asking fails rather than
    // answering an empty account...
    auto failed = s->handle->get_positions();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().to_string(), ::testing::StartsWith("config error: Failed to fetch positions: "));
    // ...and while the renewals go unanswered too, no positions are streamed.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waits for three further requests, which proves that the connector keeps asking on its own
    // while no answer comes.
    while (f.sim.request_count(61) < asked + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(f.sim.request_count(61), asked + 3);
    BrokerEvent ev;
    // A wait of 0 ms empties what is queued without blocking. Any positions event here would have
    // been made without an answer from the gateway.
    while (rx->recv_for(0ms, ev) == RecvStatus::Value) {
        if (auto* p = std::get_if<event::Positions>(&ev)) ADD_FAILURE() << p->positions.size() << " positions reported";
    }

    // The first renewal answered brings the account's positions.
    f.sim.ignore_position_requests(false);
    auto back = wait_for<event::Positions>(*rx);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->positions.size(), 2u);
    auto kept = s->handle->get_positions();
    ASSERT_TRUE(kept) << kept.error().to_string();
    // The handle and the stream must give the same list, in the same order and with the same
    // values.
    EXPECT_EQ(*kept, back->positions);
    s->handle->disconnect();
}

// With the product's timings (a renewal only every 10 s), a fill's position
// change is streamed as TWS sends it: opened and closed again, each at once.
TEST(IbkrStream, PositionChangesAreStreamedAsTheyHappen) {
    Fixture f;
    auto s = f.connect(std::nullopt, false, ibkr::Timings{});
    ASSERT_TRUE(s) << s.error().to_string();
    auto rx = s->streamer->start();
    ASSERT_TRUE(rx);
    // Takes the starting positions off the stream, so the events matched later are changes caused
    // by the orders.
    ASSERT_TRUE(wait_for<event::Positions>(*rx));
    // Gives the held quantity, or nullopt when the symbol has no row. `!has(...)` therefore tests
    // for a missing row; a row with quantity 0 would still count as present.
    const auto has = [](const event::Positions& e, const std::string& symbol) -> std::optional<double> {
        for (const auto& p : e.positions) {
            if (p.symbol == symbol) return p.quantity;
        }
        return std::nullopt;
    };

    ASSERT_TRUE(s->handle->place_order("TUVB", "BUY", "MARKET", 10, std::nullopt, std::nullopt, "DAY",
                                       std::nullopt, std::nullopt));
    auto opened = wait_for<event::Positions>(*rx, [&](const event::Positions& e) { return has(e, "TUVB") == 10.0; });
    ASSERT_TRUE(opened) << "the new position was not streamed";
    EXPECT_EQ(opened->account_id, "DU1234567");
    EXPECT_EQ(opened->positions.size(), 3u);  // beside XYZ and ABC
    auto listed = s->handle->get_positions();
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, opened->positions);

    ASSERT_TRUE(s->handle->place_order("TUVB", "SELL", "MARKET", 10, std::nullopt, std::nullopt, "DAY",
                                       std::nullopt, std::nullopt));
    // The closed position has to vanish from the list, as QRS does in the first state, and not
    // stay behind as a row of 0.
    auto closed = wait_for<event::Positions>(*rx, [&](const event::Positions& e) { return !has(e, "TUVB"); });
    ASSERT_TRUE(closed) << "the closed position stayed";
    EXPECT_EQ(closed->positions.size(), 2u);
    s->handle->disconnect();
}

// A gateway that keeps the socket open but answers nothing ends the stream
// once a reqCurrentTime has gone unanswered for the limit; one that answers
// is left alone however long it runs.
TEST(IbkrStream, AHungGatewayEndsTheStream) {
    Fixture f;
    auto t = test::fast_ibkr_timings();
    t.liveness_interval = 100ms;
    // Six times the asking interval, so one late answer does not end the stream.
    t.liveness_limit = 600ms;
    auto s = f.connect(std::nullopt, false, t);
    ASSERT_TRUE(s) << s.error().to_string();
    auto& streamer = dynamic_cast<ibkr::IbkrStreamer&>(*s->streamer);
    auto rx = s->streamer->start();
    ASSERT_TRUE(rx);

    // Drains the stream while it waits, so the events read here are lost to later code. It returns
    // true as soon as the receiver reports Closed.
    const auto closed_within = [&](std::chrono::milliseconds budget) {
        const auto until = std::chrono::steady_clock::now() + budget;
        BrokerEvent ev;
        while (std::chrono::steady_clock::now() < until) {
            if (rx->recv_for(20ms, ev) == RecvStatus::Closed) return true;
        }
        return false;
    };
    // The 1500 ms are more than twice the limit of 600 ms, so a connector that ignored the answers
    // would have given up within this window.
    EXPECT_FALSE(closed_within(1500ms)) << "a gateway that answers was taken for lost";
    // At one request every 100 ms about fifteen fit into the window. Asking for five leaves room
    // for a slow machine.
    EXPECT_GE(f.sim.request_count(49), 5u);  // asked all along
    EXPECT_FALSE(streamer.end_reason());

    std::string log;
    {
        StderrFile err;
        // The socket stays open, so no read error occurs and the missing answers are the one sign
        // that the gateway is gone.
        f.sim.stop_answering(true);
        EXPECT_TRUE(closed_within(5s)) << "the stream went on with a hung gateway";
        // The text is read as soon as the stream is closed, so the log line has to be written
        // before the receiver sees the end.
        log = err.text();
    }
    EXPECT_EQ(streamer.end_reason(), "TWS stopped answering");
    EXPECT_THAT(log, ::testing::HasSubstr("[ibkr] TWS stopped answering: no answer to reqCurrentTime for 600 ms; "
                                          "closing the connection\n"));
    // The handle is still there after the stream has ended. An order must fail at once with the
    // stored reason instead of waiting for an answer.
    auto refused = s->handle->place_order("XYZ", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY",
                                          std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "config error: Failed to place order: TWS stopped answering");
    s->handle->disconnect();
}

TEST(IbkrStream, ALimitOrderFillsWhenTheMarketComesToIt) {
    Fixture f;
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    auto rx = s->streamer->start();
    ASSERT_TRUE(rx);
    ASSERT_TRUE(s->handle->place_order("XYZ", "BUY", "LIMIT", 20, 180.0, std::nullopt, "DAY", std::nullopt,
                                       std::nullopt));
    // The order has to be resting before the price moves, so that the fill comes from the move and
    // not from the moment of placing.
    ASSERT_TRUE(wait_for<event::Orders>(*rx, [](const event::Orders& e) { return e.orders[0].status == "WORKING"; }));

    f.sim.set_price("XYZ", 179.80);  // the offer drops through the limit
    auto filled = wait_for<event::Orders>(*rx, [](const event::Orders& e) { return e.orders[0].status == "FILLED"; });
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->orders[0].filledQuantity, 20.0);
    // The fill is at the market's 179.80 and not at the limit of 180.00: a buy limit is the
    // highest price paid, and a better one is passed on.
    EXPECT_EQ(filled->orders[0].averagePrice, 179.80);
    auto positions = wait_for<event::Positions>(*rx, [](const event::Positions& e) {
        for (const auto& p : e.positions) {
            // The account began with 100 XYZ, and the order adds 20.
            if (p.symbol == "XYZ" && p.quantity == 120.0) return true;
        }
        return false;
    });
    EXPECT_TRUE(positions);
    s->handle->disconnect();
}

// End to end with the product's own timings: a protective sell stop under the
// long position, moved up in place, and the market falling through it leaves
// the account flat at the simulator.
TEST(IbkrStream, AProtectiveStopIsMovedAndFiresWhenTheMarketFallsThroughIt) {
    Fixture f;
    // Set before the stop is placed, so that 187.00 is above both stop prices used later, 183.00
    // and 185.00, and neither fires early.
    f.sim.set_price("XYZ", 187.00);
    auto s = f.connect(std::nullopt, false, ibkr::Timings{});
    ASSERT_TRUE(s) << s.error().to_string();
    auto rx = s->streamer->start();
    ASSERT_TRUE(rx);
    BrokerHandle& h = *s->handle;

    auto placed = h.place_order("XYZ", "SELL", "STOP_MARKET", 100, std::nullopt, 183.00, "GTC", std::nullopt,
                                std::nullopt);
    ASSERT_TRUE(placed) << placed.error().to_string();
    auto waiting = wait_for<event::Orders>(*rx, [](const event::Orders& e) { return e.orders[0].stopPrice == 183.00; });
    ASSERT_TRUE(waiting);
    // The copy keeps the order as first reported. The modify calls below take it as their starting
    // point, and its chain id is compared after the move.
    Order stop = waiting->orders[0];
    EXPECT_EQ(stop.type, "STOP_MARKET");
    EXPECT_EQ(stop.status, "PENDING");  // PreSubmitted until it fires

    // Not a change this order can take: refused before anything is sent.
    auto wrong = h.modify_order(stop, change_price(186.0));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(),
              "config error: Order " + *stop.orderId + " is a STOP_MARKET order without a limit price");

    auto moved = h.modify_order(stop, change_stop(185.00));
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(*moved, "Order " + *stop.orderId + " modified");
    auto now = wait_for<event::Orders>(*rx, [](const event::Orders& e) { return e.orders[0].stopPrice == 185.00; });
    ASSERT_TRUE(now);
    // The same chain id, and a single order at the simulator, show that the stop was changed in
    // place. A cancel and a new order would leave the position unprotected for a moment.
    EXPECT_EQ(now->orders[0].orderChainId, stop.orderChainId);
    EXPECT_EQ(f.sim.market().orders("DU1234567").size(), 1u);

    f.sim.set_price("XYZ", 185.01);  // above the stop: still waiting
    f.sim.set_price("XYZ", 184.50);  // the last trade falls through it
    auto filled = wait_for<event::Orders>(*rx, [](const event::Orders& e) { return e.orders[0].status == "FILLED"; });
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->orders[0].filledQuantity, 100.0);
    // Starts at -1 so that a missing row fails the check. The simulator is expected to keep XYZ
    // with quantity 0, while the connector drops such rows.
    double held = -1;
    for (const auto& p : f.sim.market().positions("DU1234567")) {
        if (p.symbol == "XYZ") held = p.quantity;
    }
    EXPECT_EQ(held, 0.0);
    s->handle->disconnect();
}

TEST(IbkrStream, StreamsOrdersPnlAndPositionsUntilDisconnect) {
    Fixture f;
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    auto& streamer = dynamic_cast<ibkr::IbkrStreamer&>(*s->streamer);
    auto rx = s->streamer->start();
    ASSERT_TRUE(rx);

    // This wait comes before the one for positions and discards other events on its way, so the
    // positions event matched next is one that arrives after these figures.
    auto metrics = wait_for<event::AccountMetrics>(*rx);
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->account_id, "DU1234567");
    ASSERT_TRUE(metrics->metrics.openPl && metrics->metrics.dayNetPl && metrics->metrics.dayClosedPl);
    // Nothing has been closed today, and this is a reported zero, unlike the figures below that
    // stay unset.
    EXPECT_EQ(*metrics->metrics.dayClosedPl, 0.0);
    EXPECT_TRUE(metrics->metrics.netLiquidation);
    EXPECT_FALSE(metrics->metrics.settledFunds || metrics->metrics.dayOpenPl);

    auto positions = wait_for<event::Positions>(*rx);
    ASSERT_TRUE(positions);
    EXPECT_EQ(positions->account_id, "DU1234567");
    EXPECT_EQ(positions->positions.size(), 2u);

    ASSERT_TRUE(s->handle->place_order("XYZ", "BUY", "MARKET", 10, std::nullopt, std::nullopt, "DAY", std::nullopt,
                                       std::nullopt));
    auto filled = wait_for<event::Orders>(*rx, [](const event::Orders& e) {
        return e.orders.size() == 1 && e.orders[0].status == "FILLED";
    });
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->account_id, "DU1234567");
    EXPECT_EQ(filled->orders[0].averagePrice, 187.52);
    EXPECT_EQ(filled->orders[0].filledQuantity, 10.0);
    EXPECT_EQ(filled->orders[0].type, "MARKET");

    // A sell at 250.0 is well above the market, so the order rests and is reported as WORKING.
    ASSERT_TRUE(s->handle->place_order("XYZ", "SELL", "LIMIT", 5, 250.0, std::nullopt, "DAY", std::nullopt,
                                       std::nullopt));
    auto working = wait_for<event::Orders>(*rx, [](const event::Orders& e) { return e.orders[0].status == "WORKING"; });
    ASSERT_TRUE(working);
    // Without a fill there is no average price, and it must be absent instead of 0, which could be
    // read as a real price.
    EXPECT_FALSE(working->orders[0].averagePrice);

    // The capture has to last until the threads have ended, because three of the expected lines
    // are written by the stream threads as they exit.
    testing::internal::CaptureStderr();
    s->handle->disconnect();
    auto after = s->handle->get_positions();
    // Disconnecting does not promise that the threads have ended when it returns. They get up to
    // 500 times 10 ms, or 5 s, before the count is checked.
    for (int i = 0; i < 500 && streamer.running_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().to_string(), "config error: IBKR client disconnected");
    EXPECT_EQ(streamer.running_threads(), 0);
    for (const char* line : {"[ibkr] disconnect: setting shutdown flag\n",
                             "[ibkr] disconnect: client dropped, subscriptions will unblock\n",
                             "[ibkr] order stream thread exited\n", "[ibkr] P&L stream thread exited\n",
                             "[ibkr] position polling thread exited\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
    }
    // A second disconnect must do no harm, since several owners may end the same session; it just
    // notes that the client is gone.
    testing::internal::CaptureStderr();
    s->handle->disconnect();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[ibkr] disconnect: client already gone"), std::string::npos);
}

// ---- order identity across connections ----

// "Order N submitted" -> N.
std::string placed_id(const std::string& text) { return text.substr(6, text.find(' ', 6) - 6); }

// Places a small buy that rests, since XYZ trades far above 50. The price can be varied so that
// orders of several clients differ in more than their ids.
Result<std::string> place_limit(BrokerHandle& h, double price = 50.0) {
    return h.place_order("XYZ", "BUY", "LIMIT", 5, price, std::nullopt, "DAY", std::nullopt, std::nullopt);
}

// Returns a pointer into `orders`, valid while that vector lives unchanged, or nullptr if no order
// has the chain id. An order without a chain id never matches.
const Order* find_chain(const std::vector<Order>& orders, const std::string& chain) {
    for (const Order& o : orders) {
        if (o.orderChainId == chain) return &o;
    }
    return nullptr;
}

TEST(IbkrOrderIdentity, AnOrderOfAnEarlierConnectionStaysCancellable) {
    Fixture f;
    auto first = f.connect();
    ASSERT_TRUE(first) << first.error().to_string();
    auto placed = place_limit(*first->handle);
    ASSERT_TRUE(placed) << placed.error().to_string();
    const std::string id = placed_id(*placed);
    // The chain id joins the client id and the order id, as in "100:42". The order id alone would
    // not do, because each client counts its own.
    const std::string chain = "100:" + id;
    first->handle->disconnect();

    // The reconnect (as after a restart) comes back as client 100 and lists the order under it.
    auto second = f.connect();
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(ib(*second).client_id(), 100);
    const Order* listed = find_chain(second->initial_state.orders, chain);
    ASSERT_TRUE(listed) << "order " << chain << " not in the first state";
    EXPECT_EQ(listed->status, "WORKING");

    // New orders continue the client's ids, so they never share the earlier one's.
    auto next = place_limit(*second->handle, 51.0);
    ASSERT_TRUE(next) << next.error().to_string();
    // The ids are compared as numbers; as text "10" would sort before "9".
    EXPECT_GT(std::stoi(placed_id(*next)), std::stoi(id));

    // cancel_order takes the chain id as well as the bare order id, and its answer names the bare
    // one.
    auto cancelled = second->handle->cancel_order("DU1234567", chain);
    ASSERT_TRUE(cancelled) << cancelled.error().to_string();
    EXPECT_EQ(*cancelled, "Order " + id + " cancelled");
    auto open = second->handle->get_orders();
    ASSERT_TRUE(open) << open.error().to_string();
    EXPECT_FALSE(find_chain(*open, chain));
    // The order placed after the reconnect must survive, which shows that the cancel hit just the
    // one it named.
    EXPECT_TRUE(find_chain(*open, "100:" + placed_id(*next)));
    second->handle->disconnect();
}

TEST(IbkrOrderIdentity, OrdersOfOtherClientsAreKeptApartAndNeverCancelled) {
    auto o = sim_options();
    o.foreign_order = true;  // placed in TWS: client 0, order id 0
    Fixture f(o);
    auto other = f.connect();  // holds client 100, as another program would
    ASSERT_TRUE(other) << other.error().to_string();
    auto theirs = place_limit(*other->handle, 40.0);
    ASSERT_TRUE(theirs) << theirs.error().to_string();

    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_EQ(ib(*s).client_id(), 101);
    BrokerHandle& h = *s->handle;
    // The prices 40 and 41 keep both orders resting, so all three orders are open when the listing
    // is taken.
    auto ours = place_limit(h, 41.0);
    ASSERT_TRUE(ours) << ours.error().to_string();
    // Each client counts its own ids: the same order id, two orders.
    ASSERT_EQ(placed_id(*ours), placed_id(*theirs));
    const std::string id = placed_id(*ours);

    auto listed = h.get_orders();
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->size(), 3u);
    std::set<std::string> chains;
    // The set drops duplicates, so three entries mean three distinct ids. An order without a chain
    // id enters as an empty text.
    for (const Order& ord : *listed) chains.insert(ord.orderChainId.value_or(""));
    EXPECT_EQ(chains.size(), 3u) << "two orders share a chain id";
    ASSERT_TRUE(find_chain(*listed, "100:" + id));
    ASSERT_TRUE(find_chain(*listed, "101:" + id));
    std::string tws_chain;
    for (const Order& ord : *listed) {
        if (ord.orderId == "0") tws_chain = *ord.orderChainId;
    }
    // An order placed in TWS has order id 0, which does not identify it, so its chain id is built
    // with the "perm:" prefix instead.
    EXPECT_TRUE(tws_chain.starts_with("perm:")) << tws_chain;

    // Pairs of the id to cancel and the expected error. The ids cover another API client's order,
    // a TWS order under its chain id and its bare id, and one bound to client 0.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"100:" + id, "config error: Order " + id +
                          " belongs to API client 100, and TWS lets velmora (client 101) cancel only its own "
                          "orders; cancel it in TWS"},
        {tws_chain, "config error: Order " + tws_chain + " was placed in TWS, not through velmora; cancel it in TWS"},
        {"0", "config error: Order 0 was placed in TWS, not through velmora; cancel it in TWS"},
        // Bound to API client 0, a TWS order has a negative id; it is still TWS's.
        {"0:-3", "config error: Order 0:-3 was placed in TWS, not through velmora; cancel it in TWS"},
    };
    // Taken after the placements and before the refused calls, so a cancel sent for any of them
    // would raise the count.
    const auto cancels_sent = f.sim.request_count(4);
    for (const auto& [chain, text] : refused) {
        auto r = h.cancel_order("DU1234567", chain);
        ASSERT_FALSE(r) << chain;
        EXPECT_EQ(r.error().to_string(), text);
    }
    EXPECT_EQ(f.sim.request_count(4), cancels_sent) << "a refused cancel reached TWS";

    auto mine = h.cancel_order("DU1234567", "101:" + id);
    ASSERT_TRUE(mine) << mine.error().to_string();
    EXPECT_EQ(*mine, "Order " + id + " cancelled");
    auto after = h.get_orders();
    ASSERT_TRUE(after) << after.error().to_string();
    // Both orders have the same order id, so a cancel that went by the number alone could have
    // removed the wrong one.
    EXPECT_TRUE(find_chain(*after, "100:" + id)) << "the other client's order was cancelled";
    EXPECT_FALSE(find_chain(*after, "101:" + id));
    EXPECT_TRUE(find_chain(*after, tws_chain));
    s->handle->disconnect();
    other->handle->disconnect();
}

// ---- order errors ----

TEST(IbkrStream, AnOrderTwsRefusesIsReportedRejectedWithItsText) {
    Fixture f;
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    auto rx = s->streamer->start();
    ASSERT_TRUE(rx);
    testing::internal::CaptureStderr();
    auto placed = s->handle->place_order("NOPE", "BUY", "LIMIT", 3, 10.0, std::nullopt, "GTC", std::nullopt,
                                         std::nullopt);
    // Placing succeeds although the symbol is unknown: the refusal comes later and reaches the
    // user through the stream.
    ASSERT_TRUE(placed) << placed.error().to_string();
    const std::string id = placed_id(*placed);
    auto rejected = wait_for<event::Orders>(*rx, [&](const event::Orders& e) { return e.orders[0].orderId == id; });
    s->handle->disconnect();
    const std::string log = testing::internal::GetCapturedStderr();
    // Checked after the capture has ended, so a failure message goes to the real standard error.
    ASSERT_TRUE(rejected) << "no report of the refused order";
    EXPECT_EQ(rejected->account_id, "DU1234567");
    const Order& o = rejected->orders[0];
    EXPECT_EQ(o.status, "REJECTED");
    EXPECT_EQ(o.rejectReason, "No security definition has been found for the request");
    EXPECT_EQ(o.orderChainId, "100:" + id);
    // The rejected order still shows its symbol, side, type, tif, quantity and limit as they were
    // placed, so the user can see which order was refused.
    EXPECT_EQ(o.instrument, "NOPE");
    EXPECT_EQ(o.side, "BUY");
    EXPECT_EQ(o.type, "LIMIT");
    EXPECT_EQ(o.tif, "GTC");
    EXPECT_EQ(o.quantity, 3.0);
    EXPECT_EQ(o.limitPrice, 10.0);
    EXPECT_NE(log.find("[ibkr] order " + id + " NOPE: TWS error 200: No security definition has been found for the "
                       "request\n"),
              std::string::npos)
        << log;
}

// ---- stream start ----

// The order stream listens before the open orders are fetched, so the
// fetch's own reports, and anything between it and the start, reach it.
TEST(IbkrStream, ReportsOfTheFirstOpenOrderFetchReachTheStream) {
    auto o = sim_options();
    o.foreign_order = true;
    Fixture f(o);
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_EQ(s->initial_state.orders.size(), 1u);
    // The connect has already made its own listing. An unchanged count after the event shows that
    // start() did not ask again to produce it.
    const auto fetches = f.sim.request_count(16);
    auto rx = s->streamer->start();
    ASSERT_TRUE(rx);
    auto streamed = wait_for<event::Orders>(*rx);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->orders[0].orderChainId, s->initial_state.orders[0].orderChainId);
    EXPECT_EQ(f.sim.request_count(16), fetches);  // not from a later listing
    s->handle->disconnect();
}

TEST(IbkrStream, AnEmptyPositionAnswerIsStreamed) {
    auto o = sim_options();
    o.positions.clear();
    Fixture f(o);
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    auto rx = s->streamer->start();
    ASSERT_TRUE(rx);
    // The counterpart of the unanswered subscription: an answer with no rows is a fact about the
    // account and must be streamed as an empty list.
    auto positions = wait_for<event::Positions>(*rx);
    ASSERT_TRUE(positions) << "an account without positions was never reported";
    EXPECT_EQ(positions->account_id, "DU1234567");
    EXPECT_TRUE(positions->positions.empty());
    s->handle->disconnect();
}

// ---- account switch ----

TEST(IbkrStream, MetricsAndPnlFollowASwitch) {
    for (const bool before_start : {false, true}) {
        SCOPED_TRACE(before_start ? "switched before the stream started" : "switched while streaming");
        Fixture f;
        auto s = f.connect();
        ASSERT_TRUE(s) << s.error().to_string();
        if (before_start) {
            ASSERT_TRUE(s->handle->switch_account("DU7654321"));
        }
        auto rx = s->streamer->start();
        ASSERT_TRUE(rx);
        if (!before_start) {
            // Makes sure the old account's figures are flowing before the switch, so the check at
            // the end covers a subscription that was really running.
            ASSERT_TRUE(wait_for<event::AccountMetrics>(*rx));
            ASSERT_TRUE(s->handle->switch_account("DU7654321"));
        }
        // The summary right after the switch, then P&L updates of the new account.
        auto summary = wait_for<event::AccountMetrics>(
            *rx, [](const event::AccountMetrics& e) { return e.account_id == "DU7654321"; });
        ASSERT_TRUE(summary) << "no figures of the new account";
        EXPECT_TRUE(summary->metrics.netLiquidation && summary->metrics.stockBuyingPower);
        // The day's net P&L tells a P&L update from a plain summary, which does not have that
        // figure in the first state.
        auto pnl = wait_for<event::AccountMetrics>(*rx, [](const event::AccountMetrics& e) {
            return e.account_id == "DU7654321" && e.metrics.dayNetPl.has_value();
        });
        ASSERT_TRUE(pnl) << "no P&L of the new account";
        EXPECT_EQ(ib(*s).pnl().second, "DU7654321");
        // The old account's subscription is gone: no more P&L of it.
        const auto deadline = std::chrono::steady_clock::now() + 500ms;
        int old_updates = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            BrokerEvent ev;
            if (rx->recv_for(50ms, ev) != RecvStatus::Value) continue;
            if (auto* m = std::get_if<event::AccountMetrics>(&ev); m && m->account_id == "DU1234567") ++old_updates;
        }
        EXPECT_EQ(old_updates, 0) << "P&L of the earlier account still streamed";
        s->handle->disconnect();
    }
}

// ---- market data ----

// The picture a smart-depth subscriber should hold of the engine's book:
// one row per market maker, best first, at most kDepthRows per side.
event::DepthUpdate expected_picture(sim::Market& market, const std::string& symbol) {
    const auto d = market.depth(symbol);
    event::DepthUpdate out{symbol, {}, {}};
    auto side = [](const std::vector<sim::DepthLevel>& levels) {
        std::vector<event::DepthLevel> rows;
        for (const auto& l : levels) {
            for (const auto& m : l.makers) {
                // The limit counts rows and not price levels, so it can cut a level in the middle
                // of its makers.
                if (rows.size() < static_cast<std::size_t>(ibkr::kDepthRows)) {
                    rows.push_back(
                        {l.price, std::llround(m.size), {{m.name, std::llround(m.size)}}});
                }
            }
        }
        return rows;
    };
    if (d) {
        out.bids = side(d->bids);
        out.asks = side(d->asks);
    }
    return out;
}

// Polls until the simulator has received `n` requests of that message id.
bool requests_reach(const TwsServer& sim, int msg_id, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (sim.request_count(msg_id) < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Compares row by row in order, with exact prices, since both sides come from the same simulator
// values. Each row must name one maker, whose own size is not compared because it repeats the
// row's size.
bool same_book(const event::DepthUpdate& a, const event::DepthUpdate& b) {
    auto same = [](const std::vector<event::DepthLevel>& x,
                   const std::vector<event::DepthLevel>& y) {
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (x[i].price != y[i].price || x[i].size != y[i].size ||
                x[i].market_makers.size() != 1 || y[i].market_makers.size() != 1 ||
                x[i].market_makers[0].market_maker != y[i].market_makers[0].market_maker)
                return false;
        }
        return true;
    };
    return a.symbol == b.symbol && same(a.bids, b.bids) && same(a.asks, b.asks);
}

TEST(IbkrMarketData, DepthAndPrintsFollowTheSymbolAndTheOldOnesAreCancelled) {
    Fixture f;
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    auto rx = s->streamer->start();
    ASSERT_TRUE(rx);
    ASSERT_TRUE(s->handle->subscribe_depth({"XYZ"}, {}));
    // Asking again for what is subscribed sends nothing (the socket keeps
    // order: a second request would be counted before the next one).
    ASSERT_TRUE(s->handle->subscribe_depth({"XYZ"}, {}));
    ASSERT_TRUE(s->handle->subscribe_timeandsale({"XYZ"}, {}));
    EXPECT_TRUE(requests_reach(f.sim, 97, 1));
    // The time and sales request went out after both depth calls. Now that it has been counted, a
    // second depth request would have been counted as well.
    EXPECT_EQ(f.sim.request_count(10), 1u);

    // The book as it stands arrives row by row; the last picture is the whole book.
    auto& market = f.sim.market();
    auto want = expected_picture(market, "XYZ");
    // Makes sure the book is deep enough to mean something; two empty books would also compare
    // equal.
    ASSERT_GE(want.bids.size(), 10u);
    EXPECT_TRUE(wait_for<event::DepthUpdate>(*rx, [&](const event::DepthUpdate& d) {
        return same_book(d, want);
    })) << "the first book never arrived whole";

    // The market moves: updates, inserts and deletes bring the book along.
    f.sim.set_price("XYZ", 190.0);
    // Taken anew after the move, since `want` is a copy and does not follow the engine.
    want = expected_picture(market, "XYZ");
    EXPECT_TRUE(wait_for<event::DepthUpdate>(*rx, [&](const event::DepthUpdate& d) {
        return same_book(d, want);
    })) << "the moved book never arrived";

    // A fill prints; the print reaches the stream as a Trade.
    ASSERT_TRUE(s->handle->place_order("XYZ", "BUY", "MARKET", 10, std::nullopt, std::nullopt,
                                       "DAY", std::nullopt, std::nullopt));
    auto trade =
        wait_for<event::Trade>(*rx, [](const event::Trade& t) { return t.exchange == "SIM"; });
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->symbol, "XYZ");
    EXPECT_EQ(trade->size, 10);
    EXPECT_GT(trade->price, 0);
    // Milliseconds made from whole seconds end in 000.
    EXPECT_EQ(trade->time_ms % 1000, 0);  // TWS gives seconds
    // Catches a time left in seconds, which would be a thousand times too small.
    EXPECT_GT(trade->time_ms, 1'700'000'000'000);

    // Moving to ABC cancels XYZ: nothing of XYZ comes after.
    ASSERT_TRUE(s->handle->subscribe_depth({"ABC"}, {"XYZ"}));
    // The first list is what to follow and the second what to give up. Depth and time and sales
    // are separate subscriptions, so both have to be moved.
    ASSERT_TRUE(s->handle->subscribe_timeandsale({"ABC"}, {"XYZ"}));
    EXPECT_TRUE(requests_reach(f.sim, 11, 1));
    EXPECT_TRUE(requests_reach(f.sim, 98, 1));
    // XYZ is moved after both cancels have reached the simulator, so a depth subscription left
    // open would have something to send.
    f.sim.set_price("XYZ", 191.0);
    f.sim.set_price("ABC", 60.0);
    want = expected_picture(market, "ABC");
    int xyz_after = 0;
    EXPECT_TRUE(wait_for<event::DepthUpdate>(*rx, [&](const event::DepthUpdate& d) {
        if (d.symbol == "XYZ") ++xyz_after;
        return same_book(d, want);
    })) << "no ABC book";
    EXPECT_EQ(xyz_after, 0);
    s->handle->disconnect();
}

TEST(IbkrMarketData, RefusedRequestsAreLoggedReportedAndAskedAgainOnlyWhenAsked) {
    Fixture f;
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    auto rx = s->streamer->start();
    ASSERT_TRUE(rx);
    const std::string unknown =
        "[ibkr] market data depth NOPE: TWS error 200: No security definition has been found for "
        "the request\n";
    const std::string limit =
        "[ibkr] market data depth TUVB: TWS error 309: Max number (3) of market depth requests has "
        "been reached\n";
    std::string log;
    std::vector<BrokerEvent> events;
    {
        StderrFile err;
        // NOPE is refused before the others are asked for and takes up none of the three places:
        // of the four symbols that follow, TUVB alone is refused.
        ASSERT_TRUE(s->handle->subscribe_depth({"NOPE"}, {}));
        // Paper accounts get three books at once; TWS refuses the fourth.
        ASSERT_TRUE(s->handle->subscribe_depth({"XYZ", "ABC", "QRS", "TUVB"}, {}));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        int refusals = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            BrokerEvent ev;
            if (rx->recv_for(20ms, ev) == RecvStatus::Value) {
                // Adds 1 for a refusal and 0 otherwise. It has to come before the next line, which
                // moves the event away.
                refusals += std::holds_alternative<event::MarketDataError>(ev);
                events.push_back(std::move(ev));
            }
            log = err.text();
            // The log and the stream are filled separately, so the loop waits for both refusals
            // and both log lines before it stops.
            if (refusals == 2 && log.find(unknown) != std::string::npos && log.find(limit) != std::string::npos)
                break;
        }
    }
    EXPECT_NE(log.find(unknown), std::string::npos) << log;
    EXPECT_NE(log.find(limit), std::string::npos) << log;
    std::vector<event::MarketDataError> refused;
    for (auto& e : events) {
        // Requests and orders both use ids in TWS errors, so a data refusal must not be mistaken
        // for an order's.
        EXPECT_FALSE(std::holds_alternative<event::OrderRejection>(e) ||
                     std::holds_alternative<event::Orders>(e))
            << "an order event for a market data error";
        if (auto* r = std::get_if<event::MarketDataError>(&e)) refused.push_back(*r);
    }
    // Each refusal reaches the stream once, with its code.
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].symbol, "NOPE");
    EXPECT_EQ(refused[0].code, 200);
    EXPECT_EQ(refused[0].message,
              "market data refused for NOPE (TWS 200: No security definition has been found for the request)");
    EXPECT_EQ(refused[1].symbol, "TUVB");
    EXPECT_EQ(refused[1].code, 309);

    // A refused symbol asked for again is requested again; a running one is not.
    const auto sent = f.sim.request_count(10);
    ASSERT_TRUE(s->handle->subscribe_depth({"XYZ", "NOPE"}, {}));
    EXPECT_TRUE(requests_reach(f.sim, 10, sent + 1));
    EXPECT_TRUE(wait_for<event::MarketDataError>(*rx, [](const event::MarketDataError& e) {
        return e.symbol == "NOPE";
    })) << "the second refusal was not reported";
    // Counted again once the second refusal is back, which gives an unwanted request for XYZ time
    // to show.
    EXPECT_EQ(f.sim.request_count(10), sent + 1);
    s->handle->disconnect();
}

}  // namespace

// ---- brackets ----

namespace {

// A limit buy of 100; tests that need a sell or a market entry change the result. Without a target
// the bracket is just the entry and its stop.
bracket::Plan bracket_plan(std::string symbol, double entry, double stop, std::optional<double> target) {
    bracket::Plan p;
    p.symbol = std::move(symbol);
    p.side = "BUY";
    p.quantity = 100;
    p.entry_type = "LIMIT";
    p.entry_price = entry;
    p.stop_price = stop;
    p.target_price = target;
    return p;
}

// The simulator's open orders as a second API client sees them.
std::map<std::int32_t, ibkr::tws::OpenOrder> open_orders_seen(const TwsServer& sim) {
    // Connects under an id that the tests' own sessions do not use, so the view is TWS's and not
    // the connector's stored state.
    auto c = ibkr::tws::Client::connect("127.0.0.1", sim.port(), 900, 5s);
    EXPECT_TRUE(c);
    std::map<std::int32_t, ibkr::tws::OpenOrder> out;
    // An empty map would look like "no open orders", so the EXPECT above has to mark the failure
    // before this return.
    if (!c) return out;
    auto list = (*c)->all_open_orders(5s);
    EXPECT_TRUE(list);
    if (!list) return out;
    for (const auto& r : *list) {
        // Order ids are unique just within a client, so the map by order id is limited to client
        // 100, the id that the session under test holds.
        if (const auto* o = std::get_if<ibkr::tws::OpenOrder>(&r); o && o->client_id == 100) out[o->order_id] = *o;
    }
    return out;
}

// Gives 0 both for a row of 0 and for no row, so "flat" is recognised in either form.
double sim_position(TwsServer& sim, const std::string& symbol) {
    for (const auto& p : sim.market().positions("DU1234567")) {
        if (p.symbol == symbol) return p.quantity;
    }
    return 0;
}

// The bracket at work: sent whole, held by the simulator until the entry
// fills, then the stop and target working; the market runs to the target (or
// falls to the stop) and the account is flat with the other exit cancelled.
void run_bracket(const ibkr::Timings& timings, bool to_target) {
    Fixture f;
    // Above the entry limit of 95.50, so the entry rests and the held exits can be looked at
    // before anything fills.
    f.sim.set_price("WVMD", 96.00);
    auto s = f.connect(std::nullopt, false, timings);
    ASSERT_TRUE(s) << s.error().to_string();
    auto rx = s->streamer->start();
    ASSERT_TRUE(rx);
    BrokerHandle& h = *s->handle;
    EXPECT_TRUE(h.keeps_brackets());

    auto sent = h.place_bracket(bracket_plan("WVMD", 95.50, 94.50, 97.00), std::nullopt);
    ASSERT_TRUE(sent) << sent.error().to_string();
    // The three legs take consecutive ids: entry N, stop N+1, target N+2. The rest of the function
    // finds the legs by these offsets.
    const std::int32_t entry = std::stoi(sent->entry_order_id);
    EXPECT_EQ(sent->stop_order_id, std::to_string(entry + 1));
    EXPECT_EQ(sent->target_order_id, std::to_string(entry + 2));
    EXPECT_EQ(sent->text, "Bracket " + std::to_string(entry) + " submitted: stop " + std::to_string(entry + 1) +
                              ", target " + std::to_string(entry + 2));

    auto seen = open_orders_seen(f.sim);
    ASSERT_EQ(seen.size(), 3u);
    // These are references into `seen`. The map is assigned anew after the entry fills, which
    // destroys their elements, so they must not be used beyond the checks that follow here.
    const auto &parent = seen[entry], &stop = seen[entry + 1], &target = seen[entry + 2];
    EXPECT_EQ(parent.order_type, "LMT");
    EXPECT_EQ(parent.status, "Submitted");
    EXPECT_EQ(parent.parent_id, 0);
    EXPECT_EQ(parent.tif, "DAY");
    for (const auto* exit : {&stop, &target}) {
        EXPECT_EQ(exit->parent_id, entry);
        EXPECT_EQ(exit->action, "SELL");
        EXPECT_EQ(exit->tif, "GTC");
        EXPECT_EQ(exit->oca_type, 2);
        // The group name contains the client id and the entry's id, followed by a further part
        // that the test leaves open.
        EXPECT_THAT(exit->oca_group, ::testing::StartsWith("velmora-100-" + std::to_string(entry) + "-"));
        EXPECT_EQ(exit->status, "PreSubmitted");  // held until the entry fills
    }
    // One shared group ties the exits together; with two groups a filled target would leave the
    // stop working on a flat account.
    EXPECT_EQ(stop.oca_group, target.oca_group);
    EXPECT_EQ(stop.order_type, "STP");
    EXPECT_EQ(stop.aux_price, 94.50);
    EXPECT_EQ(target.limit_price, 97.00);

    f.sim.set_price("WVMD", 95.50);  // the offer comes down to the entry
    auto in = wait_for<event::Positions>(*rx, [](const event::Positions& e) {
        return std::ranges::any_of(e.positions, [](const Position& p) { return p.symbol == "WVMD" && p.quantity == 100.0; });
    });
    ASSERT_TRUE(in);
    seen = open_orders_seen(f.sim);
    ASSERT_EQ(seen.size(), 2u);  // the entry has filled
    EXPECT_EQ(seen[entry + 1].status, "PreSubmitted");  // a stop works untriggered
    EXPECT_EQ(seen[entry + 2].status, "Submitted");
    // Both exits cover the full 100 that was bought.
    EXPECT_EQ(seen[entry + 1].total_quantity, 100);
    EXPECT_EQ(seen[entry + 2].total_quantity, 100);

    // The stop moved up stays in its group, so the target still reduces it.
    Order stop_leg;
    stop_leg.account = "DU1234567";
    stop_leg.orderId = std::to_string(entry + 1);
    // The order is put together by hand, in the form a listing would give it. The chain id names
    // client 100, the owner, whose orders this session may change.
    stop_leg.orderChainId = "100:" + *stop_leg.orderId;
    stop_leg.type = "STOP_MARKET";
    stop_leg.instrument = "WVMD";
    stop_leg.side = "SELL";
    stop_leg.tif = "GTC";
    stop_leg.quantity = 100;
    stop_leg.stopPrice = 94.50;
    auto moved = h.modify_order(stop_leg, change_stop(95.00));
    ASSERT_TRUE(moved) << moved.error().to_string();
    seen = open_orders_seen(f.sim);
    EXPECT_EQ(seen[entry + 1].aux_price, 95.00);
    // Changing an order sends it again, so the group and its type must go along; without them the
    // moved stop would stand alone.
    EXPECT_EQ(seen[entry + 1].oca_group, seen[entry + 2].oca_group);
    EXPECT_EQ(seen[entry + 1].oca_type, 2);

    // The bid reaches the target, or the last trade falls through the stop.
    f.sim.set_price("WVMD", to_target ? 97.10 : 94.90);
    const std::int32_t taken = to_target ? entry + 2 : entry + 1;
    // The exit that did not fill: the stop when the target was reached, otherwise the target.
    const std::string other_chain = "100:" + std::to_string(to_target ? entry + 1 : entry + 2);
    auto other_gone = wait_for<event::Orders>(*rx, [&](const event::Orders& e) {
        return e.orders[0].orderChainId == other_chain && e.orders[0].status == "CANCELLED";
    });
    EXPECT_TRUE(other_gone);
    EXPECT_EQ(sim_position(f.sim, "WVMD"), 0.0);
    const auto orders = f.sim.market().orders("DU1234567");
    // The account holds the entry, stop and target in the order they were placed. With three
    // orders, size minus 1 is index 2, the target, and size minus 2 is index 1, the stop.
    const auto exit_done = orders[orders.size() - (to_target ? 1 : 2)];
    EXPECT_EQ(exit_done.state, sim::OrderState::Filled) << taken;
    EXPECT_EQ(exit_done.filled, 100);
    EXPECT_TRUE(open_orders_seen(f.sim).empty());
    h.disconnect();
}

}  // namespace

TEST(IbkrBracket, RunsToTheTargetAndEndsFlatWithTheStopCancelled) { run_bracket(test::fast_ibkr_timings(), true); }

// The same run without shortened intervals, so it cannot pass merely because the test timings
// renew the data often.
TEST(IbkrBracket, RunsToTheTargetWithTheProductsTimings) { run_bracket(ibkr::Timings{}, true); }

TEST(IbkrBracket, FallsToTheStopAndEndsFlatWithTheTargetCancelled) { run_bracket(test::fast_ibkr_timings(), false); }

// Nothing is left working when a bracket cannot go out whole.
TEST(IbkrBracket, ARefusedLegCancelsWhatWentOutAndAWrongPlanSendsNothing) {
    Fixture f;
    f.sim.set_price("WVMD", 96.00);
    auto s = f.connect();
    ASSERT_TRUE(s) << s.error().to_string();
    BrokerHandle& h = *s->handle;
    // `error` is a pattern, as the order ids are not known until the case runs. `sent` tells
    // whether the plan gets as far as TWS or is refused by the connector's own checks.
    struct Case {
        const char* what;
        bracket::Plan plan;
        std::string error;  // {N}: the entry's order id, {N+1}, {N+2}
        bool sent;
    };
    auto sell = [](bracket::Plan p) {
        p.side = "SELL";
        return p;
    };
    // The first two cases fail at TWS, so the legs other than the refused one are named for
    // cancelling: N and N+2 for a refused stop, N+1 for a refused entry without a target. The
    // other three break the price order and send nothing.
    const std::vector<Case> cases = {
        {"a stop off the tick grid", bracket_plan("WVMD", 95.50, 94.505, 97.00),
         "Bracket not placed: TWS refused the stop (order {N+1}): The price does not conform to the minimum price "
         "variation for this contract.; cancel sent for orders {N}, {N+2}",
         true},
        {"an unknown symbol", bracket_plan("NOPE", 10.00, 9.00, std::nullopt),
         "Bracket not placed: TWS refused the entry (order {N}): No security definition has been found for the "
         "request; cancel sent for order {N+1}",
         true},
        {"a buy's stop above its entry", bracket_plan("WVMD", 95.50, 96.00, 97.00),
         "Bracket stop 96 must be below the BUY entry 95.5", false},
        {"a sell's target above its entry", sell(bracket_plan("WVMD", 95.50, 96.00, 97.00)),
         "Bracket target 97 must be below the SELL entry 95.5", false},
        {"a market entry's target beyond its stop", [] {
             // A market entry has no price to compare with, so the target is checked against the
             // stop instead. The 0 is a placeholder that is cleared below.
             auto p = bracket_plan("WVMD", 0, 96.00, 95.00);
             p.entry_type = "MARKET";
             p.entry_price.reset();
             return p;
         }(),
         "Bracket target 95 must be above the BUY stop 96", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t placed_before = f.sim.request_count(3);
        // Asking for an id uses it up. If 7 is returned here, the bracket's entry becomes 8, its
        // stop 9 and its target 10.
        const auto next = ib(*s).client().value()->next_order_id() + 1;  // the one taken here is skipped
        auto r = h.place_bracket(c.plan, std::nullopt);
        ASSERT_FALSE(r);
        std::string want = c.error;
        // The braces are part of each key, so "{N}" does not match inside "{N+1}" and the order of
        // the replacements does not matter.
        for (const auto& [key, n] : {std::pair{"{N+2}", 2}, {"{N+1}", 1}, {"{N}", 0}}) {
            for (auto at = want.find(key); at != std::string::npos; at = want.find(key)) {
                want.replace(at, std::string(key).size(), std::to_string(next + n));
            }
        }
        EXPECT_EQ(r.error().detail(), want);
        if (!c.sent) {
            // Refused on its prices alone, the plan must leave the number of placed orders
            // unchanged.
            EXPECT_EQ(f.sim.request_count(3), placed_before);
        }
        // What went out is cancelled at the simulator.
        const auto end = std::chrono::steady_clock::now() + 5s;
        // Counts the account's orders that are not yet in a final state. The cancels take effect
        // after place_bracket has returned, hence the wait of up to 5 s.
        auto working = [&] {
            return std::ranges::count_if(f.sim.market().orders("DU1234567"),
                                         [](const sim::Order& o) { return !sim::is_final(o.state); });
        };
        while (working() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        // The cases share one session, so an order left working here would also spoil the count
        // for the cases after it.
        EXPECT_EQ(working(), 0);
    }
    h.disconnect();
}

TEST(IbkrBracket, AGatewayThatDoesNotAnswerFailsTheBracketInTime) {
    Fixture f;
    auto t = test::fast_ibkr_timings();
    // Shortens the wait for the confirmation. The message speaks of 1 s all the same, as in the
    // cancel test, because it gives whole seconds.
    t.request_timeout = 300ms;
    auto s = f.connect(std::nullopt, false, t);
    ASSERT_TRUE(s) << s.error().to_string();
    f.sim.stop_answering(true);
    auto r = s->handle->place_bracket(bracket_plan("WVMD", 95.50, 94.50, 97.00), std::nullopt);
    ASSERT_FALSE(r);
    // Silence does not tell whether the legs arrived, so all three are named for cancelling, and
    // the text says "was sent" and not "was refused". The ids vary, hence the pattern.
    EXPECT_THAT(r.error().detail(), ::testing::MatchesRegex("Bracket [0-9]+ was sent, but TWS did not confirm it within 1 s; "
                                                        "cancel sent for orders [0-9]+, [0-9]+, [0-9]+"));
    f.sim.stop_answering(false);
    s->handle->disconnect();
}
