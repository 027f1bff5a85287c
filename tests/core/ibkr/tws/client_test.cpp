// The client against the gateway simulator on loopback.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/wire.hpp"
#include "sim/tws_server.hpp"

using namespace velmora::ibkr::tws;
using namespace std::chrono_literals;
using velmora::sim::TwsServer;
using velmora::sim::TwsSimOptions;

namespace {

// Exercises Client over a real socket: handshake, one-shot requests, order and P&L streams,
// cancelled subscriptions and a lost connection. Sim starts a TwsServer with the options built
// here and hands out connected clients; the tests then check what the client returns and, in
// places, what the server counted or holds in its market. Order tests subscribe to updates before
// they place an order, drain the stream with updates_until and pick message types out with
// only<T>. ScriptedGateway takes the simulator's place where a malformed answer is needed. Many
// expected numbers rest on these options, such as 100 XYZ bought at 185.25 and a first order id of
// 42.
TwsSimOptions sim_options() {
    TwsSimOptions o;
    o.accounts = {"DU1234567", "DU7654321"};
    o.positions = {{"DU1234567", "XYZ", 100, 185.25}, {"DU7654321", "ABC", -25.5, 55.1034}};
    o.pnl_interval = 50ms;
    o.first_order_id = 42;
    o.log = std::getenv("SIM_LOG") != nullptr;
    return o;
}

// A running simulator and a way to connect to it. Tests declare it before their clients, so the
// clients are destroyed first and the server outlives them.
struct Sim {
    // EXPECT instead of ASSERT, because a fatal gtest assertion returns from the enclosing
    // function and does not compile in a constructor.
    explicit Sim(TwsSimOptions o = sim_options()) : server(std::move(o)) { EXPECT_TRUE(server.start()); }
    std::shared_ptr<Client> connect(std::int32_t client_id = 7) {
        auto c = Client::connect("127.0.0.1", server.port(), client_id, 5s);
        EXPECT_TRUE(c) << (c ? "" : c.error().text);
        // A failed connect is recorded above and becomes a null pointer, so a test must check the
        // client before it dereferences it.
        return c ? *c : nullptr;
    }
    TwsServer server;
};

// The simulator counts a request when its I/O thread reads it.
std::size_t count_when_settled(const TwsServer& server, int msg_id, std::size_t want) {
    // Waits at most 200 x 10 ms = 2 s and stops as soon as the count is reached. Reading the
    // counter once right after a request would race with the server's I/O thread.
    for (int i = 0; i < 200 && server.request_count(msg_id) < want; ++i) std::this_thread::sleep_for(10ms);
    // Read again instead of returning `want`, so a count that is too low or already too high shows
    // up in the caller's comparison.
    return server.request_count(msg_id);
}

// Order updates until `pred` holds for one of them (or the time runs out).
std::vector<OrderUpdate> updates_until(OrderUpdates& u, const std::function<bool(const OrderUpdate&)>& pred) {
    std::vector<OrderUpdate> seen;
    for (;;) {
        // The 5 s apply to each update, not to the whole wait; a stream that keeps delivering
        // other updates keeps this loop going.
        auto next = u.next(5s);
        // Two layers can be empty: the call itself may fail, or it may succeed without an update.
        // Both end the wait, and the caller gets the updates collected so far.
        if (!next || !*next) {
            ADD_FAILURE() << "order updates ended before the expected one";
            return seen;
        }
        seen.push_back(**next);
        // The match is tested after it is stored, so on success the last element is the one that
        // satisfied `pred`. Callers rely on this when they look at seen.back().
        if (pred(seen.back())) return seen;
    }
}

// Picks the updates of one message type out of the mixed stream and keeps their order of arrival,
// so front() is the earliest and back() the latest.
template <class T>
std::vector<T> only(const std::vector<OrderUpdate>& all) {
    std::vector<T> out;
    for (const auto& u : all) {
        if (auto* x = std::get_if<T>(&u)) out.push_back(*x);
    }
    return out;
}

TEST(TwsClient, HandshakeSeedsTheOrderIdsAndReadsAccounts) {
    Sim sim;
    auto client = sim.connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->server_version(), 178);
    EXPECT_FALSE(client->connection_time().empty());
    // The simulator's first_order_id seeds the counter, and each call hands out one id: 42, then
    // 43.
    EXPECT_EQ(client->next_order_id(), 42);
    EXPECT_EQ(client->next_order_id(), 43);

