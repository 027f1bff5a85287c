// The DXtrade front of velmora-sim against velmora's real DXtrade connector:
// connect, stream, trade, locate and switch accounts as the application does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../../../support/tls_server.hpp"
#include "dxtrade/connect.hpp"
#include "dxtrade/handle.hpp"
#include "sim/dxtrade_server.hpp"
#include "sim/market.hpp"
#include "state.hpp"

namespace velmora {
namespace {

using sim::AccountSpec;
using sim::DxTradeOptions;
using sim::DxTradeServer;
using sim::Market;
using sim::MarketOptions;
using sim::reject_text;
using sim::RejectReason;

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// These ids must match the accounts that the sim market opens with by default, and in this order:
// the login test expects the first to be current and the second to sit at index 1.
const std::string kPaper1 = "DU1234567";
const std::string kPaper2 = "DU7654321";

// The credentials callback captures both strings by copy, so the returned options stay valid after
// the arguments are gone. Each wait gets an explicit bound, so a step that hangs fails its test
// within seconds instead of blocking the run.
dxtrade::ConnectOptions connect_options(std::string user = "demo", std::string password = "demo") {
    dxtrade::ConnectOptions o;
    o.credentials = [user, password] { return Result<Credentials>(Credentials{user, password}); };
    o.timings.drain_for_accounts = 10s;  // upper bound; the accounts arrive at once
    o.timings.drain_after_accounts = 300ms;
    o.timings.read_timeout = 2s;
    o.timings.switch_pause = 100ms;
    o.timings.switch_drain = 300ms;
    o.timings.switch_read_timeout = 100ms;
    o.timings.route_pause = 50ms;
    o.timings.stream_read_timeout = 500ms;
    o.timings.open_timeout = 10s;
    o.timings.write_timeout = 10s;
    o.timings.close_wait = 500ms;
    o.http_limits.total = 20s;
    o.http_limits.connect = 10s;
    return o;
}

// Only the stop price is set. The rest of the change stays at its defaults, and the stop test
// expects the replacement order to keep the old quantity.
OrderChange change_stop(double p) {
    OrderChange c;
    c.stop_price = p;
    return c;
}

// A market and the platform in front of it on 127.0.0.1:0.
struct Platform {
    // Starting the server here means the port is known before a test asks for a config. A
    // constructor cannot use ASSERT_*, because that macro returns from the function, so a failed
    // start is recorded and construction still completes.
    explicit Platform(MarketOptions m = default_market())
        : market(std::move(m)), server(market, options()) {
        auto port = server.start();
        EXPECT_TRUE(port) << (port ? "" : port.error());
    }
    // Static, so that a test can take a copy, change it and pass it to the constructor, as the
    // stop and account switch tests do.
    static MarketOptions default_market() {
        MarketOptions m;
        m.seed = 7;
        m.quote_rate = 40;
        return m;
    }
    static DxTradeOptions options() {
        DxTradeOptions o;
        o.log = false;
        return o;
    }
    // Call this only once the server has started, because the base URL carries the port it was
    // given. Without an account the session stays on whichever one the platform opens, and live
    // accounts are refused unless the caller asks for them.
    Config config(std::optional<std::string> account = std::nullopt,
                  bool allow_live = false) const {
        Config c;
        c.broker.base_url = server.base_url();
        c.account.id = std::move(account);
        c.account.allow_live = allow_live;
        return c;
    }
    // Returns the first match in the market's list, or an empty string when no instrument is hard
    // to borrow, so a caller that depends on one should check for that.
    std::string hard_to_borrow() const {
        for (const auto& i : market.instruments())
            if (i.hard_to_borrow) return i.symbol;
        return {};
    }

    // The order of these two members matters. The server is constructed from the market, so the
    // market must be declared first, and reverse destruction then takes the server down while the
    // market still exists.
    Market market;
    DxTradeServer server;
};

// Connects with the connector's stderr output swallowed. GoogleTest allows one stderr capture at a
// time, so this must not be called while a test holds its own capture.
Result<BrokerSession> quiet_connect(const Config& c,
                                    const dxtrade::ConnectOptions& o = connect_options()) {
    testing::internal::CaptureStderr();
    auto s = dxtrade::connect_with(c, o);
    testing::internal::GetCapturedStderr();
    return s;
}

// A connected session with its stream folded into a state, as the shell's pump does.
struct Live {
    // The handle is shared with the session while the initial state is moved out of it, so the
    // session is used up here. If the stream fails to start, rx stays empty and any wait whose
    // condition does not already hold returns false at once.
    explicit Live(BrokerSession s) : handle(s.handle), state(std::move(s.initial_state)) {
        auto r = s.streamer->start();
        EXPECT_TRUE(r);
        if (r) rx.emplace(std::move(*r));
    }

