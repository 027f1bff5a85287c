/*
 * Simulates the web trading platform on top of a Market: requests change sessions or place orders,
 * and market events become JSON envelopes pushed to the browsers' channels. One I/O thread owns
 * the session state; market events are posted to it, and calls from other threads go through
 * run_on_io. A client takes a session cookie and a CSRF token from the start page, logs in, and
 * then opens the push channel. Subscribe requests are answered with an empty object, and their
 * data arrives over that channel.
 */
#include "sim/dxtrade_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "sim/dxtrade_net.hpp"
#include "sim/dxtrade_wire.hpp"

namespace velmora::sim {

namespace asio = boost::asio;
using dxtrade::HttpRequest;
using dxtrade::HttpResponse;
using dxtrade::Json;
using dxtrade::PushChannel;

namespace {

constexpr const char* kSessionCookie = "JSESSIONID";

// Wall-clock time in milliseconds since the epoch, used to stamp rejection messages.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Upper-cases byte by byte. The cast is needed because toupper is undefined for a negative char.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Reads a whole decimal number or nothing: "12x", an empty text and a value too large for 64 bits
// all give nullopt. The plus sign is removed first because from_chars does not accept one, so "+5"
// gives 5.
std::optional<std::int64_t> parse_int(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

HttpResponse error(int status, std::string_view code, std::string_view description) {
    return HttpResponse::json(status, dxtrade::error_body(code, description));
}

HttpResponse ok_json(const Json& j) { return HttpResponse::json(200, j.dump()); }

// A short-locate error answer: the locate desk's answers carry `message`.
HttpResponse sls_error(int status, std::string_view message) {
    Json j;
    j["status"] = "ERROR";
    j["message"] = message;
    return HttpResponse::json(status, j.dump());
}

// Returns an empty string when j is not an object, when the member is absent and when it is not a
// string. Callers therefore treat a wrong type just like a missing member, and may pass a value
// that failed to parse.
std::string string_member(const nlohmann::json& j, const char* name) {
    if (!j.is_object()) return {};
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// The part of an order request the platform reads.
struct OrderForm {
    OrderRequest request;
    std::string position_effect = "OPENING";
    std::string request_id;
};

// Checks the body field by field and returns the text of the first problem, which place_order
// sends back as a 400. Only syntax is checked here; whether the account and the symbol exist is
// left to place_order.
std::expected<OrderForm, std::string> read_order_form(const std::string& body) {
    // The last argument turns exceptions off: bad JSON comes back as a discarded value, which is
    // tested next. The other handlers parse the same way.
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::unexpected("Request body is not a JSON object");
    OrderForm f;
    f.request.account = string_member(j, "accountId");
    if (f.request.account.empty()) return std::unexpected("accountId is required");
    auto legs = j.find("legs");
    if (legs == j.end() || !legs->is_array() || legs->empty() || !(*legs)[0].is_object())
        return std::unexpected("legs must hold one leg");
    // Only the first leg is read; further ones are ignored.
    const auto& leg = (*legs)[0];
    f.request.symbol = string_member(leg, "symbol");
    if (f.request.symbol.empty()) return std::unexpected("legs[0].symbol is required");
    if (auto pe = string_member(leg, "positionEffect"); !pe.empty()) {
        if (pe != "OPENING" && pe != "CLOSING")
            return std::unexpected("Unknown positionEffect " + pe);
        f.position_effect = pe;
    }
    const std::string side = string_member(j, "orderSide");
    if (side == "BUY")
        f.request.side = Side::Buy;
    else if (side == "SELL")
        f.request.side = Side::Sell;
    else
        return std::unexpected("orderSide must be BUY or SELL");
    const std::string type = string_member(j, "orderType");
    if (type == "MARKET")
        f.request.type = OrderType::Market;
    else if (type == "LIMIT")
        f.request.type = OrderType::Limit;
    else if (type == "STOP_MARKET")
        f.request.type = OrderType::StopMarket;
    else if (type == "STOP_LIMIT")
        f.request.type = OrderType::StopLimit;
    else
        return std::unexpected("Unknown orderType " + type);
    auto q = j.find("quantity");
    if (q == j.end() || !q->is_number()) return std::unexpected("quantity is required");
    // The direction comes from orderSide alone, so the sign is dropped: a quantity of -100 with
    // SELL is read as 100 to sell.
    f.request.quantity = std::fabs(q->get<double>());
    // Prices are read only for the types that need them. A limitPrice sent with a type that takes
    // none is ignored rather than refused.
    if (has_limit(f.request.type)) {
        auto lp = j.find("limitPrice");
        if (lp == j.end() || !lp->is_number())
            return std::unexpected("limitPrice is required for a " + type + " order");
        f.request.limit_price = lp->get<double>();
    }
    if (is_stop(f.request.type)) {
        auto sp = j.find("stopPrice");
        if (sp == j.end() || !sp->is_number())
            return std::unexpected("stopPrice is required for a " + type + " order");
        f.request.stop_price = sp->get<double>();
    }
    const std::string tif = string_member(j, "timeInForce");
    // A missing timeInForce counts as DAY, while an unknown one is refused.
    if (tif.empty() || tif == "DAY")
        f.request.tif = TimeInForce::Day;
    else if (tif == "GTC")
        f.request.tif = TimeInForce::Gtc;
    else if (tif == "IOC")
        f.request.tif = TimeInForce::Ioc;
    else
        return std::unexpected("Unknown timeInForce " + tif);
    f.request_id = string_member(j, "requestId");
    // The client's requestId doubles as the market's reference. It may be empty here; place_order
    // then makes one up before sending the order.
    f.request.client_ref = f.request_id;
    return f;
}

// The member order matters, as values are built with positional braces: open, high, low.
struct DayRange {
    double open = 0;
    double high = 0;
    double low = 0;
};

}  // namespace

// One browser session, found by its cookie. The HTTP handlers write the subscriptions and the
// account, and the market event handlers read them to decide what goes to the channels. It is made
// before login, so its existence says nothing about being signed in.
struct WebSession {
    // The cookie's value and also the key in the sessions map.
    std::string id;
    // Must come back in the X-CSRF-Token header of every non-GET request except the login.
    std::string csrf;
    bool authenticated = false;
    std::string user;
    std::string account;  // the account the session works on
    std::set<std::string> quotes;
    std::map<std::string, std::set<std::string>> depth;  // symbol -> book models
    std::set<std::string> time_and_sales;
    // All channels of the session share its account and subscriptions, and each gets the same
    // pushes. Several browser tabs with one cookie end up here together.
    std::vector<std::shared_ptr<PushChannel>> channels;
};

// The server's state and logic. The HTTP and channel handlers run on the I/O thread, so the maps
// below need no lock; what other threads read is atomic, guarded by count_mu or set before the
// thread starts.
struct DxTradeServer::Impl {
    Impl(Market& m, DxTradeOptions o) : market(m), opts(std::move(o)), heartbeat_timer(io) {
        std::random_device rd;
        // Two 32-bit draws make one 64-bit seed.
        rng.seed((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    }

    Market& market;
    DxTradeOptions opts;
    // Declared before the timer, the web front and the sessions, so that it is built before the
    // objects that use it and destroyed after them.
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    // Set by the I/O thread as its last act and polled by stop().
    std::atomic<bool> finished{false};
    std::unique_ptr<dxtrade::WebFront> web;
    std::uint16_t bound_port = 0;
    Market::Subscription subscription;
    asio::steady_timer heartbeat_timer;

    // I/O thread only from here on.
    std::mt19937_64 rng;  // session ids, tokens, tracking ids; never the market's
    std::map<std::string, std::shared_ptr<WebSession>> sessions;
    std::map<std::string, std::string> settings;        // the user's stored settings
    // Entries are not removed when a position goes flat, so a symbol bought again in the same
    // account keeps its code.
    std::map<std::string, std::string> position_codes;  // account + "\n" + symbol -> code
    std::int64_t next_position_code = 500001;
    // The OPENING or CLOSING the client gave with an order, kept here and added when the order is
    // shown.
    std::map<OrderId, std::string> position_effects;
    std::map<std::string, DayRange> day;
    std::map<std::string, std::int64_t> volumes;  // last volume pushed per symbol
    std::map<std::string, double> last_prices;

    // Guards open_channels, which the I/O thread changes and channel_count reads from other
    // threads.
    mutable std::mutex count_mu;
    std::size_t open_channels = 0;

    // The line is put together first and written with one call, so it does not reach the terminal
    // in pieces. Does nothing unless logging is switched on.
    void log(const std::string& line) const {
        if (!opts.log) return;
        const std::string out = "[sim/dxtrade] " + line + "\n";
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
    }

    std::string random_hex(std::size_t n, bool upper_case) {
        static const char* lower_digits = "0123456789abcdef";
        static const char* upper_digits = "0123456789ABCDEF";
        const char* digits = upper_case ? upper_digits : lower_digits;
        std::string s;
        // Each character uses the low four bits of one draw, a number from 0 to 15 that indexes
        // the digits.
        for (std::size_t i = 0; i < n; ++i) s.push_back(digits[rng() & 0xF]);
        return s;
    }
    // Builds a random version 4 UUID from 32 hex digits. Digit 12 is fixed to 4 for the version
    // and digit 16 is one of 8, 9, a or b for the variant; the dashes then give groups of 8, 4, 4,
    // 4 and 12.
    std::string uuid() {
        std::string h = random_hex(32, false);
        h[12] = '4';
        h[16] = "89ab"[rng() & 3];
        return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
               h.substr(16, 4) + "-" + h.substr(20);
    }

    template <class F>
    auto run_on_io(F&& f) {
        using R = decltype(f());
        std::packaged_task<R()> task(std::forward<F>(f));
        auto fut = task.get_future();
        // Runs f on the I/O thread and waits for its result or exception. On that thread itself it
        // must run directly, since waiting for a posted task would block the loop that has to run
        // it. Without a running thread it also runs directly, as nothing would pick the task up.
        // Posting the task by reference works because this call does not return before the task
        // has delivered its result.
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
            asio::post(io, [&task] { task(); });
        } else {
            task();
        }
        return fut.get();
    }

    // ---- sessions ----

    std::shared_ptr<WebSession> session_of(const HttpRequest& req) {
        const auto cookies = req.cookies();
        auto it = cookies.find(kSessionCookie);
        if (it == cookies.end()) return nullptr;
        auto s = sessions.find(it->second);
        return s == sessions.end() ? nullptr : s->second;
    }

    // Creates a session that is not logged in and adds its cookie to res. The caller has to send
    // that same response, or the client never learns the id.
    std::shared_ptr<WebSession> new_session(HttpResponse& res) {
        auto s = std::make_shared<WebSession>();
        s->id = random_hex(32, true);
        s->csrf = uuid();
        sessions[s->id] = s;
        res.headers.emplace_back("Set-Cookie",
                                 std::string(kSessionCookie) + "=" + s->id + "; Path=/; HttpOnly");
        return s;
    }

    bool user_has_account(const std::string& account) const {
        const auto all = market.accounts();
        return std::any_of(all.begin(), all.end(),
                           [&](const Account& a) { return a.id == account; });
    }

    // The first account the market lists, or an empty string when it has none;
    // push_account_snapshot then sends nothing.
    std::string default_account() const {
        const auto all = market.accounts();
        return all.empty() ? std::string{} : all.front().id;
    }

    // ---- push ----

    void push(WebSession& s, const std::string& text) {
        for (auto& c : s.channels)
            if (c->open()) c->send_text(text);
    }
    // Sends one ready-made text to the sessions that pass the test. Those without a channel are
    // skipped before the test is run.
    template <class Pred>
    void push_where(Pred pred, const std::string& text) {
        for (auto& [id, s] : sessions)
            if (!s->channels.empty() && pred(*s)) push(*s, text);
    }
    void push_account(const std::string& account, const std::string& text) {
        push_where([&](const WebSession& s) { return s.account == account; }, text);
    }

    // Gives each account and symbol a number as text, the first one "500001", the next "500002".
    // The newline in the key keeps the two parts apart, so that account "A1" with symbol "2B" and
    // account "A12" with symbol "B" do not share a code.
    std::string position_code(const std::string& account, const std::string& symbol) {
        auto [it, added] = position_codes.try_emplace(account + "\n" + symbol, std::string{});
        if (added) it->second = std::to_string(next_position_code++);
        return it->second;
    }

    // Lists all open positions of the account, not just a changed one. Flat ones are left out, so
    // the client sees a position close by its absence from the next message.
    std::string positions_message(const std::string& account) {
        Json list = Json::array();
        for (const auto& p : market.positions(account))
            if (p.quantity != 0)
                list.push_back(
                    dxtrade::position_json(p, position_code(account, p.symbol), opts.user));
        return dxtrade::envelope("POSITIONS", account, std::move(list));
    }

    // Orders without a recorded effect, meaning those not placed through this server, are shown as
    // OPENING. The instrument may be unknown, in which case a null pointer is passed on.
    Json order_json(const Order& o) {
        auto inst = market.instrument(o.symbol);
        auto pe = position_effects.find(o.id);
        return dxtrade::order_json(o, inst ? &*inst : nullptr,
                                   pe == position_effects.end() ? "OPENING" : pe->second);
    }

    std::string orders_message(const std::string& account, const std::vector<Order>& orders) {
        Json list = Json::array();
        for (const auto& o : orders) list.push_back(order_json(o));
        return dxtrade::envelope("ORDERS", account, std::move(list));
    }

    // Builds one SHORT_LOCATE_ORDER message with all locates that are not declined, sent even when
    // that list is empty, and then one SHORT_LOCATE_UPDATE per declined locate. This is the same
    // split that the LocateEvent handler makes.
    std::vector<std::string> locate_messages(const std::string& account) {
        std::vector<std::string> out;
        Json list = Json::array();
        std::vector<Locate> declined;
        for (const auto& l : market.locates(account)) {
            if (l.state == LocateState::Declined)
                declined.push_back(l);
            else
                list.push_back(dxtrade::locate_order_json(l));
        }
        out.push_back(dxtrade::envelope("SHORT_LOCATE_ORDER", account, std::move(list)));
        for (const auto& l : declined)
            out.push_back(dxtrade::envelope("SHORT_LOCATE_UPDATE", account,
                                            dxtrade::locate_declined_json(l)));
        return out;
    }

    std::string settings_message() {
        Json body;
        // Set to an object first, so that with no settings stored the client gets {} rather than
        // null.
        body["settings"] = Json::object();
        for (const auto& [k, v] : settings) body["settings"][k] = v;
        return dxtrade::envelope("USER_SETTINGS", "", std::move(body));
    }

    std::string accounts_message(const WebSession& s) {
        return dxtrade::envelope("ACCOUNTS", s.account,
                                 dxtrade::accounts_body(market.accounts(), s.account));
    }

    // Everything the page shows for the session's account.
    void push_account_snapshot(WebSession& s) {
        const std::string& a = s.account;
        if (a.empty()) return;
        const auto orders = market.orders(a);
        const auto positions = market.positions(a);
        // Collects the symbols of open positions and of all orders; the set sends each once.
        // INSTRUMENTS goes out first, so the symbols used by the positions and orders after it
        // have been described by then.
        std::set<std::string> symbols;
        for (const auto& p : positions)
            if (p.quantity != 0) symbols.insert(p.symbol);
        for (const auto& o : orders) symbols.insert(o.symbol);
        Json instruments = Json::array();
        for (const auto& sym : symbols)
            if (auto i = market.instrument(sym))
                instruments.push_back(dxtrade::instrument_json(*i));
        if (!instruments.empty())
            push(s, dxtrade::envelope("INSTRUMENTS", "", std::move(instruments)));
        if (auto m = market.metrics(a))
            push(s, dxtrade::envelope("ACCOUNT_METRICS", a, dxtrade::metrics_body(*m)));
        push(s, positions_message(a));
        push(s, orders_message(a, orders));
        Json dest;
        dest["destinationCodes"] = market.locate_destinations();
        push(s, dxtrade::envelope("SHORT_LOCATE_DESTINATIONS", a, std::move(dest)));
        for (auto& m : locate_messages(a)) push(s, m);
    }

    // Runs once the upgrade is complete. It ties the channel to its session, counts it, and sends
    // the opening sequence, which starts with the handshake frame carrying the tracking id and the
    // heartbeat interval.
    void on_channel_opened(const std::shared_ptr<PushChannel>& channel, const HttpRequest& req) {
        auto s = session_of(req);
        if (!s || !s->authenticated) {  // logged out between the check and the upgrade
            channel->close();
            return;
        }
        channel->tracking_id = uuid();
        // on_channel_closed and on_channel_text find the session again by this id, as they get
        // only the channel and no request.
        channel->session_id = s->id;
        s->channels.push_back(channel);
        {
            std::lock_guard lk(count_mu);
            ++open_channels;
        }
        log("push channel opened, tracking id " + channel->tracking_id + ", account " + s->account);
        channel->send_text(dxtrade::handshake_frame(channel->tracking_id, opts.heartbeat.count()));
        // What the platform sends a new channel: settings, routes, the
        // accounts, then the current account's data.
        channel->send_text(settings_message());
        Json routes;
        routes["defaultRoutes"] = Json::object();
        for (const auto& a : market.accounts()) routes["defaultRoutes"][a.id]["STOCK"] = "SMART";
        channel->send_text(
            dxtrade::envelope("CMEG_DEFAULT_BROKERAGE_ROUTING", "", std::move(routes)));
        channel->send_text(accounts_message(*s));
        // The account data goes to this channel only.
        WebSession only_this = *s;
        // The copy has this channel as its only one, so the snapshot does not go again to the
        // session's other tabs. Changes to the copy would be lost, but the snapshot only reads
        // from it.
        only_this.channels = {channel};
        push_account_snapshot(only_this);
    }

    void on_channel_closed(const std::shared_ptr<PushChannel>& channel) {
        auto it = sessions.find(channel->session_id);
        if (it == sessions.end()) return;
        auto& list = it->second->channels;
        const auto before = list.size();
        // The count goes down only if the channel was really in the list. One that
        // on_channel_opened turned away was never counted and must not lower it.
        std::erase(list, channel);
        if (list.size() != before) {
            std::lock_guard lk(count_mu);
            --open_channels;
            log("push channel closed, tracking id " + channel->tracking_id);
        }
    }

    void on_channel_text(const std::shared_ptr<PushChannel>& channel, std::string text) {
        std::string_view t = text;
        // A client may frame its messages the way the server does.
        if (const auto bar = t.find('|'); bar != std::string_view::npos && bar > 0 &&
                                          std::all_of(t.begin(), t.begin() + bar, [](char c) {
                                              return std::isdigit(static_cast<unsigned char>(c));
                                          }))
            t.remove_prefix(bar + 1);
        if (t == "X") return;  // the client's heartbeat
        const auto j = nlohmann::json::parse(t, nullptr, false);
        const std::string type = string_member(j, "type");
        if (type == "SAVE_USER_SETTINGS") {
            auto body = j.find("body");
            if (body == j.end() || !body->is_object()) return;
            auto map = body->find("settings");
            if (map == body->end() || !map->is_object()) return;
            // Entries that are not strings are skipped and the rest is stored. The HTTP route in
            // save_settings is stricter and refuses the whole request.
            for (auto& [k, v] : map->items())
                if (v.is_string()) settings[k] = v.get<std::string>();
            log("settings saved over the push channel (" + std::to_string(map->size()) +
                " entries)");
            auto it = sessions.find(channel->session_id);
            // The answer goes to the sender's session only, though the settings map is shared by
            // the whole server.
            if (it != sessions.end()) push(*it->second, settings_message());
            return;
        }
        log("push channel message ignored: " +
            (type.empty() ? std::string("(not an envelope)") : type));
    }

    void heartbeat() {
        // Arms the timer for one interval and calls itself again from the handler. Cancelling the
        // timer in stop() delivers an error, which ends the chain.
        heartbeat_timer.expires_after(opts.heartbeat);
        heartbeat_timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            for (auto& [id, s] : sessions)
                for (auto& c : s->channels)
                    if (c->open()) c->send_text(dxtrade::heartbeat_frame());
            heartbeat();
        });
    }

    // ---- market events (posted onto the I/O thread) ----

    void on_event(const MarketEvent& ev) {
        // Picks the handle overload for the type of event, so a new kind of event needs its own
        // overload to compile.
        std::visit([this](const auto& e) { handle(e); }, ev);
    }

    void handle(const QuoteEvent& e) {
        const Quote& q = e.quote;
        // The first quote of a symbol starts its day range from the previous close. With a close
        // of 10 and a last price of 10.5 that gives open 10, high 10.5, low 10; a later price of
        // 9.8 moves only the low. Without an instrument the last price serves for all three.
        auto [it, added] = day.try_emplace(q.symbol);
        if (added) {
            const auto inst = market.instrument(q.symbol);
            const double open = inst ? inst->prev_close : q.last;
            it->second = {open, std::max(open, q.last), std::min(open, q.last)};
        }
        it->second.high = std::max(it->second.high, q.last);
        it->second.low = std::min(it->second.low, q.last);
        // A changed volume is what marks a quote as a trade. An unseen symbol starts at 0, so its
        // first quote counts as a trade if it has any volume.
        const bool traded = volumes[q.symbol] != q.volume;
        volumes[q.symbol] = q.volume;
        // The earlier price has to be read before it is overwritten on the next line. For a first
        // quote it equals the last price, so the comparison below comes out true.
        const double before = last_prices.contains(q.symbol) ? last_prices[q.symbol] : q.last;
        last_prices[q.symbol] = q.last;
        bool any = false;
        for (auto& [id, s] : sessions)
            any = any || (!s->channels.empty() && s->quotes.contains(q.symbol));
        // Leaves only after the range, volume and price were updated, so they stay right for a
        // client that subscribes later. What is saved is building JSON that nobody would get.
        if (!any) return;
        const std::string quote =
            dxtrade::envelope("QUOTE", "", Json::array({dxtrade::quote_json(q)}));
        const std::string trade =
            traded ? dxtrade::envelope("TRADE", "",
                                       Json::array({dxtrade::trade_json(q, q.last >= before)}))
                   : "";
        for (auto& [id, s] : sessions) {
            if (s->channels.empty() || !s->quotes.contains(q.symbol)) continue;
            push(*s, quote);
            if (traded) push(*s, trade);
        }
    }

    void handle(const DepthEvent& e) {
        // The message is built per session, because each may follow other book models of the
        // symbol. All its models go into one LADDER message.
        for (auto& [id, s] : sessions) {
            if (s->channels.empty()) continue;
            auto it = s->depth.find(e.depth.symbol);
            if (it == s->depth.end() || it->second.empty()) continue;
            Json books = Json::array();
            for (const auto& model : it->second)
                books.push_back(dxtrade::ladder_book(e.depth, model));
            push(*s, dxtrade::envelope("LADDER", "", std::move(books)));
        }
    }

    void handle(const PrintEvent& e) {
        const std::string msg = dxtrade::envelope(
            "TIME_AND_SALE", "",
            Json::array({dxtrade::time_and_sale_json(e.print.symbol, {e.print})}));
        push_where([&](const WebSession& s) { return s.time_and_sales.contains(e.print.symbol); },
                   msg);
    }

    // Pushes just the changed order to the sessions working on its account. A rejected order also
    // brings a MESSAGE with the reason, since the HTTP answer to place_order does not carry it.
    void handle(const OrderEvent& e) {
        const Order& o = e.order;
        push_account(o.account, orders_message(o.account, {o}));
        if (o.state == OrderState::Rejected) {
            push_account(o.account,
                         dxtrade::envelope("MESSAGE", o.account,
                                           Json::array({dxtrade::rejection_message(
                                               o, dxtrade::order_code(o.id), now_ms())})));
            log("order " + std::to_string(o.id) + " " + o.symbol + " rejected: " + o.reject_text);
        }
    }

    void handle(const PositionEvent& e) {
        // Sends the account's full list, as positions_message leaves flat positions out and a
        // single entry could not show that one was closed.
        push_account(e.position.account, positions_message(e.position.account));
    }

    void handle(const AccountEvent& e) {
        push_account(e.metrics.account, dxtrade::envelope("ACCOUNT_METRICS", e.metrics.account,
                                                          dxtrade::metrics_body(e.metrics)));
    }

    void handle(const LocateEvent& e) {
        const Locate& l = e.locate;
        if (l.state == LocateState::Declined)
            push_account(l.account, dxtrade::envelope("SHORT_LOCATE_UPDATE", l.account,
                                                      dxtrade::locate_declined_json(l)));
        else
            push_account(l.account,
                         dxtrade::envelope("SHORT_LOCATE_ORDER", l.account,
                                           Json::array({dxtrade::locate_order_json(l)})));
    }

    // ---- HTTP ----

    HttpResponse start_page(const HttpRequest& req) {
        // The response exists before the session does, because new_session adds its cookie to it.
        // A known session is kept with its token, so reloading the page does not break the other
        // tabs.
        HttpResponse res = HttpResponse::html(200, "");
        auto s = session_of(req);
        if (!s) s = new_session(res);
        res.body =
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<meta name=\"csrf\" content=\"" +
            s->csrf +
            "\">\n<title>Trading Platform</title>\n</head>\n<body>\n"
            "<div id=\"app\">Trading platform (velmora-sim). Sign in to continue.</div>\n"
            "</body>\n</html>\n";
        // Keeps the page out of caches, since it holds the session's token.
        res.headers.emplace_back("Cache-Control", "no-store");
        return res;
    }

    // Checks the credentials and marks the session. It needs no token and makes a session if there
    // is none, so a client can log in without loading the start page. Wrong credentials are
    // answered with status 200 and successful set to false, not with an HTTP error.
    HttpResponse login(const HttpRequest& req) {
        if (req.method != "POST") return error(405, "METHOD_NOT_ALLOWED", "Use POST");
        const auto j = nlohmann::json::parse(req.body, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            return error(400, "INVALID_REQUEST", "Request body is not JSON");
        const std::string user = string_member(j, "username");
        const std::string password = string_member(j, "password");
        HttpResponse res = HttpResponse::json(200, "");
        auto s = session_of(req);
        if (!s) s = new_session(res);
        Json info;
        if (user != opts.user || password != opts.password) {
            // A failed attempt also signs out a session that was logged in.
            s->authenticated = false;
            info["successful"] = false;
            info["errorCode"] = "INVALID_CREDENTIALS";
            info["errorMessage"] = "Invalid username or password";
            log("login refused for user '" + user + "'");
        } else {
            s->authenticated = true;
            s->user = user;
            // A session that logs in again stays on the account it had switched to.
            if (s->account.empty()) s->account = default_account();
            info["successful"] = true;
            info["userLogin"] = user;
            info["passwordExpired"] = false;
            log("login of user '" + user + "', account " + s->account);
        }
        Json body;
        body["loginInfoTO"] = std::move(info);
        res.body = body.dump();
        return res;
    }

    HttpResponse switch_account(WebSession& s, const HttpRequest& req) {
        const auto account = req.query("accountId");
        if (!account || account->empty())
            return error(400, "INVALID_REQUEST", "accountId is required");
        if (!user_has_account(*account))
            return error(403, "ACCOUNT_NOT_FOUND", "No such account: " + *account);
        // The account belongs to the session, so all its tabs move together. It is set before the
        // pushes, as they read it: first the switch itself, then the account list, then the data
        // of the new account. They are handed to the channels before this request is answered.
        s.account = *account;
        log("account switched to " + s.account);
        Json sw;
        sw["accountId"] = s.account;
        push(s, dxtrade::envelope("ACCOUNT_SWITCHED", s.account, std::move(sw)));
        push(s, accounts_message(s));
        push_account_snapshot(s);
        Json body;
        body["accountId"] = s.account;
        return ok_json(body);
    }

    // Serves both the preview and the real order, so the two refuse the same input with the same
    // errors. With precheck set nothing is sent to the market.
    HttpResponse place_order(WebSession&, const HttpRequest& req, bool precheck) {
        auto form = read_order_form(req.body);
        if (!form) return error(400, "INVALID_REQUEST", form.error());
        if (!user_has_account(form->request.account))
            return error(403, "ACCOUNT_NOT_FOUND", "No such account: " + form->request.account);
        const auto inst = market.instrument(form->request.symbol);
        if (!inst)
            return error(400, "INSTRUMENT_NOT_FOUND", "Unknown symbol: " + form->request.symbol);
        if (precheck) {
            const auto m = market.metrics(form->request.account);
            const auto q = market.quote(form->request.symbol);
            // The limit price is used when there is one, otherwise the side of the quote the order
            // would meet: the ask to buy, the bid to sell. With neither, the price stays 0 and so
            // does the effect.
            double px = form->request.limit_price.value_or(0);
            if (!form->request.limit_price && q)
                px = form->request.side == Side::Buy ? q->ask : q->bid;
            const double effect = form->request.quantity * px;
            const double bp = m ? m->buying_power : 0;
            Json metrics;
            metrics["potentialDayTrader"] = false;
            metrics["buyingPower"] = std::round(bp * 100) / 100;
            Json body;
            // Money is rounded to cents and the effect to four decimals. For 100 shares at 12.3456
            // the effect is 1234.56, and buying power of 10000 becomes 8765.44.
            body["resultingBP"] = std::round((bp - effect) * 100) / 100;
            body["estimatedBPEffect"] = std::round(effect * 10000) / 10000;
            body["metrics"] = std::move(metrics);
            return ok_json(body);
        }
        if (form->request.client_ref.empty()) form->request.client_ref = "sim-" + uuid();
        const Order o = market.place_order(form->request);
        // Market events are posted and thus run after this handler, so the ORDERS message for this
        // order already finds its effect here.
        position_effects[o.id] = form->position_effect;
        log("order " + std::to_string(o.id) + " " + to_string(o.side) + " " +
            std::to_string(o.quantity) + " " + o.symbol + " " + to_string(o.type) + " -> " +
            to_string(o.state));
        // The state is not looked at: a rejected order is answered with its ids and status 200 as
        // well. The chain id equals the order id, which is why cancel_order can look the order up
        // by it. An id made up above is not returned; requestId holds what the client sent.
        Json body;
        body["orderId"] = o.id;
        body["orderCode"] = dxtrade::order_code(o.id);
        body["orderChainId"] = o.id;
        body["requestId"] = form->request_id;
        return ok_json(body);
    }

    HttpResponse cancel_order(WebSession&, const HttpRequest& req) {
        const auto account = req.query("accountId").value_or("");
        const auto chain = parse_int(req.query("orderChainId").value_or(""));
        if (!chain) return error(400, "INVALID_REQUEST", "orderChainId must be a number");
        const auto o = market.order(*chain);
        // An order of another account gets the same 404 as one that does not exist, so the answer
        // does not reveal it.
        if (!o || o->account != account || !user_has_account(account))
            return error(404, "ORDER_NOT_FOUND",
                         "No order " + std::to_string(*chain) + " in account " + account);
        auto r = market.cancel_order(*chain);
        if (!r)
            return error(400, "ORDER_NOT_WORKING",
                         "Order " + std::to_string(*chain) + ": " + r.error());
        log("order " + std::to_string(*chain) + " cancelled");
        Json body;
        body["orderChainId"] = *chain;
        return ok_json(body);
    }

    HttpResponse close_position(WebSession& s, const HttpRequest& req) {
        const auto j = nlohmann::json::parse(req.body, nullptr, false);
        // contains() has to come before the lookup, because operator[] on a const json object must
        // not be used with a missing key.
        if (j.is_discarded() || !j.is_object() || !j.contains("positionKey") ||
            !j["positionKey"].is_object())
            return error(400, "INVALID_REQUEST", "positionKey is required");
        const auto& key = j["positionKey"];
        std::string account = string_member(key, "accountId");
        if (account.empty()) account = s.account;
        const std::string code = string_member(key, "positionCode");
        const std::string symbol = string_member(key, "symbol");
        if (!user_has_account(account))
            return error(403, "ACCOUNT_NOT_FOUND", "No such account: " + account);
        std::optional<Position> found;
        for (const auto& p : market.positions(account)) {
            if (p.quantity == 0) continue;
            // A position code takes precedence; the symbol counts only when no code was sent.
            // Codes come from position_code, the same source as in the POSITIONS message, so the
            // client can send back what it was shown.
            if ((!code.empty() && position_code(account, p.symbol) == code) ||
                (code.empty() && p.symbol == symbol))
                found = p;
        }
        if (!found)
            return error(404, "POSITION_NOT_FOUND",
                         "No open position " + (code.empty() ? symbol : code));
        OrderRequest r;
        r.account = account;
        r.symbol = found->symbol;
        // Closes the whole position with a market order the other way: +100 is sold as 100, and
        // -50 is bought back as 50.
        r.side = found->quantity > 0 ? Side::Sell : Side::Buy;
        r.type = OrderType::Market;
        r.quantity = std::fabs(found->quantity);
        r.tif = TimeInForce::Day;
        r.client_ref = string_member(j, "requestId");
        if (r.client_ref.empty()) r.client_ref = "sim-" + uuid();
        const Order o = market.place_order(r);
        position_effects[o.id] = "CLOSING";
        log("position " + found->symbol + " closed by order " + std::to_string(o.id));
        Json body;
        body["orderId"] = o.id;
        body["orderCode"] = dxtrade::order_code(o.id);
        body["orderChainId"] = o.id;
        return ok_json(body);
    }

    HttpResponse suggest(const HttpRequest& req) {
        const std::string text = upper(req.query("text").value_or(""));
        const auto types = req.query_all("instrumentTypes");
        Json list = Json::array();
        // No instrumentTypes at all means no filter. If types are given and STOCK is not among
        // them, the list comes back empty.
        const bool stocks =
            types.empty() || std::find(types.begin(), types.end(), "STOCK") != types.end();
        if (stocks && !text.empty()) {
            std::vector<Instrument> by_symbol, by_name;
            for (const auto& i : market.instruments()) {
                // An instrument matching by symbol is not tested by name, so it appears once. For
                // "ap" the symbols beginning with AP come first, then those with AP somewhere in
                // the description, up to 20 in all.
                if (i.symbol.starts_with(text))
                    by_symbol.push_back(i);
                else if (upper(i.description).find(text) != std::string::npos)
                    by_name.push_back(i);
            }
            for (auto* group : {&by_symbol, &by_name})
                for (const auto& i : *group)
                    if (list.size() < 20) list.push_back(dxtrade::suggest_json(i));
        }
        Json root;
        root["suggests"] = std::move(list);
        Json body;
        body["root"] = std::move(root);
        return ok_json(body);
    }

    HttpResponse instrument_info(const HttpRequest& req) {
        const std::string symbol = req.query("symbol").value_or("");
        const auto i = market.instrument(symbol);
        if (!i) return error(404, "INSTRUMENT_NOT_FOUND", "Unknown symbol: " + symbol);
        return ok_json(dxtrade::instrument_json(*i));
    }

    // Gives the strings of an array member. A missing member or one that is not an array yields an
    // empty list, so a request may carry only symbolsToAdd or only symbolsToRemove.
    static std::vector<std::string> string_list(const nlohmann::json& j, const char* name) {
        std::vector<std::string> out;
        auto it = j.find(name);
        if (it == j.end() || !it->is_array()) return out;
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
        return out;
    }

    HttpResponse subscribe_instruments(WebSession& s, const HttpRequest& req) {
        const auto j = nlohmann::json::parse(req.body, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            return error(400, "INVALID_REQUEST", "Request body is not JSON");
        // Sends the descriptions once and stores nothing in the session. Unknown symbols are left
        // out, and if none is known no message is sent.
        Json list = Json::array();
        for (const auto& sym : string_list(j, "instruments"))
            if (auto i = market.instrument(sym)) list.push_back(dxtrade::instrument_json(*i));
        if (!list.empty()) push(s, dxtrade::envelope("INSTRUMENTS", "", std::move(list)));
        return ok_json(Json::object());
    }

    HttpResponse subscribe_quotes(WebSession& s, const HttpRequest& req) {
        const auto j = nlohmann::json::parse(req.body, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            return error(400, "INVALID_REQUEST", "Request body is not JSON");
        // Removals come first, so a symbol named in both lists ends up subscribed. The other
        // subscribe calls keep this order too.
        for (const auto& sym : string_list(j, "symbolsToRemove")) s.quotes.erase(sym);
        for (const auto& sym : string_list(j, "symbolsToAdd")) {
            const auto i = market.instrument(sym);
            const auto q = market.quote(sym);
            if (!i || !q) continue;  // unknown symbols are ignored, as the platform does
            s.quotes.insert(sym);
            // Before the first quote event the range is worked out the way the QuoteEvent handler
            // would start it: a close of 20 and a last price of 19.5 give open 20, high 20, low
            // 19.5. It is not stored, so that handler still sees the symbol as new.
            const auto d = day.contains(sym)
                               ? day[sym]
                               : DayRange{i->prev_close, std::max(i->prev_close, q->last),
                                          std::min(i->prev_close, q->last)};
            push(s, dxtrade::envelope(
                        "SUMMARY", "",
                        Json::array({dxtrade::summary_json(*i, d.open, d.high, d.low)})));
            push(s, dxtrade::envelope("QUOTE", "", Json::array({dxtrade::quote_json(*q)})));
            // No earlier trade price is at hand here, so the flag compares with the previous
            // close, whereas later trades compare with the price before them.
            push(s, dxtrade::envelope(
                        "TRADE", "",
                        Json::array({dxtrade::trade_json(*q, q->last >= i->prev_close)})));
        }
        return ok_json(Json::object());
    }

    HttpResponse subscribe_depth(WebSession& s, const HttpRequest& req) {
        const auto j = nlohmann::json::parse(req.body, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            return error(400, "INVALID_REQUEST", "Request body is not JSON");
        // Reads the symbol and model pairs of one list. Entries without a symbol or with a model
        // other than these two are dropped without an error.
        auto entries = [&](const char* name) {
            std::vector<std::pair<std::string, std::string>> out;
            auto it = j.find(name);
            if (it == j.end() || !it->is_array()) return out;
            for (const auto& e : *it) {
                const auto sym = string_member(e, "symbol");
                const auto model = string_member(e, "modelFilter");
                if (!sym.empty() && (model == "ORDER" || model == "COMPOSITE_REGIONAL"))
                    out.emplace_back(sym, model);
            }
            return out;
        };
        for (const auto& [sym, model] : entries("symbolsToRemove")) {
            auto it = s.depth.find(sym);
            if (it == s.depth.end()) continue;
            it->second.erase(model);
            // A symbol without models is removed altogether; erasing it here ends the use of the
            // iterator.
            if (it->second.empty()) s.depth.erase(it);
        }
        // Groups the request by symbol, so that asking for both models of one symbol gives a
        // single LADDER message with two books. Models that were subscribed earlier are not sent
        // again.
        std::map<std::string, std::set<std::string>> added;
        for (const auto& [sym, model] : entries("symbolsToAdd")) {
            if (!market.instrument(sym)) continue;
            s.depth[sym].insert(model);
            added[sym].insert(model);
        }
        for (const auto& [sym, models] : added) {
            const auto d = market.depth(sym);
            if (!d) continue;
            Json books = Json::array();
            for (const auto& m : models) books.push_back(dxtrade::ladder_book(*d, m));
            push(s, dxtrade::envelope("LADDER", "", std::move(books)));
        }
        return ok_json(Json::object());
    }

    HttpResponse subscribe_time_and_sales(WebSession& s, const HttpRequest& req) {
        const auto j = nlohmann::json::parse(req.body, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            return error(400, "INVALID_REQUEST", "Request body is not JSON");
        for (const auto& sym : string_list(j, "symbolsToRemove")) s.time_and_sales.erase(sym);
        for (const auto& sym : string_list(j, "symbolsToAdd")) {
            if (!market.instrument(sym)) continue;
            s.time_and_sales.insert(sym);
            // The past prints are sent at once; new ones follow through the PrintEvent handler.
            push(s, dxtrade::envelope(
                        "TIME_AND_SALE", "",
                        Json::array({dxtrade::time_and_sale_json(sym, market.prints(sym, 50))})));
        }
        return ok_json(Json::object());
    }

    HttpResponse order_history(WebSession& s, const HttpRequest& req) {
        const auto from = parse_int(req.query("from").value_or(""));
        const auto to = parse_int(req.query("to").value_or(""));
        if (!from || !to)
            return error(400, "INVALID_REQUEST", "from and to must be epoch milliseconds");
        std::vector<Order> picked;
        for (const auto& o : market.orders(s.account))
            if (o.created_ms <= *to && o.modified_ms >= *from) picked.push_back(o);
        // The orders go out over the push channel and the HTTP answer is empty, so a session
        // without a channel gets nothing to show.
        push(s, orders_message(s.account, picked));
        return ok_json(Json::object());
    }

    HttpResponse locate_issue(WebSession&, const HttpRequest& req) {
        const std::string account = req.query("accountId").value_or("");
        const std::string symbol = req.query("symbol").value_or("");
        const auto quantity = parse_int(req.query("quantity").value_or(""));
        if (account.empty()) return sls_error(400, "accountId is required");
        if (!user_has_account(account)) return sls_error(403, "No such account: " + account);
        if (symbol.empty()) return sls_error(400, "symbol is required");
        // parse_int has already refused fractions, so only zero and negative numbers are left to
        // rule out.
        if (!quantity || *quantity <= 0)
            return sls_error(400, "quantity must be a positive whole number");
        // The first destination the market offers is used; the client has no say in it.
        const auto destinations = market.locate_destinations();
        const Locate l =
            market.request_locate(account, symbol, static_cast<double>(*quantity),
                                  destinations.empty() ? std::string{} : destinations.front());
        log("locate " + std::to_string(l.id) + " " + symbol + " x" + std::to_string(*quantity) +
            " -> " + to_string(l.state) + (l.reason.empty() ? "" : " (" + l.reason + ")"));
        Json body;
        body["orderId"] = l.id;
        // A failed locate is still answered with status 200, and the reason is in the body.
        // Anything else is reported as PENDING, whatever its state, and the outcome follows
        // through the LocateEvent handler.
        if (l.state == LocateState::Failed) {
            body["status"] = "FAILED";
            body["message"] = l.reason;
        } else {
            body["status"] = "PENDING";
        }
        return ok_json(body);
    }

    // Shared by accept and decline, whose routes name the id parameter differently. The locate
    // must be among those of the given account, so an id from another account is answered as
    // unknown.
    HttpResponse locate_answer(const HttpRequest& req, const char* id_param, bool accept) {
        const std::string account = req.query("accountId").value_or("");
        const auto id = parse_int(req.query(id_param).value_or(""));
        if (!id) return sls_error(400, std::string(id_param) + " must be a number");
        const auto mine = market.locates(account);
        if (account.empty() || !user_has_account(account) ||
            std::none_of(mine.begin(), mine.end(), [&](const Locate& l) { return l.id == *id; }))
            return sls_error(404, "unknown locate");
        auto r = accept ? market.accept_locate(*id) : market.decline_locate(*id);
        if (!r) return sls_error(400, r.error());
        log("locate " + std::to_string(*id) + (accept ? " accepted" : " declined"));
        Json body;
        body["orderId"] = *id;
        body["status"] = accept ? "ACCEPTED" : "DECLINED";
        return ok_json(body);
    }

    HttpResponse save_settings(WebSession& s, const HttpRequest& req) {
        const auto j = nlohmann::json::parse(req.body, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("settings") ||
            !j["settings"].is_object())
            return error(400, "INVALID_REQUEST", "settings is required");
        // All values are checked before the first is stored, so a refused request changes no
        // setting.
        for (auto& [k, v] : j["settings"].items()) {
            if (!v.is_string())
                return error(400, "INVALID_REQUEST", "setting " + k + " is not a text");
        }
        for (auto& [k, v] : j["settings"].items()) settings[k] = v.get<std::string>();
        push(s, settings_message());
        return ok_json(Json::object());
    }

    HttpResponse api(const HttpRequest& req) {
        // Login comes before the session check, because it is the request that makes a session
        // authenticated.
        if (req.path == "/api/auth/login") return login(req);
        auto s = session_of(req);
        if (!s || !s->authenticated) return error(401, "UNAUTHORIZED", "Authentication required");
        // A missing header counts as an empty token and cannot match, since new_session gives
        // every session a non-empty one. GET is exempt, so routes that change something must use
        // another method.
        if (req.method != "GET" && req.header("X-CSRF-Token").value_or("") != s->csrf)
            return error(403, "CSRF_TOKEN_INVALID", "Invalid or missing CSRF token");
        const std::string& m = req.method;
        const std::string& p = req.path;
        if (m == "POST" && p == "/api/accounts/switch") return switch_account(*s, req);
        if (m == "POST" && p == "/api/prospectiveMetrics/orders/single")
            return place_order(*s, req, true);
        if (m == "POST" && p == "/api/orders/single") return place_order(*s, req, false);
        if (m == "DELETE" && p == "/api/orders/cancel") return cancel_order(*s, req);
        if (m == "POST" && p == "/api/positions/close") return close_position(*s, req);
        if (m == "GET" && p == "/api/suggest/multiasset") return suggest(req);
        if (m == "GET" && p == "/api/instruments/info") return instrument_info(req);
        if (m == "PUT" && p == "/api/instruments/subscribeInstrumentSymbols")
            return subscribe_instruments(*s, req);
        if (m == "PUT" && p == "/api/marketdata") return subscribe_quotes(*s, req);
        if (m == "PUT" && p == "/api/marketdepth") return subscribe_depth(*s, req);
        if (m == "PUT" && p == "/api/timeandsale") return subscribe_time_and_sales(*s, req);
        if (m == "POST" && p == "/api/orders/historyToOrders") return order_history(*s, req);
        if (m == "POST" && p == "/api/shortlocate/issue") return locate_issue(*s, req);
        if (m == "POST" && p == "/api/shortlocate/accept")
            return locate_answer(req, "shortLocateOrderId", true);
        if (m == "POST" && p == "/api/shortlocate/decline")
            return locate_answer(req, "locateId", false);
        if (m == "PUT" && p == "/api/users/settings") return save_settings(*s, req);
        // A known path with the wrong method also ends here and gets a 404 rather than a 405.
        return error(404, "NOT_FOUND", "No resource " + m + " " + p);
    }

    HttpResponse http(const HttpRequest& req) {
        HttpResponse res;
        // The path has no query in it, so "/?x=1" still gives the start page. Other methods than
        // GET are refused there.
        if (req.path == "/" || req.path == "/index.html") {
            res = req.method == "GET" ? start_page(req)
                                      : HttpResponse::text(405, "Method Not Allowed");
        } else if (req.path.starts_with("/api/")) {
            res = api(req);
        } else {
            res = HttpResponse::html(404, "<html><body>Not Found</body></html>");
        }
        log(req.method + " " + req.target + " -> " + std::to_string(res.status));
        return res;
    }

    // Decides before the handshake whether a channel may open: returning nothing accepts it.
    // Refusing here lets the client see a normal HTTP status, which is no longer possible once the
    // upgrade is done.
    std::optional<HttpResponse> upgrade_check(const HttpRequest& req) {
        if (req.path != "/client/connector") {
            log("upgrade " + req.path + " -> 404");
            return HttpResponse::html(404, "<html><body>Not Found</body></html>");
        }
        auto s = session_of(req);
        if (!s || !s->authenticated) {
            log("upgrade without a logged-in session -> 401");
            return error(401, "UNAUTHORIZED", "Authentication required");
        }
        return std::nullopt;
    }
};

DxTradeServer::DxTradeServer(Market& market, DxTradeOptions options)
    : impl_(std::make_unique<Impl>(market, std::move(options))) {}

// Stopping first matters because the I/O thread and the handlers refer to impl_, which is
// destroyed right after.
DxTradeServer::~DxTradeServer() { stop(); }

// Sets everything up on the calling thread and starts the I/O thread last, so nothing runs at the
// same time as the setup. The port is bound by the time it returns. A second call on a running
// server just returns the port.
std::expected<std::uint16_t, std::string> DxTradeServer::start() {
    auto& d = *impl_;
    if (d.thread.joinable()) return d.bound_port;
    dxtrade::WebHandlers h;
    h.http = [&d](const HttpRequest& r) { return d.http(r); };
    h.upgrade_check = [&d](const HttpRequest& r) { return d.upgrade_check(r); };
    h.opened = [&d](const std::shared_ptr<PushChannel>& c, const HttpRequest& r) {
        d.on_channel_opened(c, r);
    };
    h.text = [&d](const std::shared_ptr<PushChannel>& c, std::string t) {
        d.on_channel_text(c, std::move(t));
    };
    h.closed = [&d](const std::shared_ptr<PushChannel>& c) { d.on_channel_closed(c); };
    d.web = std::make_unique<dxtrade::WebFront>(d.io, std::move(h));
    if (!d.opts.tls_cert.empty() || !d.opts.tls_key.empty()) {
        if (d.opts.tls_cert.empty() || d.opts.tls_key.empty())
            return std::unexpected(std::string("TLS needs both a certificate and a key"));
        if (auto r = d.web->use_tls(d.opts.tls_cert, d.opts.tls_key); !r) return std::unexpected(r.error());
    }
    auto port = d.web->listen(d.opts.host, d.opts.port);
    if (!port) return std::unexpected(port.error());
    d.bound_port = *port;
    // Subscribing after the port is open means that a failed start leaves no subscription behind.
    // The event is copied into the posted task, because the reference need not outlast the
    // callback.
    d.subscription = d.market.subscribe(
        [&d](const MarketEvent& ev) { asio::post(d.io, [&d, ev] { d.on_event(ev); }); });
    // Keeps run() from returning when there is nothing to do; stop() takes it away again.
    d.work.emplace(d.io.get_executor());
    d.heartbeat();
    d.thread = std::thread([&d] {
        d.io.run();
        d.finished = true;
    });
    return d.bound_port;
}

// Must not be called from the I/O thread, since it joins it. Calling it twice, or without a start,
// does nothing more than reset the subscription.
void DxTradeServer::stop() {
    auto& d = *impl_;
    d.subscription.reset();
    if (!d.thread.joinable()) return;
    // Sockets, timer and sessions belong to the I/O thread, so they are taken down there. Clearing
    // the lists also lets go of the channels, which are then held just by their pending
    // operations.
    asio::post(d.io, [&d] {
        d.heartbeat_timer.cancel();
        if (d.web) d.web->shutdown();
        for (auto& [id, s] : d.sessions) s->channels.clear();
    });
    d.work.reset();
    // Every socket is closed now, so the loop runs out of work by itself; a
    // peer that keeps it busy is cut off after a while.
    for (int i = 0; i < 300 && !d.finished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reached after 300 waits of 10 ms, about three seconds. stop() makes run() return with
    // handlers still pending, so that the join cannot hang on a slow peer.
    if (!d.finished) d.io.stop();
    d.thread.join();
}

std::uint16_t DxTradeServer::port() const { return impl_->bound_port; }

std::string DxTradeServer::base_url() const {
    // Looking at the certificate is enough, because start() refuses a certificate without a key.
    // The port is 0 until start() has succeeded.
    const bool tls = !impl_->opts.tls_cert.empty();
    return (tls ? "https://" : "http://") + impl_->opts.host + ":" + std::to_string(impl_->bound_port);
}

// Takes the lock, so it can be called from any thread. Counts channels accepted by
// on_channel_opened, not connections whose upgrade is still under way.
std::size_t DxTradeServer::channel_count() const {
    std::lock_guard lk(impl_->count_mu);
    return impl_->open_channels;
}

void DxTradeServer::close_channels() {
    auto& d = *impl_;
    // Returns once the closing has been started, not when it is finished. The channels leave the
    // session lists later, through on_channel_closed, so the lists do not change during these
    // loops.
    d.run_on_io([&d] {
        for (auto& [id, s] : d.sessions)
            for (auto& c : s->channels) c->close();
    });
}

}  // namespace velmora::sim