    auto accounts = client->managed_accounts(2s);
    ASSERT_TRUE(accounts) << accounts.error().text;
    // The extra parentheses keep the comma inside the braces from being taken as a separator of
    // macro arguments.
    EXPECT_EQ(*accounts, (std::vector<std::string>{"DU1234567", "DU7654321"}));

    // reqIds never moves the counter backwards.
    auto ids = client->request_ids(2s);
    ASSERT_TRUE(ids);
    // 42 and 43 are already used, so 44 must follow. A counter reset to the seed would hand out 42
    // a second time.
    EXPECT_EQ(client->next_order_id(), 44);
}

// Each failed connect must carry an error that tells its cause apart from the others. The two
// table cases sit just outside what the client takes: 176 is below its minimum, and 179 is one
// above the 178 that the other tests connect with.
TEST(TwsClient, ConnectFailuresSayWhy) {
    struct Case {
        const char* what;
        int server_version;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"older server", 176, "gateway too old"},
        {"newer server than offered", 179, "protocol error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = sim_options();
        o.server_version = c.server_version;
        // A fresh simulator for each case, since the server version is among the options it is
        // constructed with.
        Sim sim(o);
        auto r = Client::connect("127.0.0.1", sim.server.port(), 7, 5s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::connect);
        EXPECT_NE(r.error().text.find(c.text), std::string::npos) << r.error().text;
    }

    Sim sim;
    // `first` has to stay alive here: it is the connection that occupies client id 7 when the
    // second one asks for it.
    auto first = sim.connect(7);
    auto dup = Client::connect("127.0.0.1", sim.server.port(), 7, 5s);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().code, 326);
    EXPECT_NE(dup.error().text.find("client id is already in use"), std::string::npos) << dup.error().text;

    // A port nobody listens on.
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. It has to be read before the close, because a
    // closed acceptor has no local endpoint; after the close nothing listens there and the connect
    // is refused.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto closed_port = a.local_endpoint().port();
    a.close();
    auto refused = Client::connect("127.0.0.1", closed_port, 7, 5s);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("Connection refused"), std::string::npos) << refused.error().text;
}