    // Folds events until `done` holds for the state and the events seen, or the bound passes.
    bool wait(const std::function<bool()>& done, std::chrono::seconds bound = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        // The condition is tested before anything is read, so one that already holds returns
        // without consuming an event. Events stay queued for the next wait once it becomes true.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || !rx) return false;
            BrokerEvent e;
            // The short receive timeout brings the loop back to the deadline check even on a
            // silent stream, so a wait can overrun its bound by about 200 ms.
            const auto st = rx->recv_for(200ms, e);
            // No more events can come after a close, so the condition gets one last look, and that
            // decides the result.
            if (st == RecvStatus::Closed) return done();
            if (st != RecvStatus::Value) continue;
            // The copies have to be taken before apply, which is handed the event by move. They
            // keep what the tests need to see as single events, such as each status a locate
            // passes through.
            if (auto* r = std::get_if<event::OrderRejection>(&e)) rejections.push_back(*r);
            if (auto* l = std::get_if<event::ShortLocateUpdate>(&e)) locates.push_back(l->request);
            if (auto* d = std::get_if<event::DepthUpdate>(&e)) books.push_back(*d);
            if (auto* t = std::get_if<event::Trade>(&e)) prints.push_back(*t);
            state.apply(std::move(e));
        }
        return true;
    }

    // The pointer leads into state.orders, which the next wait may change, so look the order up
    // again after each wait instead of keeping the pointer.
    const Order* order(const std::string& chain) const {
        for (const auto& o : state.orders)
            if (o.orderChainId == chain) return &o;
        return nullptr;
    }
    // No row gives nullopt, which compares unequal to any number. A test for == 10.0 is therefore
    // simply false until the position arrives.
    std::optional<double> position(const std::string& symbol) const {
        for (const auto& p : state.positions)
            if (p.symbol == symbol) return p.quantity;
        return std::nullopt;
    }
    // The chain id in a place-order answer.
    static std::string chain_of(const std::string& answer) {
        // The answer carries the id as a number while orders in the state hold it as text, so
        // {"orderChainId": 42} becomes "42". An answer that is not JSON or lacks the field throws,
        // which fails the test.
        const auto j = nlohmann::json::parse(answer);
        return std::to_string(j.at("orderChainId").get<std::int64_t>());
    }

