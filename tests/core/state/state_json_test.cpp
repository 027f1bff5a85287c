// The state's JSON kept piece by piece must always read exactly like a fresh
// write of the whole state, whatever the events did to it.

#include <gtest/gtest.h>

// Records in the small cases name only the members they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cmath>
#include <limits>
#include <random>

#include "../support/stderr_capture.hpp"
#include "state.hpp"

using namespace velmora;
using nlohmann::json;

namespace {

// Values chosen to trip a cache that compares records instead of their text:
// signed zeros, integer-valued doubles, non-finite numbers, escapes, bad UTF-8.
class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    std::optional<double> number() {
        switch (below(10)) {
            case 0: return std::nullopt;
            case 1: return 0.0;
            case 2: return -0.0;
            case 3: return std::numeric_limits<double>::quiet_NaN();
            case 4: return chance(0.5) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
            case 5: return static_cast<double>(below(1000));
            case 6: return 1e21 * (1 + below(3));
            default: return static_cast<double>(below(100000)) / 100.0;
        }
    }
    std::optional<std::int64_t> integer() {
        if (chance(0.2)) return std::nullopt;
        return static_cast<std::int64_t>(below(1u << 20)) - 1000;
    }
    std::optional<std::string> text(std::string_view stem) {
        switch (below(8)) {
            case 0: return std::nullopt;
            case 1: return std::string();
            case 2: return std::string(stem) + "\"q\\\n";
            case 3: return std::string(stem) + "\xC3\xA9\xE2\x80\xA8";
            case 4: return std::string(stem) + "\xFF\xC3";
            default: return std::string(stem) + std::to_string(below(4));
        }
    }
    std::optional<bool> flag() {
        if (chance(0.3)) return std::nullopt;
        return chance(0.5);
    }
    // A kept JSON value whose text depends on integer vs float and zero sign.
    std::optional<json> kept() {
        switch (below(7)) {
            case 0: return std::nullopt;
            case 1: return json(1);
            case 2: return json(1.0);
            case 3: return json(-0.0);
            case 4: return json(0.0);
            case 5: return json{{"price", chance(0.5) ? json(2) : json(2.0)}, {"on", true}};
            default: return json::array({1, -0.0, "x"});
        }
    }

    std::string symbol() { return "S" + std::to_string(below(12)); }

    OrderLeg leg() {
        return OrderLeg{text("I"), text("OPENING"), number(), number(), number(), number(), number(), number()};
    }
    Order order(std::size_t chain) {
        Order o;
        o.account = text("A");
        o.orderId = "id" + std::to_string(chain);
        o.orderCode = "code" + std::to_string(chain);
        o.version = integer();
        o.clientOrderId = text("c");
        o.actionCode = text("NEW");
        o.legCount = integer();
        o.type = text("LIMIT");
        o.instrument = symbol();
        o.status = chance(0.3) ? std::optional<std::string>("REJECTED") : text("WORKING");
        o.finalStatus = flag();
        o.side = text("BUY");
        o.tif = text("DAY");
        if (chance(0.8)) {
            o.legs.emplace();
            for (std::size_t n = below(3); n > 0; --n) o.legs->push_back(leg());
        }
        o.issueTime = text("2026-01-01T00:00:00Z");
        o.orderChainId = std::to_string(chain);
        o.quantity = number();
        o.limitPrice = number();
        o.averagePrice = number();
        o.filledQuantity = number();
        o.remainingQuantity = number();
        o.rejectReason = text("r");
        o.timeInForce = text("GTC");
        o.instruments = kept();  // not written: changing it alone changes no text
        o.createdTime = integer();
        return o;
    }
    // One member of `o` changed; often a change only the text can see.
    void touch(Order& o) {
        switch (below(7)) {
            case 0: o.quantity = o.quantity && *o.quantity == 0 ? -*o.quantity : number(); break;
            case 1: o.status = text("FILLED"); break;
            case 2: o.version = o.version.value_or(0) + 1; break;
            case 3:
                if (o.legs && !o.legs->empty()) {
                    auto& p = (*o.legs)[0].price;
                    p = p && *p == 0 ? -*p : number();
                } else {
                    o.legs = std::vector<OrderLeg>{};
                }
                break;
            case 4: o.instruments = kept(); break;
            case 5: o.filledQuantity = o.quantity; break;
            default: o.rejectReason = text("why"); break;
        }
    }
    Position position(std::size_t n) {
        Position p;
        p.uid = "P" + std::to_string(n);
        p.accountId = text("A");
        if (chance(0.8)) p.positionKey = PositionKey{std::to_string(below(20)), text("pc")};
        p.quantity = number();
        p.cost = number();
        p.costBasis = number();
        p.openCost = number();
        p.marginRate = number();
        p.time = integer();
        p.modifiedTime = integer();
        p.userLogin = text("u");
        p.takeProfit = kept();
        p.stopLoss = kept();
        if (chance(0.5)) p.symbol = symbol();
        return p;
    }
    Instrument instrument() {
        Instrument i;
        i.id = std::to_string(below(20));
        i.symbol = chance(0.1) ? std::nullopt : std::optional<std::string>(symbol());
        i.description = text("desc");
        i.type = text("STOCK");
        i.currency = text("USD");
        i.precision = chance(0.5) ? std::optional<std::int32_t>(2) : std::nullopt;
        i.pipsSize = number();
        i.quantityIncrement = number();
        i.priceIncrement = number();
        i.lotSize = number();
        i.multiplier = number();
        i.open = flag();
        i.tradingHours = text("9-16");
        if (chance(0.5)) i.additionalFields = std::map<std::string, std::string>{{"borrow", "ETB"}, {"k\"", "v\xFF"}};
        return i;
    }
    PriceQuote quote() {
        return PriceQuote{symbol(), number(), number(), number(), integer(), integer()};
    }
    ShortLocateRequest locate() {
        ShortLocateRequest r;
        r.id = "L" + std::to_string(below(6));
        r.symbol = symbol();
        r.requestedQuantity = static_cast<std::int64_t>(below(1000));
        r.destination = "D";
        r.status = static_cast<ShortLocateStatus>(below(6));
        if (chance(0.6)) {
            r.quote = ShortLocateQuote{static_cast<std::int64_t>(below(500)), number().value_or(0.0),
                                       chance(0.5) ? 0.0 : -0.0, "2026-01-01T00:01:00Z"};
        }
        r.createdAt = "2026-01-01T00:00:00Z";
        return r;
    }
    Account account(std::string_view id) {
        return Account{std::string(id), text("code"), flag(), text("CASH"), std::nullopt, text("USD")};
    }
    std::string account_id() {
        static const char* ids[] = {"A1", "A2", "A3", ""};
        return ids[below(4)];
    }