TEST(TwsClient, AccountSummaryAndPositionsAreCollectedAndCancelled) {
    Sim sim;
    auto client = sim.connect();
    ASSERT_TRUE(client);

    // UnrealizedPnL, checked below, is not named in this list; it comes with the $LEDGER:ALL
    // entry.
    auto rows = client->account_summary("All", "AccountType,NetLiquidation,TotalCashValue,$LEDGER:ALL", 2s);
    ASSERT_TRUE(rows) << rows.error().text;
    // Keyed by account and tag, because the same tag is reported for both accounts. If a pair came
    // twice, the later row would win.
    std::map<std::pair<std::string, std::string>, std::string> by_key;
    for (const auto& r : *rows) by_key[{r.account, r.tag}] = r.value;
    EXPECT_EQ((by_key[{"DU1234567", "AccountType"}]), "INDIVIDUAL");
    // 100000 cash - 100 x 185.25 paid + 100 x 187.52 market value
    EXPECT_EQ((by_key[{"DU1234567", "NetLiquidation"}]), "100227.00");
    // 100000 - 100 x 185.25 = 81475: the cash left once the position is paid for, without its
    // market value.
    EXPECT_EQ((by_key[{"DU1234567", "TotalCashValue"}]), "81475.00");
    // 100 x (187.52 - 185.25) = 227, which is also what lifts NetLiquidation above the starting
    // 100000.
    EXPECT_EQ((by_key[{"DU1234567", "UnrealizedPnL"}]), "227.00");
    EXPECT_TRUE(by_key.count({"DU7654321", "NetLiquidation"}));

    auto positions = client->positions(2s);
    ASSERT_TRUE(positions) << positions.error().text;
    ASSERT_EQ(positions->size(), 2u);
    std::map<std::string, Position> by_account;
    // The account alone is enough as a key, since the options give each account a single position.
    for (const auto& p : *positions) by_account[p.account] = p;
    EXPECT_EQ(by_account["DU1234567"].contract.symbol, "XYZ");
    EXPECT_DOUBLE_EQ(by_account["DU1234567"].position, 100);
    EXPECT_DOUBLE_EQ(by_account["DU7654321"].position, -25.5);
    EXPECT_DOUBLE_EQ(by_account["DU7654321"].avg_cost, 55.1034);

    // Both subscriptions were cancelled; a third summary is within the gateway's limit of two.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->account_summary("All", "NetLiquidation", 2s));
    // One summary at the top and three in the loop make four cancels; the single positions call
    // makes one. The helper waits because the server may not have read the last cancel when the
    // client call returns.
    EXPECT_EQ(count_when_settled(sim.server, 63, 4), 4u);
    EXPECT_EQ(count_when_settled(sim.server, 64, 1), 1u);
}

TEST(TwsClient, LimitOrderWorksAndCancels) {
    Sim sim;
    auto client = sim.connect();
    ASSERT_TRUE(client);
    // Subscribed before the order is placed, so that its first updates cannot slip by unseen.
    auto updates = client->subscribe_order_updates();

    const std::int32_t id = client->next_order_id();
    // Above the bid (187.51), so it works instead of filling.
    OrderRequest o{"SELL", 100, "LMT", 195.5, "DAY", "DU1234567"};
    ASSERT_TRUE(client->place_order(id, Contract::stock("XYZ"), o));
    auto seen = updates_until(*updates, [&](const OrderUpdate& u) {
        auto* s = std::get_if<OrderStatus>(&u);
        // Matching the id as well as the status keeps the wait tied to this order; the earlier
        // PreSubmitted messages are collected on the way.
        return s && s->order_id == id && s->status == "Submitted";
    });
    auto opens = only<OpenOrder>(seen);
    // The order is reported once per state it passes through, PreSubmitted and then Submitted, so
    // the indexes below follow that sequence.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].status, "PreSubmitted");
    EXPECT_EQ(opens[1].status, "Submitted");
    EXPECT_EQ(opens[1].order_type, "LMT");
    EXPECT_EQ(opens[1].limit_price, 195.5);
    EXPECT_EQ(opens[1].account, "DU1234567");
    // 7 is the default client id of Sim::connect.
    EXPECT_EQ(opens[1].client_id, 7);

    auto open = client->all_open_orders(2s);
    ASSERT_TRUE(open);
    // openOrder + orderStatus of the working order (a late status of the
    // placement may come along too).
    std::vector<OpenOrder> listed;
    for (const auto& r : *open) {
        if (auto* x = std::get_if<OpenOrder>(&r)) listed.push_back(*x);
    }
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].order_id, id);
    EXPECT_EQ(listed[0].status, "Submitted");

    auto cancelled = client->cancel_order_and_wait(id, 2s);
    ASSERT_TRUE(cancelled) << cancelled.error().text;
    // The outer result says that an answer came at all; `status` or `error` inside it tells
    // whether the gateway cancelled the order or refused to.
    ASSERT_TRUE(cancelled->status);
    EXPECT_EQ(cancelled->status->status, "Cancelled");
    // The stream also carries the 202 confirmation.
    updates_until(*updates, [&](const OrderUpdate& u) {
        auto* e = std::get_if<ErrorMessage>(&u);
        return e && e->id == id && e->code == 202;
    });

    // The order is finished by now. A refusal is still an answer, so the call succeeds and carries
    // 10147 in `error`.
    auto again = client->cancel_order_and_wait(id, 2s);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->error);
    EXPECT_EQ(again->error->code, 10147);
}