    std::shared_ptr<BrokerHandle> handle;
    AppState state;
    std::optional<EventReceiver> rx;
    // These four lists grow in order of arrival and are not cleared between waits, so a search
    // through them covers everything folded since the session began.
    std::vector<event::OrderRejection> rejections;
    std::vector<ShortLocateRequest> locates;
    std::vector<event::DepthUpdate> books;
    std::vector<event::Trade> prints;
};

TEST(DxTradeFront, LogsInWithTheDemoCredentialsAndStreamsMovingQuotes) {
    Platform p;
    auto session = quiet_connect(p.config());
    ASSERT_TRUE(session) << session.error().to_string();

    // This refers into the session, so the checks on it must come before the session is moved into
    // Live.
    const AppState& first = session->initial_state;
    EXPECT_EQ(first.current_account_id(), kPaper1);
    ASSERT_EQ(first.accounts.size(), 2u);
    EXPECT_EQ(first.accounts[1].id, kPaper2);
    EXPECT_EQ(first.accounts[0].paperMoney, true);
    EXPECT_TRUE(first.metrics.has_value());
    EXPECT_FALSE(first.short_locate_destinations.empty());
    // The tracking id, CSRF token and default route belong to the concrete DXtrade handle, not the
    // general broker interface, hence the cast. The session still owns the object.
    auto* h = dynamic_cast<dxtrade::DxTradeHandle*>(session->handle.get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->tracking_id().size(), 36u);
    EXPECT_FALSE(h->csrf_token().empty());
    EXPECT_EQ(h->default_stock_route(), "SMART");

    Live live(std::move(*session));
    ASSERT_TRUE(live.handle->subscribe_quotes({"XYZ"}));
    // The contains check comes first because operator[] would insert an empty quote for a symbol
    // that has not arrived yet.
    ASSERT_TRUE(live.wait(
        [&] { return live.state.prices.contains("XYZ") && live.state.prices["XYZ"].bid; }));
    // A copy is needed here: a reference would follow the state and the comparison below would
    // never see a difference.
    const PriceQuote first_quote = live.state.prices["XYZ"];
    EXPECT_LT(*first_quote.bid, *first_quote.ask);
    ASSERT_TRUE(live.wait([&] {
        const auto& q = live.state.prices["XYZ"];
        return q.bid != first_quote.bid || q.ask != first_quote.ask;
    })) << "the quote never moved";

    // Books (the ORDER model only becomes events) and time and sales, snapshot then live.
    auto* dx = dynamic_cast<dxtrade::DxTradeHandle*>(live.handle.get());
    ASSERT_TRUE(dx->subscribe_depth({"XYZ"}, {}));
    ASSERT_TRUE(dx->subscribe_timeandsale({"XYZ"}, {}));
    // Asking for two of each proves that both feeds go on after their first delivery.
    ASSERT_TRUE(live.wait([&] { return live.books.size() >= 2 && live.prints.size() >= 2; }))
        << live.books.size() << " books, " << live.prints.size() << " prints";
    EXPECT_EQ(live.books[0].symbol, "XYZ");
    EXPECT_EQ(live.books[0].bids.size(), 10u);
    EXPECT_EQ(live.books[0].asks.size(), 10u);
    EXPECT_LT(live.books[0].bids[0].price, live.books[0].asks[0].price);
    EXPECT_EQ(live.prints.back().symbol, "XYZ");
    EXPECT_GT(live.prints.back().size, 0);

    // Symbol search and instrument info answer from the market's list.
    auto hits = live.handle->search_symbol("XY");
    ASSERT_TRUE(hits);
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ((*hits)[0].symbol, "XYZ");
    auto info = live.handle->get_instrument_info(p.hard_to_borrow());
    ASSERT_TRUE(info);
    // The additional fields hold text, so the flag is compared with the string "false" and not
    // with a boolean.
    EXPECT_EQ(info->additionalFields->at("VELOCITY_EASY_TO_BORROW"), "false");
    auto unknown = live.handle->get_instrument_info("NOPE");
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().to_string(), HasSubstr("get_instrument_info HTTP 404"));
}

TEST(DxTradeFront, WrongPasswordIsRefusedWithThePlatformsAnswer) {
    Platform p;
    auto session = quiet_connect(p.config(), connect_options("demo", "wrong"));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), Error::Kind::Login);
    // The error keeps the platform's JSON answer with its spacing, and these fragments include the
    // space after each colon. A change in how the answer is formatted would break them.
    EXPECT_THAT(session.error().to_string(), HasSubstr("login failed: Login failed: {"));
    EXPECT_THAT(session.error().to_string(),
                HasSubstr("\"errorMessage\": \"Invalid username or password\""));
    EXPECT_THAT(session.error().to_string(), HasSubstr("\"successful\": false"));
    // With no channel opened, the connector is shown to have stopped at the login.
    EXPECT_EQ(p.server.channel_count(), 0u);
}