    // The next event, shaped by what the state holds now.
    BrokerEvent event(const AppState& s) {
        switch (below(20)) {
            case 0: {
                std::optional<Account> current;
                if (!chance(0.15)) current = account(account_id());
                return event::Accounts{current, {account("A1"), account("A2"), account("A3")}};
            }
            case 1: return event::AccountSwitched{account_id()};
            case 2:
            case 3: return event::AccountMetrics{account_id(), AccountMetrics{number(), number(), number()}};
            case 4:
            case 5:
            case 6: {
                // The broker re-sends the list: usually the same with one order
                // changed; sometimes shorter, longer, reordered, or one order.
                auto orders = s.orders;
                switch (below(6)) {
                    case 0: orders.push_back(order(100 + below(50))); break;
                    case 1:
                        if (!orders.empty()) orders.erase(orders.begin() + static_cast<long>(below(orders.size())));
                        break;
                    case 2:
                        if (orders.size() > 1) std::swap(orders.front(), orders.back());
                        break;
                    case 3: orders = {order(below(50))}; break;
                    default:
                        if (!orders.empty()) touch(orders[below(orders.size())]);
                        break;
                }
                return event::Orders{chance(0.85) ? s.current_account_id().value_or("") : account_id(),
                                     std::move(orders)};
            }
            case 7:
            case 8: {
                auto positions = s.positions;
                if (positions.empty() || chance(0.2)) positions.push_back(position(below(30)));
                auto& p = positions[below(positions.size())];
                if (chance(0.5))
                    p.quantity = p.quantity && *p.quantity == 0 ? -*p.quantity : number();
                else
                    p.takeProfit = kept();
                if (chance(0.1)) positions.pop_back();
                return event::Positions{chance(0.85) ? s.current_account_id().value_or("") : account_id(),
                                        std::move(positions)};
            }
            case 9: {
                std::vector<Instrument> list;
                for (std::size_t n = 1 + below(3); n > 0; --n) list.push_back(instrument());
                return event::Instruments{std::move(list)};
            }
            case 10:
            case 11:
            case 12:
            case 13: return event::PriceUpdate{quote()};
            case 14: return event::ShortLocateUpdate{locate()};
            case 15: {
                std::string code;
                if (!s.orders.empty() && chance(0.7)) code = s.orders[below(s.orders.size())].orderCode.value_or("");
                return event::OrderRejection{code, chance(0.5) ? symbol() : "", text("reason").value_or("")};
            }
            case 16: return event::ShortLocateDestinations{{"D1", "D2"}};
            case 17: return event::UserSettings{{{"k", "v"}}};
            case 18: return event::Heartbeat{};
            default: return event::DefaultRoutes{};
        }
    }

private:
    std::mt19937_64 rng_;
};

// The text of a top-level member of a state's JSON, up to the next member
// (`next`, or the end). Strings in it escape their quotes, so the first
// `,"name":` is the member itself; records have no member of these names.
std::string member_text(const std::string& state, const std::string& name, const std::string& next) {
    const auto from = state.find(",\"" + name + "\":");
    const auto to = next.empty() ? state.size() - 1 : state.find(",\"" + next + "\":", from);
    return state.substr(from, to - from);
}