TEST(TwsClient, OrdersTheMarketRefusesComeBackAsError201) {
    Sim sim;
    auto client = sim.connect();
    ASSERT_TRUE(client);
    auto updates = client->subscribe_order_updates();
    // Two different causes behind the same code 201: a short sale of QRS without a locate, and a
    // purchase of 100000 XYZ, about 18.75 million at 187.52 against 81475 in cash.
    struct Case {
        const char* symbol;
        OrderRequest order;
        const char* reason;
    } cases[] = {
        {"QRS", {"SELL", 100, "MKT", std::nullopt, "DAY", "DU1234567"},
         "Short sale of a hard-to-borrow symbol needs an accepted locate"},
        {"XYZ", {"BUY", 100000, "MKT", std::nullopt, "DAY", "DU1234567"}, "Insufficient buying power"},
    };
    for (const auto& c : cases) {
        const std::int32_t id = client->next_order_id();
        ASSERT_TRUE(client->place_order(id, Contract::stock(c.symbol), c.order));
        auto seen = updates_until(*updates, [&](const OrderUpdate& u) {
            auto* e = std::get_if<ErrorMessage>(&u);
            // Both cases share one stream, so an error counts only under the id of the order just
            // placed.
            return e && e->id == id;
        });
        // updates_until may return an empty list after a failure, and back() on an empty vector is
        // undefined.
        ASSERT_FALSE(seen.empty()) << c.symbol;
        const auto* e = std::get_if<ErrorMessage>(&seen.back());
        ASSERT_TRUE(e) << c.symbol;
        EXPECT_EQ(e->code, 201);
        EXPECT_EQ(e->message, std::string("Order rejected - reason:") + c.reason);
    }
}

TEST(TwsClient, MarketOrderFillsAndMovesThePosition) {
    Sim sim;
    auto client = sim.connect();
    ASSERT_TRUE(client);
    auto updates = client->subscribe_order_updates();

    const std::int32_t id = client->next_order_id();
    OrderRequest o{"BUY", 10, "MKT", std::nullopt, "GTC", "DU1234567"};
    ASSERT_TRUE(client->place_order(id, Contract::stock("XYZ"), o));
    // The commission report serves as the end marker. The execution, the Filled status and the
    // final openOrder are checked from `seen`, so they must arrive before it.
    auto seen = updates_until(*updates, [](const OrderUpdate& u) { return std::holds_alternative<CommissionReport>(u); });
    auto execs = only<Execution>(seen);
    ASSERT_EQ(execs.size(), 1u);
    EXPECT_EQ(execs[0].order_id, id);
    EXPECT_EQ(execs[0].side, "BOT");
    EXPECT_DOUBLE_EQ(execs[0].price, 187.52);
    auto statuses = only<OrderStatus>(seen);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().status, "Filled");
    EXPECT_DOUBLE_EQ(statuses.back().filled, 10);
    EXPECT_DOUBLE_EQ(statuses.back().remaining, 0);
    EXPECT_DOUBLE_EQ(statuses.back().avg_fill_price, 187.52);
    auto opens = only<OpenOrder>(seen);
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens.back().commission, 1.0);
    // The commission report is tied to its fill by the execution id.
    EXPECT_EQ(only<CommissionReport>(seen).front().exec_id, execs[0].exec_id);

    auto positions = client->positions(2s);
    ASSERT_TRUE(positions);
    for (const auto& p : *positions) {
        if (p.account == "DU1234567") {
            // The 100 shares held at the start plus the 10 just bought.
            EXPECT_DOUBLE_EQ(p.position, 110);
        }
    }

    // A finished order is not "open", and its id cannot be reused.
    auto open = client->all_open_orders(2s);
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->empty());
    ASSERT_TRUE(client->place_order(id, Contract::stock("XYZ"), o));
    auto rejected = updates_until(*updates, [](const OrderUpdate& u) { return std::holds_alternative<ErrorMessage>(u); });
    EXPECT_EQ(std::get<ErrorMessage>(rejected.back()).code, 104);
}