TEST(DxTradeFront, MarketOrderFillsIntoAPositionAndARestingLimitIsCancelled) {
    Platform p;
    auto session = quiet_connect(p.config());
    ASSERT_TRUE(session) << session.error().to_string();
    Live live(std::move(*session));

    // After the quantity come the limit price, the stop price and the time in force. A market
    // order leaves both prices empty; the limit order below fills the first and the stop orders in
    // the next test fill the second.
    auto placed = live.handle->place_order("XYZ", "BUY", "MARKET", 10, std::nullopt, std::nullopt,
                                           "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(placed) << placed.error().to_string();
    const std::string market_chain = Live::chain_of(*placed);
    // The fill and the position are awaited together, because seeing one in the state does not
    // mean the other has been folded in yet.
    ASSERT_TRUE(live.wait([&] {
        auto* o = live.order(market_chain);
        return o && o->status == "FILLED" && live.position("XYZ") == 10.0;
    })) << "no FILLED order and position";
    const Order* filled = live.order(market_chain);
    EXPECT_EQ(filled->side, "BUY");
    EXPECT_EQ(filled->filledQuantity, 10.0);
    EXPECT_TRUE(filled->averagePrice.has_value());
    EXPECT_EQ(filled->account, kPaper1);

    // Half the bid is far enough away for the order to rest while quotes move, and rounding down
    // gives a whole price: a bid of 185.00 would give 92.
    const double far_below = std::floor(p.market.quote("XYZ")->bid * 0.5);
    placed = live.handle->place_order("XYZ", "BUY", "LIMIT", 5, far_below, std::nullopt, "DAY",
                                      std::nullopt, std::nullopt);
    ASSERT_TRUE(placed) << placed.error().to_string();
    const std::string limit_chain = Live::chain_of(*placed);
    ASSERT_TRUE(live.wait(
        [&] { return live.order(limit_chain) && live.order(limit_chain)->status == "WORKING"; }));
    EXPECT_EQ(live.order(limit_chain)->limitPrice, far_below);

    auto cancelled = live.handle->cancel_order(kPaper1, limit_chain);
    ASSERT_TRUE(cancelled) << cancelled.error().to_string();
    // A cancelled order stays in the state with its last status, so it can still be looked up here
    // and below.
    ASSERT_TRUE(live.wait([&] { return live.order(limit_chain)->status == "CANCELED"; }));
    EXPECT_EQ(live.order(limit_chain)->finalStatus, true);

    // A second cancel of the same order is refused by the platform.
    auto again = live.handle->cancel_order(kPaper1, limit_chain);
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().to_string(), HasSubstr("Cancel rejected: HTTP 400"));

    // Closing the position sells it flat.
    auto closed = live.handle->close_position(
        live.state.positions.at(0).positionKey->positionCode.value_or(""), "XYZ");
    ASSERT_TRUE(closed) << closed.error().to_string();
    // A closed position disappears from the state instead of remaining as a row with quantity
    // zero.
    ASSERT_TRUE(live.wait([&] { return !live.position("XYZ").has_value(); }));
}