AppState starting_state(Gen& g) {
    AppState s;
    s.apply(event::Accounts{g.account("A1"), {g.account("A1"), g.account("A2"), g.account("A3")}});
    std::vector<Instrument> instruments;
    for (int i = 0; i < 15; ++i) instruments.push_back(g.instrument());
    s.apply(event::Instruments{std::move(instruments)});
    std::vector<Order> orders;
    for (std::size_t i = 0; i < 30; ++i) orders.push_back(g.order(i));
    s.apply(event::Orders{"A1", std::move(orders)});
    std::vector<Position> positions;
    for (std::size_t i = 0; i < 8; ++i) positions.push_back(g.position(i));
    s.apply(event::Positions{"A1", std::move(positions)});
    for (int i = 0; i < 12; ++i) s.apply(event::PriceUpdate{g.quote()});
    s.connected = true;
    s.status = "Connected";
    return s;
}

TEST(StateJson, LongRandomEventStreamReadsLikeAFreshWrite) {
    std::size_t checked = 0, superseding = 0;
    for (std::uint64_t seed : {1u, 2u, 20261215u}) {
        Gen g(seed);
        AppState s;
        std::optional<StateJson> previous;
        std::string previous_text;
        // Every "[state]" line of debug output is left out of the test log.
        (void)velmora::test::capture_stderr([&] {
            s = starting_state(g);
            for (int step = 0; step < 1500; ++step) {
                const bool changed = s.apply(g.event(s));
                // The pump writes the state only after a change; skipped writes
                // must leave nothing stale for the next one.
                if (!changed && g.chance(0.7)) continue;
                StateJson now = s.json();
                const std::string text = now.text();
                ASSERT_EQ(text, to_json_string(s)) << "seed " << seed << " step " << step;
                ++checked;
                if (previous) {
                    // An earlier state's pieces never change after it was taken.
                    ASSERT_EQ(previous->text(), previous_text) << "seed " << seed << " step " << step;
                    if (now.carries_history_of(*previous)) {
                        ++superseding;
                        ASSERT_EQ(member_text(previous_text, "orders", "instruments"),
                                  member_text(text, "orders", "instruments"))
                            << "seed " << seed << " step " << step;
                        ASSERT_EQ(member_text(previous_text, "short_locate_requests", ""),
                                  member_text(text, "short_locate_requests", ""))
                            << "seed " << seed << " step " << step;
                    }
                }
                previous = std::move(now);
                previous_text = text;
            }
        });
        if (HasFatalFailure()) return;
        // A copy starts without pieces and writes the same text.
        AppState copy = s;
        EXPECT_EQ(copy.json().text(), to_json_string(s));
    }
    // The stream must have exercised both paths of the page's coalescing rule.
    EXPECT_GT(checked, 2500u);
    EXPECT_GT(superseding, 300u);
    EXPECT_LT(superseding, checked);
}

TEST(StateJson, MembersChangedDirectlyAreWrittenAfterJsonChanged) {
    AppState s;
    s.apply(event::Orders{"", {Order{.orderChainId = "1", .quantity = 0.0}}});
    ASSERT_EQ(s.json().text(), to_json_string(s));
    s.orders[0].quantity = 5.0;
    s.json_changed();
    EXPECT_EQ(s.json().text(), to_json_string(s));
    // A list that grew or shrank behind the cache's back is noticed by itself.
    s.orders.push_back(Order{.orderChainId = "2"});
    s.instruments.push_back(Instrument{.symbol = "X"});
    s.prices["X"] = PriceQuote{.symbol = "X", .bid = 1.5};
    EXPECT_EQ(s.json().text(), to_json_string(s));
}

TEST(StateJson, ANewOrderReportIsNeverSupersededByAStateWithoutIt) {
    AppState s;
    s.apply(event::Orders{"", {Order{.status = "WORKING", .orderChainId = "1"}}});
    const StateJson working = s.json();
    s.apply(event::PriceUpdate{PriceQuote{.symbol = "X", .bid = 1.0}});
    const StateJson quoted = s.json();
    EXPECT_TRUE(quoted.carries_history_of(working));  // only a latest value changed

    // A one-order report replaces the list: the earlier state held the only
    // copy of order 1's report, so it must reach the page.
    s.apply(event::Orders{"", {Order{.status = "WORKING", .orderChainId = "2"}}});
    EXPECT_FALSE(s.json().carries_history_of(quoted));
    // The same list sent again keeps its piece.
    const StateJson two = s.json();
    s.apply(event::Orders{"", {Order{.status = "WORKING", .orderChainId = "2"}}});
    EXPECT_TRUE(s.json().carries_history_of(two));
    // A changed locate is history too.
    s.apply(event::ShortLocateUpdate{ShortLocateRequest{.id = "L1", .symbol = "X"}});
    EXPECT_FALSE(s.json().carries_history_of(two));
}

}  // namespace