// A protective stop over the wire: it waits PreSubmitted (auxPrice carries
// the stop), is moved by sending placeOrder again under its id, and fills once
// the last trade reaches it. An off-grid stop is refused with 110.
TEST(TwsClient, StopOrderWaitsIsMovedInPlaceAndFiresOnTheLastTrade) {
    Sim sim;
    auto client = sim.connect();
    ASSERT_TRUE(client);
    auto updates = client->subscribe_order_updates();
    // Puts the last trade above both stops used below, 185 and 186, so the order waits instead of
    // firing at once.
    ASSERT_TRUE(sim.server.market().set_price("XYZ", 187.00));

    const std::int32_t id = client->next_order_id();
    OrderRequest stop{"SELL", 100, "STP", std::nullopt, "GTC", "DU1234567"};
    stop.aux_price = 185.00;
    ASSERT_TRUE(client->place_order(id, Contract::stock("XYZ"), stop));
    auto seen = updates_until(*updates, [&](const OrderUpdate& u) {
        auto* s = std::get_if<OrderStatus>(&u);
        // The first status of any kind ends this wait; the checks below establish that the order
        // is only PreSubmitted.
        return s && s->order_id == id;
    });
    auto opens = only<OpenOrder>(seen);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].order_type, "STP");
    EXPECT_EQ(opens[0].aux_price, 185.00);
    EXPECT_EQ(opens[0].status, "PreSubmitted");

    // Moved up under the same id: the new stop is reported, still waiting.
    stop.aux_price = 186.00;
    stop.total_quantity = 60;
    auto moved = client->modify_order_and_wait(id, Contract::stock("XYZ"), stop, 2s);
    ASSERT_TRUE(moved) << moved.error().text;
    // The outer result says the call was answered; the optional inside holds an error when the
    // change was refused. Empty means the new stop and quantity were taken.
    EXPECT_FALSE(*moved);
    // Looks into the simulator's own market, which has order ids of its own, so the order is found
    // as the latest of the account and not by the TWS id.
    const auto order = sim.server.market().order(sim.server.market().orders("DU1234567").back().id);
    ASSERT_TRUE(order);
    EXPECT_EQ(order->stop_price, 186.00);
    EXPECT_EQ(order->quantity, 60);
    EXPECT_EQ(sim.server.market().orders("DU1234567").size(), 1u);  // changed in place, not a second order

    // Off the grid: refused, and the order stays as it was.
    stop.aux_price = 185.555;
    // 185.555 lies between two cents. The refusal comes back as a successful call with the inner
    // error set, unlike a timeout or a lost connection.
    auto refused = client->modify_order_and_wait(id, Contract::stock("XYZ"), stop, 2s);
    ASSERT_TRUE(refused) << refused.error().text;
    ASSERT_TRUE(*refused);
    EXPECT_EQ((*refused)->code, 110);
    EXPECT_EQ(sim.server.market().order(order->id)->stop_price, 186.00);

    // The last trade comes down to the stop: Submitted, then filled.
    ASSERT_TRUE(sim.server.market().set_price("XYZ", 186.01));
    ASSERT_TRUE(sim.server.market().set_price("XYZ", 186.00));
    seen = updates_until(*updates, [&](const OrderUpdate& u) {
        auto* s = std::get_if<OrderStatus>(&u);
        return s && s->order_id == id && s->status == "Filled";
    });
    auto statuses = only<OrderStatus>(seen);
    ASSERT_GE(statuses.size(), 2u);
    bool submitted = false;
    // Submitted may stand anywhere in the list, since statuses queued before the trigger can be
    // collected too.
    for (const auto& st : statuses) submitted = submitted || st.status == "Submitted";
    EXPECT_TRUE(submitted);
    EXPECT_DOUBLE_EQ(statuses.back().filled, 60);
    auto positions = client->positions(2s);
    ASSERT_TRUE(positions);
    for (const auto& p : *positions) {
        if (p.account == "DU1234567" && p.contract.symbol == "XYZ") {
            // 100 held minus the 60 sold. The quantity comes from the modification, not from the
            // 100 first ordered.
            EXPECT_DOUBLE_EQ(p.position, 40);
        }
    }
}