// The platform changes no working order: moving a stop cancels it and places
// a new one. The new stop fires when the bid falls to it; an off-grid stop is
// refused by the market.
TEST(DxTradeFront, AProtectiveStopIsReplacedWhenMovedAndFiresWhenTheBidFallsToIt) {
    MarketOptions m = Platform::default_market();
    // Generated quotes are turned off so that the price moves only through set_price, which the
    // exact comparisons below depend on.
    m.quote_rate = 0;
    Platform p(m);
    auto session = quiet_connect(p.config());
    ASSERT_TRUE(session) << session.error().to_string();
    Live live(std::move(*session));
    ASSERT_TRUE(p.market.set_price("XYZ", 185.00));
    // The bid ends up one spread below the price given to set_price. To put the bid at 181.90, the
    // test therefore passes 181.90 plus this spread.
    const double spread = p.market.quote("XYZ")->ask - p.market.quote("XYZ")->bid;

    auto bought = live.handle->place_order("XYZ", "BUY", "MARKET", 100, std::nullopt, std::nullopt, "DAY",
                                           std::nullopt, std::nullopt);
    ASSERT_TRUE(bought) << bought.error().to_string();
    ASSERT_TRUE(live.wait([&] { return live.position("XYZ") == 100.0; }));

    // The platform accepts the request and returns a chain id even though 180.005 is off the tick
    // grid. The refusal comes later, as a REJECTED status on the stream, so a successful
    // place_order does not mean a working order.
    auto off = live.handle->place_order("XYZ", "SELL", "STOP_MARKET", 100, std::nullopt, 180.005, "GTC",
                                        "CLOSING", std::nullopt);
    ASSERT_TRUE(off) << off.error().to_string();
    const std::string off_chain = Live::chain_of(*off);
    ASSERT_TRUE(live.wait([&] { return live.order(off_chain) && live.order(off_chain)->status == "REJECTED"; }));
    EXPECT_EQ(live.order(off_chain)->rejectReason, reject_text(RejectReason::StopPriceOffTick));

    auto placed = live.handle->place_order("XYZ", "SELL", "STOP_MARKET", 100, std::nullopt, 180.00, "GTC",
                                           "CLOSING", std::nullopt);
    ASSERT_TRUE(placed) << placed.error().to_string();
    const std::string first = Live::chain_of(*placed);
    ASSERT_TRUE(live.wait([&] { return live.order(first) && live.order(first)->status == "WORKING"; }));
    EXPECT_EQ(live.order(first)->type, "STOP_MARKET");
    EXPECT_EQ(live.order(first)->stopPrice, 180.00);

    // The whole current order is passed along with the change, since the replacement is a new
    // order built from both and gets its own chain id.
    auto moved = live.handle->modify_order(*live.order(first), change_stop(182.00));
    ASSERT_TRUE(moved) << moved.error().to_string();
    const std::string prefix = "Replaced: new order ";
    ASSERT_EQ(moved->substr(0, prefix.size()), prefix);
    // What follows the prefix is an ordinary place-order answer. For example, "Replaced: new order
    // {"orderChainId": 43}" gives "43" once the prefix is cut off.
    const std::string second = Live::chain_of(moved->substr(prefix.size()));
    ASSERT_TRUE(live.wait([&] { return live.order(second) && live.order(second)->status == "WORKING"; }));
    // Chain ids are also the market's own order ids, so the text converts straight into a lookup
    // on the market side.
    EXPECT_EQ(p.market.order(std::stoll(first))->state, sim::OrderState::Cancelled);
    EXPECT_EQ(live.order(second)->stopPrice, 182.00);
    // Quantities in the state are signed: the sale was placed as 100 with side SELL and is
    // reported as -100.
    EXPECT_EQ(live.order(second)->quantity, -100.0);

    ASSERT_TRUE(p.market.set_price("XYZ", 182.01 + spread));  // bid a cent above the stop
    EXPECT_EQ(p.market.order(std::stoll(second))->filled, 0);
    ASSERT_TRUE(p.market.set_price("XYZ", 181.90 + spread));  // the bid falls through it
    ASSERT_TRUE(live.wait([&] { return live.order(second) && live.order(second)->status == "FILLED"; }));
    // A triggered stop sells at the bid, so the average price is 181.90 and not the stop price of
    // 182.00.
    EXPECT_EQ(live.order(second)->averagePrice, 181.90);
    // Starting from -1 tells a missing row from a flat one: the market must still list XYZ, with
    // quantity zero, for the check to pass.
    double held = -1;
    for (const auto& pos : p.market.positions(kPaper1))
        if (pos.symbol == "XYZ") held = pos.quantity;
    EXPECT_EQ(held, 0.0);
}