TEST(TwsClient, PnlUpdatesStreamUntilTheSubscriptionGoes) {
    Sim sim;
    auto client = sim.connect();
    ASSERT_TRUE(client);
    {
        auto sub = client->subscribe_pnl("DU1234567");
        ASSERT_TRUE(sub);
        // Two reads show that the values keep coming, and not just a single answer; the options
        // set an interval of 50 ms.
        for (int i = 0; i < 2; ++i) {
            auto p = (*sub)->next(2s);
            ASSERT_TRUE(p) << p.error().text;
            // All three values are optional and are dereferenced right below, so an unset one has
            // to stop the test here.
            ASSERT_TRUE(p->unrealized_pnl && p->realized_pnl && p->daily_pnl);
            EXPECT_NEAR(*p->unrealized_pnl, 227.0, 1e-9);  // 100 x (187.52 - 185.25)
            EXPECT_EQ(*p->realized_pnl, 0.0);
            EXPECT_NEAR(*p->daily_pnl, 227.0, 1e-9);
        }
    }
    // Dropping the subscription cancelled it.
    EXPECT_EQ(count_when_settled(sim.server, 93, 1), 1u);

    auto bad = client->subscribe_pnl("DU0000000");
    // Subscribing succeeds even for an unknown account; the gateway's refusal reaches the caller
    // through the first next().
    ASSERT_TRUE(bad);
    auto err = (*bad)->next(2s);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind, Error::Kind::server);
    EXPECT_EQ(err.error().code, 321);
}

TEST(TwsClient, SymbolSearchAndContractDetails) {
    Sim sim;
    auto client = sim.connect();
    ASSERT_TRUE(client);

    auto samples = client->matching_symbols("xy", 2s);
    ASSERT_TRUE(samples) << samples.error().text;
    // The lower-case pattern finds both symbols that start with XY, with XYZ ahead of XYZW.
    ASSERT_EQ(samples->size(), 2u);
    EXPECT_EQ((*samples)[0].contract.symbol, "XYZ");
    EXPECT_EQ((*samples)[0].description, "XYZ CORP");
    EXPECT_EQ((*samples)[1].contract.symbol, "XYZW");

    auto details = client->contract_details(Contract::stock("XYZ"), 2s);
    ASSERT_TRUE(details) << details.error().text;
    ASSERT_EQ(details->size(), 1u);
    EXPECT_EQ((*details)[0].contract.con_id, 1001);
    EXPECT_EQ((*details)[0].long_name, "XYZ CORP");
    EXPECT_FALSE((*details)[0].trading_hours.empty());

    auto none = client->contract_details(Contract::stock("NOPE"), 2s);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, Error::Kind::server);
    EXPECT_EQ(none.error().code, 200);
}

TEST(TwsClient, WaitsAreBoundedAndALostConnectionEndsEverything) {
    auto o = sim_options();
    // The simulator leaves cancels unanswered, so the wait below can only end by its own 200 ms
    // limit.
    o.ignore_cancels = true;
    Sim sim(o);
    auto client = sim.connect();
    ASSERT_TRUE(client);
    auto hung = client->cancel_order_and_wait(42, 200ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, Error::Kind::timeout);

    auto updates = client->subscribe_order_updates();
    auto pnl = client->subscribe_pnl("DU1234567");
    ASSERT_TRUE(pnl);
    sim.server.drop_connections();

    // The P&L stream and the order stream end instead of waiting forever.
    for (;;) {
        // Values that arrived before the connection dropped may still be delivered, so the loop
        // reads on until the error appears.
        auto p = (*pnl)->next(5s);
        if (!p) {
            EXPECT_EQ(p.error().kind, Error::Kind::disconnected);
            break;
        }
    }
    // No order was placed, so nothing is queued ahead of the error and a single read is enough.
    auto u = updates->next(5s);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().kind, Error::Kind::disconnected);
    EXPECT_FALSE(client->is_connected());
    auto after = client->managed_accounts(1s);
    ASSERT_FALSE(after);
    // A request made after the loss reports the lost connection and not a timeout.
    EXPECT_EQ(after.error().kind, Error::Kind::disconnected);
}

}  // namespace

namespace {

// A one-connection gateway that answers the handshake and then replies to the
// first request with the given raw payload.
class ScriptedGateway {
public:
    // The thread starts in the body, when every member is initialised. The acceptor already
    // listens by then, so a client may connect before serve() reaches accept.
    explicit ScriptedGateway(std::string reply) : reply_(std::move(reply)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedGateway() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        thread_.join();  // the client side has closed by now, which ends serve()
    }
    std::uint16_t port() const { return port_; }

private:
    // Runs on its own thread for one connection. Replies depend only on how many frames have
    // arrived, not on their content, and the loop ends when a read or write fails, normally
    // because the client closed.
    void serve() {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec) return;
        char buf[4096];
        auto send = [&](const std::string& payload) { boost::asio::write(s, boost::asio::buffer(make_frame(payload)), ec); };
        std::size_t frames_seen = 0;
        FrameReader frames;
        bool hello = false;
        while (!ec) {
            const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
            if (ec) break;
            std::string_view in(buf, n);
            if (!hello) {
                // These four bytes precede the first length prefix; FrameReader would take them
                // for a length.
                in.remove_prefix(4);  // "API\0"
                hello = true;
            }
            frames.feed(in);
            // One read may hold several frames or only part of one, so frames are counted here and
            // not reads.
            while (auto f = frames.next()) {
                ++frames_seen;
                // The explicit length keeps the embedded NULs: 4 bytes of version and 22 of time
                // make 26. The literal is split because "\02" would be read as one octal escape.
                if (frames_seen == 1) send(std::string("178\0" "20250115 09:30:00 EST\0", 26));  // hello
                if (frames_seen == 2) send(std::string("9\0" "1\0" "1\0", 6));  // startApi -> nextValidId
                if (frames_seen == 3) send(reply_);                               // first request
            }
        }
    }

    boost::asio::io_context io_;
    // Members are initialised in order of declaration: the acceptor needs io_, and port_ reads the
    // port the system chose from the acceptor.
    boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::uint16_t port_ = acceptor_.local_endpoint().port();
    std::string reply_;
    std::thread thread_;
};

TEST(TwsClient, AMalformedAnswerFailsItsRequestAtOnce) {
    // managedAccounts without its account list
    ScriptedGateway gw(std::string("15\0" "1\0", 5));
    // Declared after the gateway and so destroyed before it; the closed connection ends serve(),
    // which the gateway's destructor waits for.
    auto client = Client::connect("127.0.0.1", gw.port(), 7, 5s);
    ASSERT_TRUE(client) << client.error().text;
    const auto started = std::chrono::steady_clock::now();
    auto accounts = (*client)->managed_accounts(5s);
    // The request allows 5 s, so finishing in under 4 s shows that the bad answer itself ended the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    ASSERT_FALSE(accounts);
    EXPECT_EQ(accounts.error().kind, Error::Kind::protocol);
    EXPECT_NE(accounts.error().text.find("managedAccounts"), std::string::npos) << accounts.error().text;
    EXPECT_TRUE((*client)->is_connected());  // one bad message does not end the session
}

}  // namespace