TEST(DxTradeFront, HardToBorrowShortNeedsAnAcceptedLocate) {
    Platform p;
    const std::string htb = p.hard_to_borrow();
    ASSERT_FALSE(htb.empty());
    auto session = quiet_connect(p.config());
    ASSERT_TRUE(session) << session.error().to_string();
    Live live(std::move(*session));

    testing::internal::CaptureStderr();  // the connector's ORDER REJECTED line
    // Nothing is held in this symbol, so selling 100 would open a short position. As with the
    // off-grid stop, the request itself succeeds and the refusal arrives on the stream.
    auto placed = live.handle->place_order(htb, "SELL", "MARKET", 100, std::nullopt, std::nullopt,
                                           "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(placed) << placed.error().to_string();
    const std::string chain = Live::chain_of(*placed);
    // The result is stored first so that the capture ends before an assertion can leave the test.
    const bool rejected = live.wait([&] { return !live.rejections.empty(); });
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rejected);
    EXPECT_EQ(live.rejections[0].symbol, htb);
    EXPECT_EQ(live.rejections[0].reason, reject_text(RejectReason::NoLocate));
    ASSERT_NE(live.order(chain), nullptr);
    EXPECT_EQ(live.order(chain)->status, "REJECTED");
    // The same reason must appear both in the rejection event and on the order row, which the
    // connector reports separately.
    EXPECT_EQ(live.order(chain)->rejectReason, reject_text(RejectReason::NoLocate));

    // An easy-to-borrow symbol is refused by the locate desk at once.
    testing::internal::CaptureStderr();
    auto refused = live.handle->request_short_locate("XYZ", 100, "");
    testing::internal::GetCapturedStderr();
    // This refusal is the return value of the call itself. For a hard-to-borrow symbol the call
    // only issues the request, and the offer follows as an event.
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(),
                HasSubstr("REJECTED: Short locate for XYZ rejected by broker ("));

    testing::internal::CaptureStderr();
    auto issued = live.handle->request_short_locate(htb, 100, "");
    ASSERT_TRUE(issued) << issued.error().to_string();
    std::string id;
    // The condition also records the id of the quoted locate, so an empty id means that no offer
    // has come yet.
    const bool quoted = live.wait([&] {
        for (const auto& l : live.locates)
            if (l.symbol == htb && l.status == ShortLocateStatus::Quoted) id = l.id;
        return !id.empty();
    });
    ASSERT_TRUE(quoted);
    // The list holds one entry per update, so both the id and the status are needed to find the
    // offer. It is copied out because later waits append to the list and could invalidate a
    // reference into it.
    const auto offer = *std::find_if(live.locates.begin(), live.locates.end(), [&](auto& l) {
        return l.id == id && l.status == ShortLocateStatus::Quoted;
    });
    ASSERT_TRUE(offer.quote.has_value());
    EXPECT_GT(offer.quote->availableQuantity, 0);
    EXPECT_FALSE(offer.quote->expiresAt.empty());
    auto accepted = live.handle->accept_short_locate(id);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(accepted) << accepted.error().to_string();
    ASSERT_TRUE(live.wait([&] {
        return std::any_of(live.locates.begin(), live.locates.end(), [&](auto& l) {
            return l.id == id && l.status == ShortLocateStatus::Accepted;
        });
    }));

    // With the shares located the short sale goes through.
    const auto located = static_cast<double>(offer.quote->availableQuantity);
    // The sale must not exceed the shares located: an offer of 60 would limit it to 60, while one
    // of 500 leaves it at 100.
    placed = live.handle->place_order(htb, "SELL", "MARKET", std::min(100.0, located), std::nullopt,
                                      std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(placed) << placed.error().to_string();
    const std::string short_chain = Live::chain_of(*placed);
    // A missing position counts as zero here, so only a real negative quantity satisfies the wait.
    ASSERT_TRUE(live.wait([&] {
        return live.order(short_chain) && live.order(short_chain)->status == "FILLED" &&
               live.position(htb).value_or(0) < 0;
    }));
}

TEST(DxTradeFront, AccountSwitchAndLiveAccountGuard) {
    MarketOptions m = Platform::default_market();
    // The live account goes in front because the platform opens on the first one. The false is its
    // paper flag, which comes back as paperMoney=Some(false) in the refusal below.
    m.accounts.insert(m.accounts.begin(), AccountSpec{"U1234567", false, 100000});
    Platform p(m);

    // The platform opens on its first account, a live one: refused unless allowed.
    auto refused = quiet_connect(p.config());
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().to_string(),
        "live account guard: account U1234567 is not a paper account (paperMoney=Some(false)). "
        "Set allow_live = true to trade on live accounts.");
    auto allowed = quiet_connect(p.config(std::nullopt, true));
    ASSERT_TRUE(allowed) << allowed.error().to_string();
    EXPECT_EQ(allowed->initial_state.current_account_id(), "U1234567");

    // A configured paper account: the connector switches and reopens the channel.
    auto session = quiet_connect(p.config(kPaper2));
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->initial_state.current_account_id(), kPaper2);
    Live live(std::move(*session));

    // A switch on the running session arrives on the stream.
    testing::internal::CaptureStderr();
    auto sw = live.handle->switch_account(kPaper1);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sw) << sw.error().to_string();
    // A successful return from switch_account is not the end of the switch: the state changes only
    // when the events are folded in, so the test waits for the new account id with metrics
    // present.
    ASSERT_TRUE(live.wait(
        [&] { return live.state.current_account_id() == kPaper1 && live.state.metrics; }));

    // An account of no one's is refused by the platform: the switch fails
    // with the platform's text, and the connector carries on.
    testing::internal::CaptureStderr();
    auto bogus = live.handle->switch_account("NOPE");
    // The captured text is kept this time, because the connector's own log line is part of what is
    // checked.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(bogus);
    EXPECT_THAT(bogus.error().to_string(), HasSubstr("HTTP 403 from "));
    EXPECT_THAT(bogus.error().to_string(), HasSubstr("No such account: NOPE"));
    EXPECT_THAT(err, HasSubstr("[auth] switch_account got 403 for account NOPE"));
}

TEST(DxTradeFront, RequestsWithoutTheSessionsTokenAreRefused) {
    Platform p;
    auto session = quiet_connect(p.config());
    ASSERT_TRUE(session) << session.error().to_string();
    auto* h = dynamic_cast<dxtrade::DxTradeHandle*>(session->handle.get());
    ASSERT_NE(h, nullptr);

    // Same cookies, wrong CSRF token: refused before anything is done.
    dxtrade::DxTradeHandle forged({h->base_url(), "not-the-token", h->tracking_id(), std::nullopt,
                                   nullptr, h->jar(), h->current_account_slot(), false});
    // This handle shares the real session's cookie jar and account slot, so the wrong token is
    // what gets the order refused.
    auto r = forged.place_order("XYZ", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY",
                                std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), HasSubstr("Order rejected: HTTP 403"));
    // The market is asked directly, to show that the refused order left no trace there.
    EXPECT_TRUE(p.market.orders(kPaper1).empty());

    // No session cookie at all: not logged in.
    dxtrade::DxTradeHandle stranger({h->base_url(), h->csrf_token(), h->tracking_id(), std::nullopt,
                                     nullptr, nullptr, h->current_account_slot(), false});
    auto s = stranger.search_symbol("XYZ");
    // The token is valid here but there is no cookie jar. The answer is 401 where the wrong token
    // gave 403, which keeps the two checks apart.
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().to_string(), HasSubstr("search_symbol HTTP 401"));
}

TEST(DxTradeFront, OverHttpsAndWssWithAPrivateCa) {
    test::TestPki pki;
    const auto files = pki.issue({"localhost", "127.0.0.1"});
    // The market and server are built by hand because Platform always uses its own options, which
    // have no TLS files. The market again comes first so that it outlives the server.
    Market market(Platform::default_market());
    DxTradeOptions o = Platform::options();
    o.tls_cert = files.cert;
    o.tls_key = files.key;
    DxTradeServer server(market, o);
    auto port = server.start();
    ASSERT_TRUE(port) << port.error();
    EXPECT_EQ(server.base_url(), "https://127.0.0.1:" + std::to_string(*port));

    Config c;
    c.broker.base_url = "https://localhost:" + std::to_string(*port);
    c.broker.tls_ca_file = pki.ca_file();
    c.account.id = kPaper2;  // a switch, so a second channel

    // Without the CA the platform's certificate is refused before any login.
    Config untrusted = c;
    // Only the CA differs from the configuration that connects below, so the refusal can be put
    // down to trust in the certificate.
    untrusted.broker.tls_ca_file.reset();
    auto refused = quiet_connect(untrusted);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(), HasSubstr("TLS: the certificate of localhost is not trusted"));

    auto session = quiet_connect(c);
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->initial_state.current_account_id(), kPaper2);
    Live live(std::move(*session));
    testing::internal::CaptureStderr();
    auto placed = live.handle->place_order("XYZ", "BUY", "MARKET", 10, std::nullopt, std::nullopt, "DAY",
                                           std::nullopt, std::nullopt);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(placed) << placed.error().to_string();
    const std::string chain = Live::chain_of(*placed);
    ASSERT_TRUE(live.wait([&] {
        auto* ord = live.order(chain);
        return ord && ord->status == "FILLED" && live.position("XYZ") == 10.0;
    })) << "no fill over wss";
    EXPECT_EQ(live.order(chain)->account, kPaper2);

    // The stream ends with the platform; nothing of it (TLS state included) may outlive the test.
    testing::internal::CaptureStderr();
    live.handle->disconnect();
    server.stop();
    bool closed = false;
    const auto end_by = std::chrono::steady_clock::now() + 10s;
    // Events still queued are read and dropped until the receiver reports Closed. A value or a
    // timeout just goes round again, and the ten-second limit turns a stream that never ends into
    // a failed check instead of a hang.
    while (!closed && std::chrono::steady_clock::now() < end_by) {
        BrokerEvent e;
        closed = live.rx->recv_for(100ms, e) == RecvStatus::Closed;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace velmora
