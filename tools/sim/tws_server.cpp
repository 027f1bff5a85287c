/*
 * Runs a simulated TWS gateway that turns client requests into calls on a Market. Bytes pass from
 * Session::read through on_bytes to on_hello or on_message, which picks a handler; answers go
 * through send into a queue per session. Market events are posted to a single I/O thread, where
 * on_event hands them to the sessions concerned. Once the server runs, sessions, held orders and
 * the order book are used on that thread without locks, while the request counters have a mutex.
 * The constructor prepares the state, start opens the port and launches the thread, and stop ends
 * both.
 */
#include "sim/tws_server.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ibkr/tws/wire.hpp"
#include "sim/tws_encode.hpp"
#include "sim/tws_world.hpp"

namespace velmora::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace wire = velmora::ibkr::tws;
using wire::Contract;
using wire::OpenOrder;
using wire::OrderStatus;

namespace {

// The protocol version whose field counts and layouts the handlers and encoders follow. on_hello
// refuses clients whose range does not include it.
constexpr int kOurVersion = 178;

// Measures the price in ticks and checks how far that is from a whole number. The tolerance
// absorbs binary rounding: 10.01 at a tick of 0.01 is close enough to 1001, while 10.005 gives
// about 1000.5 and is off the tick.
bool off_tick(double price, double tick) {
    // Written as a negation so that a NaN tick, like zero or a negative one, skips the check and
    // avoids a meaningless division.
    if (!(tick > 0)) return false;
    const double n = price / tick;
    return std::fabs(n - std::round(n)) >= 1e-6;
}

// Sent as plain text in contract details. It does not decide what place_order accepts, which is
// MKT, LMT, STP and STP LMT.
const char* kOrderTypes =
    "ACTIVETIM,AD,ADJUST,ALERT,ALGO,ALLOC,AVGCOST,BASKET,COND,CONDORDER,DAY,DEACT,DEACTDIS,DIS,GAT,GTC,GTD,GTT,HID,"
    "IOC,LIT,LMT,MIT,MKT,MTL,NGCOMB,NONALGO,OCA,OPG,PEGBENCH,POSTONLY,REL,RTH,SCALE,SNAPMID,SNAPMKT,SNAPREL,STP,"
    "STPLMT,TRAIL,TRAILLIT,TRAILLMT,TRAILMIT,WHATIF";
// Holds 25 names. contract_details sends one market rule id for each, so the list and that loop
// have to change together.
const char* kValidExchanges =
    "SMART,AMEX,NYSE,CBOE,PHLX,ISE,CHX,ARCA,NASDAQ,DRCTEDGE,BEX,BATS,EDGEA,BYX,IEX,EDGX,FOXRIVER,PEARL,NYSENAT,LTSE,"
    "MEMX,TPLUS1,IBEOS,OVERNIGHT,PSX";

// gmtime_r fills the local tm instead of a shared static one. The formatted text has to fit in 64
// bytes, which the formats used here do with room to spare.
std::string utc_time(const char* fmt, std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

// Describes each instrument as a US dollar stock. The caller chooses the exchange: "SMART" for
// orders and contract details, the instrument's own for positions, "ISLAND" for executions. Fields
// not set here keep their defaults.
Contract contract_of(const Instrument& i, std::string exchange) {
    Contract c;
    // Con ids are 32-bit on this side, so instrument ids have to fit in that range.
    c.con_id = static_cast<std::int32_t>(i.id);
    c.symbol = i.symbol;
    c.sec_type = "STK";
    c.exchange = std::move(exchange);
    c.currency = "USD";
    c.local_symbol = i.symbol;
    c.trading_class = i.trading_class;
    return c;
}

std::string upper(std::string s) {
    // The cast to unsigned char matters: std::toupper is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

}  // namespace

struct Session;

// A book row as a depth subscriber sees it.
struct DepthRow {
    double price = 0;
    double size = 0;
    // Stays empty for subscriptions that are not smart, whose rows are whole price levels.
    std::string maker;
    // Compares price, size and maker, so a change in any one of them makes send_depth_side send
    // the row again.
    bool operator==(const DepthRow&) const = default;
};

// One reqMktDepth of a client, with the rows it was last sent, per side.
struct DepthSub {
    std::string symbol;
    // Limits each side separately: 10 means up to ten bids and ten asks.
    std::size_t rows = 0;
    bool smart = false;
    std::vector<DepthRow> bids, asks;
};

// One reqMktData of a client: the quote it was last sent, to send only what changed.
struct QuoteSub {
    std::string symbol;
    bool delayed = false;  // serves the delayed tick types, the market of `data_delay` ago
    // Empty until the first quote goes out, which makes send_quote treat the whole quote as new.
    std::optional<Quote> sent;
};

// Tick types of the quote fields, live and delayed.
struct QuoteTicks {
    // The two tables below fill these by position, so reordering the fields would silently swap
    // tick types.
    int bid, ask, last, bid_size, ask_size, last_size, volume, last_time;
};
constexpr QuoteTicks kLiveTicks{1, 2, 4, 0, 3, 5, 8, 45};
constexpr QuoteTicks kDelayedTicks{66, 67, 68, 69, 70, 71, 74, 88};

// Paper accounts get this many depth subscriptions at once (error 309 past it).
constexpr std::size_t kMaxDepthSubscriptions = 3;

struct TwsServer::Impl {
    explicit Impl(TwsSimOptions o) : opts(std::move(o)) {}

    TwsSimOptions opts;
    // Declared ahead of the acceptor and the timer because both are built on it and have to be
    // destroyed before it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer pnl_timer{io};
    std::thread thread;
    // Filled in by start from the socket itself, so it is right even when the options ask for port
    // 0 and the system picks one. It is 0 before that.
    std::uint16_t bound_port = 0;
    std::shared_ptr<Market> market;
    Market::Subscription sub;
    TwsBook book;  // I/O thread only
    // Last position sent per (account, symbol): TWS pushes a position when it changes.
    std::map<std::pair<std::string, std::string>, std::pair<double, double>> sent_positions;
    // Keeps each connected session alive; Session::close removes it. Code that closes sessions in
    // a loop therefore walks a copy of the set.
    std::set<std::shared_ptr<Session>> sessions;
    // Belongs to the client id, not the connection: a client that reconnects under the same id
    // goes on from its earlier number.
    std::map<std::int32_t, std::int32_t> next_ids;  // client id -> next order id
    bool ignore_positions = false;                   // I/O thread only
    // Untransmitted orders by (client id, order id); I/O thread only.
    std::map<std::pair<std::int32_t, std::int32_t>, HeldOrder> held;
    // Stamps held orders with their arrival order, which the map loses because it sorts by order
    // id.
    std::uint64_t held_seq = 0;
    // While set, requests are counted but not handled, and Session::send drops what it is given.
    // Connections stay open.
    bool hung = false;                               // I/O thread only

    // Guards counts, which on_message updates on the I/O thread while request_count may read it
    // from another. Mutable so that const methods can lock it.
    mutable std::mutex stats_mu;
    std::map<int, std::size_t> counts;

    // Builds the whole line first and hands it over in one write call, because both the I/O thread
    // and the thread that calls start may log.
    void log(const std::string& line) const {
        if (!opts.log) return;
        const std::string out = "[sim] " + line + "\n";
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
    }

    void accept();
    void tick_pnl();
    void on_event(const MarketEvent& e);
    void on_order(const OrderEvent& e);
    void on_position(const Position& p);
    void on_depth(const Depth& d);
    void on_print(const Print& p);
    void on_quote(const Quote& q);
    // The quote of `symbol` as it stood `data_delay` ago (the oldest known
    // when the run is younger than that).
    std::optional<Quote> delayed_quote(const std::string& symbol) const;
    // Quotes seen per symbol, oldest first, reaching back past `data_delay`.
    std::map<std::string, std::deque<Quote>> quote_history;  // I/O thread only

    std::vector<std::string> account_ids() const {
        std::vector<std::string> ids;
        for (const auto& a : market->accounts()) ids.push_back(a.id);
        return ids;
    }
    bool has_account(const std::string& id) const {
        for (const auto& a : market->accounts()) {
            if (a.id == id) return true;
        }
        return false;
    }

    // Runs f on the I/O thread and waits for its result, so outside callers can use the unlocked
    // state. Without a running loop, before start or after stop, f runs directly on the caller's
    // thread. It must not be called from the I/O thread while the loop runs: that thread would
    // wait for a task only it can execute.
    template <class F>
    auto run_on_io(F&& f) {
        using R = decltype(f());
        std::packaged_task<R()> task(std::forward<F>(f));
        auto fut = task.get_future();
        if (thread.joinable() && !io.stopped()) {
            // Capturing the task by reference works because fut.get() below keeps this stack frame
            // in place until the task has delivered its result.
            asio::post(io, [&task] { task(); });
        } else {
            task();
        }
        return fut.get();
    }
};

// One client connection, from the handshake to the close. It has to be owned by a shared_ptr
// before start is called, since each pending read or write holds a reference through
// shared_from_this and so keeps the object alive until its handler has run.
struct Session : std::enable_shared_from_this<Session> {
    Session(TwsServer::Impl& s, tcp::socket sock) : srv(s), socket(std::move(sock)) {}

    TwsServer::Impl& srv;
    tcp::socket socket;
    char buf[8192];
    std::string prefix;  // bytes of the "API\0" prefix seen so far
    bool hello_done = false;
    wire::FrameReader frames;
    // Empty until startApi succeeds. Handlers dereference it freely because on_message lets
    // nothing but startApi through before that.
    std::optional<std::int32_t> client_id;
    // The front entry is the one being written, and asio reads from its memory, so it must stay in
    // place until the write completes. Appending to a deque does not move it.
    std::deque<std::string> outq;
    // True from the start of a write until the queue is empty. It keeps a single write running,
    // since overlapping writes on one socket could mix their bytes.
    bool writing = false;
    bool close_after_flush = false;
    bool closed = false;
    bool positions_sub = false;
    // Remembered to enforce the limit of two summary requests; cancelling one frees its place.
    std::set<std::int32_t> summary_subs;
    std::map<std::int32_t, std::string> pnl_subs;  // req id -> account
    std::map<std::int32_t, DepthSub> depth_subs;   // req id -> subscription
    std::map<std::int32_t, std::string> tick_subs;    // req id -> symbol (AllLast / Last)
    std::map<std::int32_t, std::int32_t> tick_types;  // req id -> 1 Last / 2 AllLast
    std::map<std::int32_t, QuoteSub> quote_subs;      // req id -> reqMktData
    std::int32_t market_data_type = 1;                // reqMarketDataType: 1 live .. 4 delayed frozen

    std::string who() const { return client_id ? "client " + std::to_string(*client_id) : "new connection"; }

    void start() { read(); }

    // Keeps one read outstanding and starts the next only after on_bytes returns, because the
    // bytes are handled in place in buf and another read would overwrite them.
    void read() {
        auto self = shared_from_this();
        socket.async_read_some(asio::buffer(buf), [self](const boost::system::error_code& ec, std::size_t n) {
            if (ec) {
                self->close();
                return;
            }
            self->on_bytes(std::string_view(self->buf, n));
            if (!self->closed) self->read();
        });
    }

    // Queues the frame and starts a write only if none is running; otherwise the running write
    // picks it up when it finishes. Frames therefore leave in the order they were sent. After a
    // close, or while the server plays hung, the frame is dropped.
    void send(std::string frame) {
        if (closed || srv.hung) return;
        outq.push_back(std::move(frame));
        if (!writing) write();
    }

    void write() {
        writing = true;
        auto self = shared_from_this();
        asio::async_write(socket, asio::buffer(outq.front()), [self](const boost::system::error_code& ec, std::size_t) {
            // The write is over whether it succeeded or failed, so its buffer can go now and not
            // earlier.
            self->outq.pop_front();
            if (ec) {
                self->close();
                return;
            }
            if (!self->outq.empty()) {
                self->write();
            } else {
                self->writing = false;
                // The queue is empty at this point, so a refusal queued before the flag was set
                // has been written in full.
                if (self->close_after_flush) self->close();
            }
        });
    }

    // May be called repeatedly; the second call returns at once. Closing the socket makes pending
    // operations finish with an error, and their handlers call this again.
    void close() {
        if (closed) return;
        closed = true;
        boost::system::error_code ec;
        // The error code overloads are used so that a peer that has already gone does not cause an
        // exception.
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        srv.log(who() + ": disconnected");
        // Drops the server's reference. The callers still hold one of their own, through a
        // handler's self or a copied set, so the object outlives this call.
        srv.sessions.erase(shared_from_this());
    }

    void on_bytes(std::string_view bytes) {
        // The prefix can arrive in pieces. If the first read brings two bytes, need is 4 and both
        // are kept; the next read then has need 2, and only what follows those bytes goes to the
        // frame reader.
        if (!hello_done && prefix.size() < 4) {
            const std::size_t need = 4 - prefix.size();
            prefix.append(bytes.substr(0, need));
            bytes.remove_prefix(std::min(need, bytes.size()));
            // The explicit length is required: built from the literal alone, the view would end
            // before the zero byte and never match four bytes.
            if (prefix.size() == 4 && prefix != std::string_view("API\0", 4)) {
                srv.log("connection without API prefix, closing");
                close();
                return;
            }
        }
        frames.feed(bytes);
        // One read can contain several frames, so the loop drains them. It tests closed each time
        // because a handler may have closed the session in between.
        while (!closed) {
            // There are three outcomes: nothing yet, which waits for more bytes; an error, which
            // ends the connection; or a complete frame.
            auto f = frames.next();
            if (!f) return;
            if (!*f) {
                srv.log(who() + ": unreadable stream (" + f->error().text + "), closing");
                close();
                return;
            }
            if (!hello_done) {
                on_hello(**f);
            } else {
                on_message(**f);
            }
        }
    }

    // Reads the client's version range, a single version counting as both ends: "v100..187" gives
    // 100 and 187, "v178" gives 178 twice. Anything unreadable or reversed closes the connection.
    void on_hello(const std::string& text) {
        hello_done = true;
        // "vMIN..MAX" optionally followed by " +OPTIONS"
        const std::string range = text.substr(0, text.find(' '));
        const auto dots = range.find("..");
        std::optional<std::int64_t> lo, hi;
        if (range.size() > 1 && range[0] == 'v') {
            if (dots == std::string::npos) {
                lo = hi = wire::parse_int(range.substr(1));
            } else {
                lo = wire::parse_int(range.substr(1, dots - 1));
                hi = wire::parse_int(range.substr(dots + 2));
            }
        }
        if (!lo || !hi || *hi < *lo) {
            srv.log("bad version range \"" + text + "\", closing");
            close();
            return;
        }
        // Takes the highest version both sides know. "v100..187" gives 178 and passes; "v100..176"
        // gives 176, below what is spoken here, and "v180..187" gives 178, below the client's
        // minimum, so both are closed.
        const std::int64_t negotiated = std::min<std::int64_t>(*hi, kOurVersion);
        if (negotiated < *lo || negotiated < kOurVersion) {
            srv.log("client range " + range + " does not reach version 178, closing");
            close();
            return;
        }
        // The number announced comes from the options, not from the negotiation. Whatever it says,
        // the messages keep the layout of version 178.
        const int answer = srv.opts.server_version;
        srv.log("hello " + range + ", answering " + std::to_string(answer));
        send(tws::server_version(answer, utc_time("%Y%m%d %H:%M:%S UTC", std::time(nullptr))));
    }

    // Requires the exact field count, message id included. Handlers call it before indexing into
    // f, so their fixed positions are known to exist. A mismatch is answered with error 320 under
    // id -1, and the connection stays open.
    bool expect(const std::vector<std::string>& f, std::size_t n, const char* name) {
        if (f.size() == n) return true;
        const std::string text = std::string("Error reading request: ") + name + " has " + std::to_string(f.size()) +
                                 " fields, expected " + std::to_string(n);
        srv.log(who() + ": " + text);
        send(tws::error(-1, 320, text));
        return false;
    }

    // Text that is not a number, an empty field included, reads as 0. Callers therefore treat 0 as
    // not given, for instance for a con id or a parent id.
    std::int32_t int_field(const std::string& s) {
        auto v = wire::parse_int(s);
        return v ? static_cast<std::int32_t>(*v) : 0;
    }

    void on_message(const std::string& payload) {
        auto fields_r = wire::split_fields(payload);
        if (!fields_r) {
            srv.log(who() + ": " + fields_r.error().text + ", closing");
            close();
            return;
        }
        const auto& f = *fields_r;
        const int id = int_field(f[0]);
        {
            // Counted before the hung and startApi checks, so request_count also shows requests
            // that got no answer. The lock covers just the increment.
            std::lock_guard lock(srv.stats_mu);
            ++srv.counts[id];
        }
        if (srv.hung) return;
        // 71 is startApi. Until it has set a client id, other requests are logged and dropped
        // without a reply.
        if (!client_id && id != 71) {
            srv.log(who() + ": request " + std::to_string(id) + " before startApi ignored");
            return;
        }
        switch (id) {
            case 71: start_api(f); break;
            case 17:
                if (expect(f, 2, "reqManagedAccts")) send(tws::managed_accounts(srv.account_ids()));
                break;
            case 8:
                if (expect(f, 3, "reqIds")) send(tws::next_valid_id(srv.next_ids[*client_id]));
                break;
            case 49:
                if (expect(f, 2, "reqCurrentTime")) send(tws::current_time(std::time(nullptr)));
                break;
            case 62: req_account_summary(f); break;
            case 63:
                if (expect(f, 3, "cancelAccountSummary")) summary_subs.erase(int_field(f[2]));
                break;
            case 61: req_positions(f); break;
            case 64:
                if (expect(f, 2, "cancelPositions")) positions_sub = false;
                break;
            case 92: req_pnl(f); break;
            case 93:
                if (expect(f, 2, "cancelPnL")) pnl_subs.erase(int_field(f[1]));
                break;
            case 3: place_order(f); break;
            case 4: cancel_order(f); break;
            case 16:
                if (expect(f, 2, "reqAllOpenOrders")) open_orders(false);
                break;
            case 5:
                if (expect(f, 2, "reqOpenOrders")) open_orders(true);
                break;
            case 10:
                req_mkt_depth(f);
                break;
            case 11:
                if (expect(f, 4, "cancelMktDepth")) depth_subs.erase(int_field(f[2]));
                break;
            case 97:
                req_tick_by_tick(f);
                break;
            case 98:
                if (expect(f, 2, "cancelTickByTickData")) {
                    tick_subs.erase(int_field(f[1]));
                    // Both maps are keyed by request id and filled together, so they are cleared
                    // together.
                    tick_types.erase(int_field(f[1]));
                }
                break;
            case 1: req_mkt_data(f); break;
            case 2:
                if (expect(f, 3, "cancelMktData")) {
                    const auto req = int_field(f[2]);
                    // erase returns how many entries went, so 0 means that the id was never
                    // subscribed or has already been cancelled.
                    if (quote_subs.erase(req) == 0) {
                        send(tws::error(req, 300, "Can't find EId with tickerId:" + std::to_string(req)));
                    }
                }
                break;
            case 59:
                if (expect(f, 3, "reqMarketDataType")) {
                    const auto type = int_field(f[2]);
                    // Values outside 1 to 4 leave the setting alone. It is read when a quote
                    // subscription is made, so existing subscriptions do not change.
                    if (type >= 1 && type <= 4) market_data_type = type;
                }
                break;
            case 81: matching_symbols(f); break;
            case 9: contract_details(f); break;
            default:
                srv.log(who() + ": request id " + std::to_string(id) + " (" + std::to_string(f.size()) +
                        " fields) not simulated, ignored");
        }
    }

    // Gives the session its client id, then sends the greeting: accounts, next order id and three
    // farm notices. A repeated startApi on the same session is ignored.
    void start_api(const std::vector<std::string>& f) {
        if (client_id) return;
        if (!expect(f, 4, "startApi")) return;
        const std::int32_t cid = int_field(f[2]);
        for (const auto& s : srv.sessions) {
            if (s.get() != this && s->client_id == cid) {
                srv.log("client id " + std::to_string(cid) + " already in use, refusing");
                send(tws::error(-1, 326,
                                "Unable to connect as the client id is already in use. Retry with a unique client id."));
                // client_id stays empty, so nothing more from this connection is handled. The
                // write begun by send completes in a later handler on this same thread, which is
                // why setting the flag after it is early enough.
                close_after_flush = true;
                return;
            }
        }
        client_id = cid;
        // Inserts the configured first id only for a client id not seen before; otherwise the
        // stored number is kept and sent again.
        auto [it, fresh] = srv.next_ids.try_emplace(cid, srv.opts.first_order_id);
        srv.log(who() + ": API started");
        send(tws::managed_accounts(srv.account_ids()));
        send(tws::next_valid_id(it->second));
        send(tws::error(-1, 2104, "Market data farm connection is OK:usfarm"));
        send(tws::error(-1, 2106, "HMDS data farm connection is OK:ushmds"));
        send(tws::error(-1, 2158, "Sec-def data farm connection is OK:secdefnj"));
    }

    // Answers once with a row per account and tag, then the end marker. A third request while two
    // are active gets error 322 until one is cancelled.
    void req_account_summary(const std::vector<std::string>& f) {
        if (!expect(f, 5, "reqAccountSummary")) return;
        const std::int32_t req = int_field(f[2]);
        if (summary_subs.size() >= 2) {
            send(tws::error(req, 322,
                            "Error processing request:-'bW' : cause - Maximum number of account summary requests "
                            "exceeded"));
            return;
        }
        summary_subs.insert(req);
        std::vector<std::string> tags;
        std::size_t start = 0;
        const std::string& list = f[4];
        // Splits the tag list at commas and skips empty pieces, so "A,,B" gives A and B. The last
        // piece has no comma and ends at the text's size; start then moves past the size and the
        // loop ends, for an empty list as well.
        while (start <= list.size()) {
            auto comma = list.find(',', start);
            if (comma == std::string::npos) comma = list.size();
            if (comma > start) tags.push_back(list.substr(start, comma - start));
            start = comma + 1;
        }
        for (const auto& account : srv.account_ids()) {
            const auto m = srv.market->metrics(account);
            if (!m) continue;
            for (const auto& row : summary_rows(*m, tags)) {
                send(tws::account_summary(req, account, row.tag, row.value, row.currency));
            }
        }
        send(tws::account_summary_end(req));
    }

    // Sends the positions of all accounts and an end marker, then leaves the session subscribed so
    // that on_position can push changes. When position requests are being ignored, not even the
    // end marker goes out and no subscription is made.
    void req_positions(const std::vector<std::string>& f) {
        if (!expect(f, 2, "reqPositions")) return;
        if (srv.ignore_positions) return;
        positions_sub = true;
        for (const auto& account : srv.account_ids()) {
            for (const auto& pos : srv.market->positions(account)) {
                // A position whose symbol the market does not know is left out, as there would be
                // no contract to describe it.
                if (auto inst = srv.market->instrument(pos.symbol)) {
                    send(tws::position(account, contract_of(*inst, inst->exchange), pos.quantity, pos.avg_cost));
                }
            }
        }
        send(tws::position_end());
    }

    // The daily figure is the sum of the other two: 120 unrealized and -20 realized give 100. An
    // account without metrics sends nothing.
    void send_pnl(std::int32_t req, const std::string& account) {
        const auto m = srv.market->metrics(account);
        if (!m) return;
        send(tws::pnl(req, m->unrealized_pnl + m->realized_pnl, m->unrealized_pnl, m->realized_pnl));
    }

    void req_pnl(const std::vector<std::string>& f) {
        if (!expect(f, 4, "reqPnL")) return;
        const std::int32_t req = int_field(f[1]);
        if (!srv.has_account(f[2])) {
            send(tws::error(req, 321, "Error validating request:-'bS' : cause - Invalid account code " + f[2]));
            return;
        }
        // Stored so that tick_pnl repeats the figures at each interval; the call below gives the
        // client its first values without waiting for the timer. Reusing a request id switches it
        // to the new account.
        pnl_subs[req] = f[2];
        send_pnl(req, f[2]);
    }

    // Joins two views of one order: the engine's Order supplies prices, quantities and state,
    // while TwsOrder supplies the ids and the time in force the client knows it by.
    OpenOrder open_order_of(const Order& o, const TwsOrder& t, bool with_commission) const {
        OpenOrder r;
        const auto inst = srv.market->instrument(o.symbol);
        r.order_id = t.order_id;
        if (inst) r.contract = contract_of(*inst, "SMART");
        r.action = to_string(o.side);
        r.total_quantity = o.quantity;
        r.order_type = tws_order_type(o.type);
        r.limit_price = o.limit_price;
        r.aux_price = o.stop_price;
        r.tif = t.tif;
        r.oca_group = o.oca_group;
        r.oca_type = static_cast<std::int32_t>(o.oca_type);
        r.parent_id = t.parent_id;
        r.account = o.account;
        r.client_id = t.client_id;
        r.perm_id = t.perm_id;
        r.status = tws_status(o, t);
        // The commission is left unset unless asked for and above zero. on_order asks for it in
        // the second report of a completed order.
        if (with_commission && o.commission > 0) {
            r.commission = o.commission;
            r.commission_currency = "USD";
        }
        return r;
    }

    // Static because it needs nothing from the session; on_order calls it directly for
    // cancellations.
    static OrderStatus status_of(const Order& o, const TwsOrder& t) {
        OrderStatus s;
        s.order_id = t.order_id;
        s.status = tws_status(o, t);
        s.filled = o.filled;
        s.remaining = o.remaining();
        s.avg_fill_price = o.avg_fill_price;
        s.perm_id = t.perm_id;
        s.parent_id = t.parent_id;
        s.last_fill_price = o.last_fill_price;
        s.client_id = t.client_id;
        return s;
    }

    // Sends openOrder before orderStatus, both built from the same order state so that they agree.
    void report(const Order& o, const TwsOrder& t, bool with_commission = false) {
        send(tws::open_order(open_order_of(o, t, with_commission)));
        send(tws::order_status(status_of(o, t)));
    }

    // Answers under the order's own id, which is how the client knows which order failed.
    void reject(std::int32_t order_id, int code, const std::string& text) {
        srv.log(who() + ": order " + std::to_string(order_id) + " rejected: " + text);
        send(tws::error(order_id, code, text));
    }

    // Checks the whole message first and then takes one of three paths: change an order still
    // held, modify one already in the market, or create a new one. New orders pass through
    // srv.held even when they go out at once, so single orders and brackets share transmit_chain.
    void place_order(const std::vector<std::string>& f) {
        if (!expect(f, 114, "placeOrder")) return;
        const std::int32_t order_id = int_field(f[1]);
        const std::string& sec_type = f[4];
        const std::string& action = f[16];
        // Parsed without complaint here; a missing price matters only for order types that need
        // it, and those are checked below.
        const auto qty = wire::parse_double(f[17]);
        const std::string& type = f[18];
        const auto limit = wire::parse_double(f[19]);
        const auto stop = wire::parse_double(f[20]);
        std::string tif = f[21].empty() ? "DAY" : f[21];
        const auto ids = srv.account_ids();
        // An order without an account goes to the market's first one, so the market must have at
        // least one account.
        std::string account = f[23].empty() ? ids.front() : f[23];
        const std::string& oca_group = f[22];
        const bool transmit = f[27] != "0";  // TWS's own default is true
        const std::int32_t parent_id = int_field(f[28]);
        const std::int32_t oca_type = int_field(f[46]);

        // The symbol is tried first, and the con id only when the symbol finds nothing and the id
        // is not empty or "0".
        auto inst = srv.market->instrument(f[3]);
        if (!inst && !f[2].empty() && f[2] != "0") inst = srv.market->instrument(std::int64_t{int_field(f[2])});
        if (sec_type != "STK" && !sec_type.empty()) {
            return reject(order_id, 321, "Error validating request:-'bN' : cause - only stocks are simulated");
        }
        if (!inst) return reject(order_id, 200, "No security definition has been found for the request");
        if (action != "BUY" && action != "SELL") {
            return reject(order_id, 321, "Error validating request:-'bN' : cause - Invalid side " + action);
        }
        if (!qty || *qty <= 0) {
            return reject(order_id, 321, "Error validating request:-'bN' : cause - Invalid order size " + f[17]);
        }
        const bool stop_order = type == "STP" || type == "STP LMT";
        if (type != "MKT" && type != "LMT" && !stop_order) {
            return reject(order_id, 387, "Unsupported order type for this exchange and security type.");
        }
        if ((type == "LMT" || type == "STP LMT") && (!limit || *limit <= 0)) {
            return reject(order_id, 321, "Error validating request:-'bN' : cause - Invalid limit price");
        }
        if (stop_order && (!stop || *stop <= 0)) {
            return reject(order_id, 321, "Error validating request:-'bN' : cause - Invalid aux price");
        }
        // With a tick of 0.01, a stop at 10.005 is refused with error 110.
        if (stop_order && off_tick(*stop, inst->tick_size)) {
            return reject(order_id, 110, "The price does not conform to the minimum price variation for this contract.");
        }
        if (tif != "DAY" && tif != "GTC" && tif != "IOC") {
            return reject(order_id, 321, "Error validating request:-'bN' : cause - Invalid time in force " + tif);
        }
        if (!srv.has_account(account)) {
            return reject(order_id, 321, "Error validating request:-'bN' : cause - Invalid account code " + account);
        }
        if (oca_type < 0 || oca_type > 3) {
            return reject(order_id, 321, "Error validating request:-'bN' : cause - Invalid OCA type " + f[46]);
        }
        // A parent must be an order of this client still held or working
        // (TWS answers 135 when a child names one it cannot find).
        if (parent_id != 0 && !srv.held.contains({*client_id, parent_id})) {
            const TwsOrder* p = srv.book.by_wire(*client_id, parent_id);
            const auto po = p ? srv.market->order(p->engine_id) : std::nullopt;
            // A parent that is already filled, cancelled or rejected counts as not found, like one
            // that never existed.
            if (!po || is_final(po->state)) {
                return reject(order_id, 135, "Can't find order with id =" + std::to_string(parent_id));
            }
        }
        // The checks above leave four types, so whatever is not matched by the first three is STP
        // LMT.
        const OrderType engine_type = type == "MKT"   ? OrderType::Market
                                      : type == "LMT" ? OrderType::Limit
                                      : type == "STP" ? OrderType::StopMarket
                                                      : OrderType::StopLimit;
        // Drops prices the type does not use, so a market order that arrives with a limit field
        // does not pass it to the engine.
        const std::optional<double> engine_limit = has_limit(engine_type) ? limit : std::nullopt;
        const std::optional<double> engine_stop = stop_order ? stop : std::nullopt;

        std::int32_t& next = srv.next_ids[*client_id];
        // The id is looked up among held orders before the book. Quantity, type, prices and time
        // in force are replaced; the rest of the held request stays as first sent.
        if (auto h = srv.held.find({*client_id, order_id}); h != srv.held.end()) {
            // Changed before it was sent: it stays held, or goes with its chain now.
            h->second.request.quantity = *qty;
            h->second.request.type = engine_type;
            h->second.request.limit_price = engine_limit;
            h->second.request.stop_price = engine_stop;
            h->second.tif = tif;
            // The root of the chain is the named parent, or this order itself if it has none.
            if (transmit) transmit_chain(parent_id != 0 ? parent_id : order_id);
            return;
        }
        if (TwsOrder* existing = srv.book.by_wire(*client_id, order_id)) {
            const auto current = srv.market->order(existing->engine_id);
            // Finished orders cannot be changed: a filled one gives error 104, any other finished
            // or missing one 103, as its id is used up.
            if (!current || is_final(current->state)) {
                const bool filled = current && current->state == OrderState::Filled;
                return reject(order_id, filled ? 104 : 103, filled ? "Can't modify a filled order." : "Duplicate order id");
            }
            // Same id on a working order modifies it: the message carries the
            // whole order, its OCA group included (a parentId of 0 leaves a
            // child with its parent: TWS takes such changes of a bracket's legs).
            existing->tif = tif;
            // Success sends nothing from here; the client is told through the order event that
            // on_order handles.
            auto r = srv.market->modify_order(existing->engine_id, *qty, engine_type, engine_limit, engine_stop,
                                              oca_group,
                                              oca_type == 0 ? OcaType::ReduceWithoutBlock
                                                            : static_cast<OcaType>(oca_type));
            if (!r) return reject(order_id, 321, "Error validating request:-'bN' : cause - " + r.error());
            srv.log(who() + ": order " + std::to_string(order_id) + " modified");
            return;
        }
        // Ids must grow within a client, but gaps are allowed. If 5 is expected and 8 arrives, the
        // next becomes 9 and 5 to 7 are refused from then on. An order turned down by the checks
        // above does not reach this point, so its id remains usable.
        if (order_id < next) return reject(order_id, 103, "Duplicate order id");
        next = order_id + 1;

        OrderRequest req;
        req.account = account;
        req.symbol = inst->symbol;
        req.side = action == "BUY" ? Side::Buy : Side::Sell;
        req.type = engine_type;
        req.quantity = *qty;
        req.limit_price = engine_limit;
        req.stop_price = engine_stop;
        // A stock stop's default trigger method (0) is the last trade; 1 and 4
        // ask for the bid/ask.
        const std::string& method = f[32];
        req.trigger = method == "1" || method == "4" ? StopTrigger::Touch : StopTrigger::Last;
        req.tif = tif == "GTC" ? TimeInForce::Gtc : tif == "IOC" ? TimeInForce::Ioc : TimeInForce::Day;
        // Names the order by client and id: client 7, order 12 becomes "tws:7:12".
        req.client_ref = "tws:" + std::to_string(*client_id) + ":" + std::to_string(order_id);
        req.oca_group = oca_group;
        // 0 is TWS's default for a group: reduce the others, no block.
        req.oca_type = oca_type == 0 ? OcaType::ReduceWithoutBlock : static_cast<OcaType>(oca_type);
        srv.log(who() + ": order " + std::to_string(order_id) + " " + action + " " + f[17] + " " + inst->symbol + " " +
                type + (has_limit(engine_type) ? " " + f[19] : "") + (stop_order ? " stop " + f[20] : "") + " " + tif +
                " " + account + (parent_id ? " parent " + std::to_string(parent_id) : "") +
                (oca_group.empty() ? "" : " oca " + oca_group + "/" + std::to_string(oca_type)) +
                (transmit ? "" : " (held, transmit 0)"));
        // A held order gets no answer: neither the market nor the book knows it yet.
        if (!transmit) {
            srv.held[{*client_id, order_id}] = HeldOrder{std::move(req), parent_id, tif, srv.held_seq++};
            return;
        }
        // A transmitted child releases its whole chain. With parent 10 and child 11 held and child
        // 12 sent with transmit on, all three go out now, starting from root 10.
        if (parent_id != 0) {
            srv.held[{*client_id, order_id}] = HeldOrder{std::move(req), parent_id, tif, srv.held_seq++};
            return transmit_chain(parent_id);
        }
        srv.held[{*client_id, order_id}] = HeldOrder{std::move(req), 0, tif, srv.held_seq++};
        transmit_chain(order_id);  // with the children held under it, if any
    }

    // Sends the held orders of the chain under `root` (the parent first, then
    // its children in the order they came) to the market.
    void transmit_chain(std::int32_t root) {
        std::vector<std::pair<std::uint64_t, std::int32_t>> chain;
        for (const auto& [key, h] : srv.held) {
            // Order ids are unique only within a client, so the client id must match too; another
            // client may hold an order with the same number.
            if (key.first == *client_id && (key.second == root || h.parent_id == root)) chain.emplace_back(h.seq, key.second);
        }
        // Sorts by arrival number. place_order accepts a child only once its parent is known, so a
        // held parent has the lowest number and comes first.
        std::sort(chain.begin(), chain.end());
        std::vector<HeldOrder> orders;
        std::vector<std::int32_t> ids;
        for (const auto& [seq, id] : chain) {
            // extract takes the entry out of the map and allows its contents to be moved. The loop
            // runs over chain and not over held, so removing entries does not disturb it.
            orders.push_back(std::move(srv.held.extract({*client_id, id}).mapped()));
            ids.push_back(id);
        }
        if (orders.empty()) return;
        // The engine's events for these orders (acceptance, fills, rejection)
        // are posted to this thread and run after this handler, by which time
        // the orders are in the book.
        if (ids.front() == root) {
            // The parent goes with its children: none of it trades before they are in.
            std::vector<OrderRequest> children;
            for (std::size_t i = 1; i < orders.size(); ++i) children.push_back(orders[i].request);
            const auto placed = srv.market->place_chain(orders.front().request, std::move(children));
            // Matches results to wire ids by index, so it relies on place_chain returning the
            // parent first and the children in the order given.
            for (std::size_t i = 0; i < placed.size(); ++i) book_order(placed[i].id, ids[i], orders[i]);
            return;
        }
        // Reached when the parent was sent earlier and only children were held. They are attached
        // to it by its engine id, which the book provides.
        const TwsOrder* parent = srv.book.by_wire(*client_id, root);
        for (std::size_t i = 0; i < orders.size(); ++i) {
            orders[i].request.parent_id = parent ? parent->engine_id : -1;  // -1: none, the engine refuses it
            book_order(srv.market->place_order(orders[i].request).id, ids[i], orders[i]);
        }
    }

    // Records which wire order an engine order belongs to, so that on_order can route its events.
    // parent_id stores the client's id for the parent, not the engine's.
    void book_order(OrderId engine_id, std::int32_t order_id, const HeldOrder& h) {
        TwsOrder& t = srv.book.add({engine_id, order_id, *client_id, srv.book.next_perm_id(), h.tif});
        t.parent_id = h.parent_id;
    }

    // Has four outcomes: ignored by option without any reply, a held order dropped on the spot, a
    // working order passed to the market, or error 10147 when there is nothing to cancel.
    void cancel_order(const std::vector<std::string>& f) {
        if (!expect(f, 4, "cancelOrder")) return;
        const std::int32_t order_id = int_field(f[2]);
        if (srv.opts.ignore_cancels) {
            srv.log(who() + ": cancel of order " + std::to_string(order_id) + " ignored (hung gateway)");
            return;
        }
        if (srv.held.contains({*client_id, order_id})) {
            // Never sent: it goes with its held children, and nothing traded.
            std::erase_if(srv.held, [&](const auto& kv) {
                // Matches the order itself and the held children that name it as parent, for this
                // client only.
                return kv.first.first == *client_id &&
                       (kv.first.second == order_id || kv.second.parent_id == order_id);
            });
            // Filled in by hand because the market has never seen the order and will send no event
            // for it.
            OrderStatus s;
            s.order_id = order_id;
            s.status = "Cancelled";
            s.client_id = *client_id;
            send(tws::order_status(s));
            send(tws::error(order_id, 202, "Order Canceled - reason:"));
            srv.log(who() + ": held order " + std::to_string(order_id) + " cancelled");
            return;
        }
        TwsOrder* t = srv.book.by_wire(*client_id, order_id);
        const auto current = t ? srv.market->order(t->engine_id) : std::nullopt;
        // Starts out as a failure, so an unknown or already finished order reaches the error
        // answer without a call to the market.
        std::expected<Order, std::string> cancelled = std::unexpected("not found");
        if (current && !is_final(current->state)) {
            // on_order reads this flag to decide whether the cancellation also earns a 202
            // message, so it is set before the market is asked.
            t->cancel_requested = true;
            cancelled = srv.market->cancel_order(t->engine_id);
        }
        if (!cancelled) {  // unknown, or filled or cancelled meanwhile
            send(tws::error(order_id, 10147,
                            "OrderId " + std::to_string(order_id) + " that needs to be cancelled is not found."));
            return;
        }
        srv.log(who() + ": order " + std::to_string(order_id) + " cancelled");
        // The engine's event reports the cancellation (orderStatus, then 202).
    }

    // Reports working orders, either of all clients or of this one, and always finishes with the
    // end marker. Held orders are not listed, since they enter the book only when transmitted.
    void open_orders(bool own_only) {
        for (const auto& [engine_id, t] : srv.book.all()) {
            const auto o = srv.market->order(engine_id);
            if (!o || is_final(o->state)) continue;
            if (own_only && t.client_id != *client_id) continue;
            report(*o, t);
        }
        send(tws::open_order_end());
    }

    // The instrument a market data request names (by con id, else symbol), if
    // it is a US stock the market has; otherwise answers error 200.
    std::optional<Instrument> market_data_instrument(std::int32_t req,
                                                     const std::vector<std::string>& f,
                                                     std::size_t contract_at) {
        // contract_at is the position of the con id; symbol, security type and currency follow at
        // offsets 1, 2 and 9. For reqMktDepth that is 3, which puts the currency in field 12.
        const std::int32_t con_id = int_field(f[contract_at]);
        // A con id takes precedence, and the symbol is used only when the id is 0 or missing.
        const auto inst = con_id ? srv.market->instrument(std::int64_t{con_id})
                                 : srv.market->instrument(f[contract_at + 1]);
        const std::string& sec_type = f[contract_at + 2];
        const std::string& currency = f[contract_at + 9];
        if (!inst || !(sec_type.empty() || sec_type == "STK") ||
            !(currency.empty() || currency == "USD")) {
            send(tws::error(req, 200, "No security definition has been found for the request"));
            return std::nullopt;
        }
        return inst;
    }

    // Rows of one side of the engine's book: one per market maker (smart
    // depth names the exchange of each row), or one per price level.
    static std::vector<DepthRow> depth_rows(const std::vector<DepthLevel>& levels,
                                            const DepthSub& sub) {
        std::vector<DepthRow> rows;
        for (const auto& l : levels) {
            if (sub.smart) {
                // A level with three makers turns into three rows at the same price, and each
                // counts towards the row limit.
                for (const auto& m : l.makers) rows.push_back({l.price, m.size, m.name});
            } else {
                rows.push_back({l.price, l.size, {}});
            }
        }
        if (rows.size() > sub.rows) rows.resize(sub.rows);
        return rows;
    }

    // Brings a subscriber's side from what it was sent to `now`, row by row:
    // changed rows are updated, new rows inserted, missing ones deleted from the end.
    void send_depth_side(std::int32_t req, DepthSub& sub, std::int32_t side,
                         std::vector<DepthRow> now) {
        // side is 1 for bids and 0 for asks, both here and on the wire. sent is a reference into
        // the subscription, so the assignment at the end updates what the client is taken to hold.
        auto& sent = side == 1 ? sub.bids : sub.asks;
        // op is 0 to insert, 1 to update and 2 to delete the row at position i.
        auto row = [&](std::size_t i, std::int32_t op, const DepthRow& r) {
            const auto pos = static_cast<std::int32_t>(i);
            if (sub.smart) {
                send(tws::market_depth_l2(req, pos, r.maker, op, side, r.price, r.size, true));
            } else {
                send(tws::market_depth(req, pos, op, side, r.price, r.size));
            }
        };
        const std::size_t common = std::min(sent.size(), now.size());
        for (std::size_t i = 0; i < common; ++i) {
            if (!(sent[i] == now[i])) row(i, 1, now[i]);
        }
        for (std::size_t i = common; i < now.size(); ++i) row(i, 0, now[i]);
        // Going from five rows to three deletes positions 4 and then 3. Starting from the end
        // keeps the numbers of the remaining rows valid while the client applies each message.
        for (std::size_t i = sent.size(); i > now.size(); --i) row(i - 1, 2, sent[i - 1]);
        sent = std::move(now);
    }

    void send_depth(std::int32_t req, DepthSub& sub, const Depth& d) {
        send_depth_side(req, sub, 1, depth_rows(d.bids, sub));
        send_depth_side(req, sub, 0, depth_rows(d.asks, sub));
    }

    void req_mkt_depth(const std::vector<std::string>& f) {
        if (!expect(f, 18, "reqMktDepth")) return;
        const std::int32_t req = int_field(f[2]);
        const auto inst = market_data_instrument(req, f, 3);
        if (!inst) return;
        // Asking again under an id already in use replaces that subscription, so it is let through
        // even at the limit.
        if (depth_subs.size() >= kMaxDepthSubscriptions && !depth_subs.contains(req)) {
            send(tws::error(req, 309, "Max number (3) of market depth requests has been reached"));
            return;
        }
        // Zero, a negative number or an unreadable field gives ten rows.
        const std::int32_t rows = int_field(f[15]);
        DepthSub sub{
            inst->symbol, static_cast<std::size_t>(rows > 0 ? rows : 10), f[16] == "1", {}, {}};
        srv.log(who() + ": market depth " + inst->symbol + (sub.smart ? " (smart)" : "") + ", " +
                std::to_string(sub.rows) + " rows");
        // Refers to the stored entry, since the local one has been moved from; send_depth has to
        // record the rows it sends in the map for later comparisons.
        auto& placed = depth_subs[req] = std::move(sub);
        // The book as it stands goes out as inserts; changes follow as the market moves.
        if (const auto d = srv.market->depth(inst->symbol)) send_depth(req, placed, *d);
    }

    // A successful request gets no direct reply; ticks follow from on_print as trades happen. The
    // contract takes up twelve fields from index 2, which puts the tick type at 14.
    void req_tick_by_tick(const std::vector<std::string>& f) {
        if (!expect(f, 17, "reqTickByTickData")) return;
        const std::int32_t req = int_field(f[1]);
        const auto inst = market_data_instrument(req, f, 2);
        if (!inst) return;
        const std::string& type = f[14];
        if (type != "AllLast" && type != "Last") {
            // Quotes tick by tick are not simulated.
            send(tws::error(req, 10189,
                            "Failed to request tick-by-tick data. " + type + " is not supported."));
            return;
        }
        srv.log(who() + ": tick-by-tick " + type + " " + inst->symbol);
        tick_subs[req] = inst->symbol;
        tick_types[req] = type == "Last" ? 1 : 2;
    }

    // Sends what changed of a quote since the subscriber's last one: a price
    // with the size of its side, a size alone, and volume and time with a trade.
    void send_quote(std::int32_t req, QuoteSub& sub, const Quote& q) {
        // The subscription decides which tick numbers are used, so the rest of the method is the
        // same for live and delayed quotes.
        const QuoteTicks& t = sub.delayed ? kDelayedTicks : kLiveTicks;
        const std::optional<Quote>& was = sub.sent;
        auto side = [&](double price, double size, double was_price, double was_size, int price_tick, int size_tick) {
            // A price of zero or less is taken as no quote on that side, and nothing is sent for
            // it.
            if (price <= 0) return;
            // A price tick already contains the size. A bid going from 10.00 x 5 to 10.00 x 8
            // sends just the size, while a move to 10.01 x 8 sends one price tick with size 8.
            if (!was || price != was_price) {
                send(tws::tick_price(req, price_tick, price, size, 1));
            } else if (size != was_size) {
                send(tws::tick_size(req, size_tick, size));
            }
        };
        side(q.bid, q.bid_size, was ? was->bid : 0, was ? was->bid_size : 0, t.bid, t.bid_size);
        side(q.ask, q.ask_size, was ? was->ask : 0, was ? was->ask_size : 0, t.ask, t.ask_size);
        // The volume is compared as well because two trades in a row can have the same price.
        const bool traded = !was || q.volume != was->volume || q.last != was->last;
        if (q.last > 0 && traded) {
            send(tws::tick_price(req, t.last, q.last, q.last_size, 0));
            send(tws::tick_size(req, t.volume, static_cast<double>(q.volume)));
            // The quote's time is in milliseconds and the tick carries whole seconds.
            send(tws::tick_string(req, t.last_time, std::to_string(q.time_ms / 1000)));
        }
        // Stored even if nothing was sent. A side that drops to 0 is remembered as 0, so its price
        // is sent again when it returns.
        sub.sent = q;
    }

    // Checks the request, stores the subscription, announces the data type and tick parameters,
    // and then sends the current quote. Later changes come from on_quote.
    void req_mkt_data(const std::vector<std::string>& f) {
        // msgId, version, reqId, 12 contract fields, delta-neutral flag,
        // generic ticks, snapshot, regulatory snapshot, options.
        if (!expect(f, 20, "reqMktData")) return;
        const std::int32_t req = int_field(f[2]);
        const auto inst = market_data_instrument(req, f, 3);
        if (!inst) return;
        if (f[17] == "1" || f[18] == "1") {
            send(tws::error(req, 321, "Error validating request.-'bW' : cause - Snapshot requests are not simulated"));
            return;
        }
        // An id that is already subscribed does not take up another line, so it may be replaced at
        // the limit.
        if (quote_subs.size() >= srv.opts.market_data_lines && !quote_subs.contains(req)) {
            send(tws::error(req, 101, "Max number of tickers has been reached."));
            return;
        }
        bool delayed = false;
        if (srv.opts.no_market_data) {
            // Without live data, a client that asked for type 1 or 2 is refused with 354. One that
            // chose 3 or 4 gets the 10167 notice and a delayed subscription.
            if (market_data_type < 3) {
                send(tws::error(req, 354,
                                "Requested market data is not subscribed. Check API status by selecting the Account "
                                "menu then under Management choose Market Data Subscription Manager and/or check the "
                                "settings in your account."));
                return;
            }
            send(tws::error(req, 10167, "Requested market data is not subscribed. Displaying delayed market data."));
            delayed = true;
        }
        srv.log(who() + ": quotes " + inst->symbol + (delayed ? " (delayed)" : ""));
        // Holds a reference to the stored entry because send_quote writes the last sent quote into
        // it.
        auto& sub = quote_subs[req] = QuoteSub{inst->symbol, delayed, std::nullopt};
        send(tws::market_data_type(req, delayed ? 3 : 1));
        send(tws::tick_req_params(req, inst->tick_size, "9c0001", 3));
        const auto q = delayed ? srv.delayed_quote(inst->symbol) : srv.market->quote(inst->symbol);
        if (q) send_quote(req, sub, *q);
    }

    // Finds instruments whose symbol starts with the pattern or whose description contains it. The
    // pattern is upper-cased first, and so is the description. An empty pattern is answered with
    // an empty list.
    void matching_symbols(const std::vector<std::string>& f) {
        if (!expect(f, 3, "reqMatchingSymbols")) return;
        const std::int32_t req = int_field(f[1]);
        const std::string pattern = upper(f[2]);
        std::vector<wire::SymbolSample> samples;
        if (!pattern.empty()) {
            auto all = srv.market->instruments();
            // Sorted before matching so that the cut at 16 keeps the same symbols each time.
            std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.symbol < b.symbol; });
            for (const auto& inst : all) {
                if (inst.symbol.rfind(pattern, 0) != 0 && upper(inst.description).find(pattern) == std::string::npos) {
                    continue;
                }
                wire::SymbolSample s;
                s.contract.con_id = static_cast<std::int32_t>(inst.id);
                s.contract.symbol = inst.symbol;
                s.contract.sec_type = "STK";
                s.contract.primary_exchange = inst.exchange;
                s.contract.currency = "USD";
                if (inst.exchange == "NASDAQ") s.derivative_sec_types = {"CFD", "OPT", "WAR"};
                s.description = inst.description;
                samples.push_back(std::move(s));
                if (samples.size() == 16) break;  // TWS answers at most 16 matches
            }
        }
        send(tws::symbol_samples(req, samples));
    }

    // Answers with one contract and an end marker, or with error 200 alone when there is no match.
    // An empty security type or currency counts as stock and US dollars.
    void contract_details(const std::vector<std::string>& f) {
        if (!expect(f, 19, "reqContractDetails")) return;
        const std::int32_t req = int_field(f[2]);
        const std::int32_t con_id = int_field(f[3]);
        const auto inst = con_id ? srv.market->instrument(std::int64_t{con_id}) : srv.market->instrument(f[4]);
        const bool stock = f[5].empty() || f[5] == "STK";
        const bool usd = f[12].empty() || f[12] == "USD";
        if (!inst || !stock || !usd) {
            send(tws::error(req, 200, "No security definition has been found for the request"));
            return;
        }
        wire::ContractDetails d;
        d.req_id = req;
        d.contract = contract_of(*inst, "SMART");
        d.contract.primary_exchange = inst->exchange;
        d.market_name = inst->trading_class;
        d.min_tick = 0.01;
        d.order_types = kOrderTypes;
        d.valid_exchanges = kValidExchanges;
        d.price_magnifier = 1;
        d.long_name = inst->description;
        d.industry = inst->sector;
        d.category = inst->industry;
        d.subcategory = inst->industry;
        d.time_zone_id = "US/Eastern";
        const std::time_t now = std::time(nullptr);
        const std::string today = utc_time("%Y%m%d", now);
        // 86400 is the number of seconds in a day. The hours below cover two days separated by a
        // semicolon, each written as date:start-date:end.
        const std::string tomorrow = utc_time("%Y%m%d", now + 86400);
        d.trading_hours = today + ":0400-" + today + ":2000;" + tomorrow + ":0400-" + tomorrow + ":2000";
        d.liquid_hours = today + ":0930-" + today + ":1600;" + tomorrow + ":0930-" + tomorrow + ":1600";
        d.ev_multiplier = 0;
        char isin[32];
        // Joins a fixed start, up to three letters of the symbol and the last three digits of the
        // id: symbol ABCD with id 12005 gives "US0000ABC005".
        std::snprintf(isin, sizeof isin, "US0000%s%03d", inst->symbol.substr(0, 3).c_str(),
                      static_cast<int>(inst->id % 1000));
        d.sec_ids = {{"ISIN", isin}};
        d.agg_group = 1;
        std::string rules;
        // The first pass adds "26" and the others ",26", which makes 25 entries, as many as
        // kValidExchanges has names.
        for (int i = 0; i < 25; ++i) rules += i ? ",26" : "26";
        d.market_rule_ids = rules;
        d.stock_type = "COMMON";
        d.min_size = 0.0001;
        d.size_increment = 0.0001;
        d.suggested_size_increment = 100;
        send(tws::contract_data(d));
        send(tws::contract_data_end(req));
    }
};

// Accepts one connection and then calls itself to wait for the next. An error ends the chain, as
// happens when stop closes the acceptor.
void TwsServer::Impl::accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket sock) {
        if (ec) return;  // acceptor closed
        boost::system::error_code ignore;
        // Turns off the delay that TCP uses to gather small writes, so short messages go out at
        // once. If the option cannot be set, the connection is used anyway.
        sock.set_option(tcp::no_delay(true), ignore);
        auto s = std::make_shared<Session>(*this, std::move(sock));
        sessions.insert(s);
        s->start();
        accept();
    });
}

// Each expiry sends fresh figures to the P&L subscribers and sets the timer again. Cancelling the
// timer delivers an error to the handler, which ends the cycle.
void TwsServer::Impl::tick_pnl() {
    pnl_timer.expires_after(opts.pnl_interval);
    pnl_timer.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        auto copy = sessions;
        for (const auto& s : copy) {
            for (const auto& [req, account] : s->pnl_subs) s->send_pnl(req, account);
        }
        tick_pnl();
    });
}

// Passes each kind of event to its handler and ignores the rest. The subscription in the
// constructor filters by the same five kinds, so a new one has to be added in both places.
void TwsServer::Impl::on_event(const MarketEvent& e) {
    if (const auto* o = std::get_if<OrderEvent>(&e)) return on_order(*o);
    if (const auto* p = std::get_if<PositionEvent>(&e)) return on_position(p->position);
    if (const auto* d = std::get_if<DepthEvent>(&e)) return on_depth(d->depth);
    if (const auto* p = std::get_if<PrintEvent>(&e)) return on_print(p->print);
    if (const auto* q = std::get_if<QuoteEvent>(&e)) return on_quote(q->quote);
}

// Each subscriber has its own row limit and last sent rows, so the difference is worked out
// separately for each of them.
void TwsServer::Impl::on_depth(const Depth& d) {
    auto copy = sessions;
    for (const auto& s : copy) {
        for (auto& [req, sub] : s->depth_subs) {
            if (sub.symbol == d.symbol) s->send_depth(req, sub, d);
        }
    }
}

// Picks the newest quote that is at least data_delay old. With quotes at 0, 10 and 20 seconds, a
// delay of 20 and the clock at 35, the cutoff is 15 and the quote from second 10 is returned. With
// no history it falls back to the market's current quote.
std::optional<Quote> TwsServer::Impl::delayed_quote(const std::string& symbol) const {
    auto it = quote_history.find(symbol);
    if (it == quote_history.end() || it->second.empty()) return market->quote(symbol);
    const auto cutoff = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()) -
                        opts.data_delay;
    const Quote* pick = &it->second.front();
    for (const auto& q : it->second) {
        // The history runs from oldest to newest, so the first quote past the cutoff ends the
        // search.
        if (std::chrono::milliseconds(q.time_ms) > cutoff) break;
        pick = &q;
    }
    return *pick;
}

void TwsServer::Impl::on_quote(const Quote& q) {
    if (opts.no_market_data) {
        // Kept only as far back as the delay reaches, plus the one quote standing then.
        auto& h = quote_history[q.symbol];
        if (h.empty()) {
            // On the first event for a symbol, the market's own quote is kept as a starting point
            // if it is older than the event.
            if (auto first = market->quote(q.symbol); first && first->time_ms < q.time_ms) h.push_back(*first);
        }
        h.push_back(q);
        // The front is dropped only while the second entry is also at or before the cutoff. With
        // quotes at 0, 10 and 20 and a cutoff of 15, the first goes and the one from 10 stays,
        // because it was the quote in force at 15.
        const auto cutoff = std::chrono::milliseconds(q.time_ms) - opts.data_delay;
        while (h.size() > 1 && std::chrono::milliseconds(h[1].time_ms) <= cutoff) h.pop_front();
    }
    auto copy = sessions;
    for (const auto& s : copy) {
        for (auto& [req, sub] : s->quote_subs) {
            if (sub.symbol != q.symbol) continue;
            if (sub.delayed) {
                // A new quote is only the occasion to look: the subscriber gets the one from
                // data_delay ago, and send_quote sends nothing if that has not changed.
                if (auto d = delayed_quote(q.symbol)) s->send_quote(req, sub, *d);
            } else {
                s->send_quote(req, sub, q);
            }
        }
    }
}

void TwsServer::Impl::on_print(const Print& p) {
    auto copy = sessions;
    for (const auto& s : copy) {
        for (const auto& [req, symbol] : s->tick_subs) {
            if (symbol != p.symbol) continue;
            // Uses the type stored when the client subscribed, and turns the trade time from
            // milliseconds into seconds.
            s->send(tws::tick_by_tick_last(req, s->tick_types[req], p.time_ms / 1000, p.price,
                                           p.size, 0, p.exchange, ""));
        }
    }
}

// Reports an engine change of one of our orders to the client that placed it,
// as TWS does: openOrder/orderStatus on acceptance, execDetails, status and
// commissionReport on each fill, orderStatus and 202 on a cancel, 201 on a
// rejection.
void TwsServer::Impl::on_order(const OrderEvent& e) {
    TwsOrder* t = book.by_engine(e.order.id);
    if (!t) return;  // placed through another front
    const Order& o = e.order;
    // Stays null when the client is not connected. The flags on the order are still updated below,
    // so they are right if that client comes back.
    std::shared_ptr<Session> s;
    for (const auto& c : sessions) {
        if (c->client_id == t->client_id && !c->closed) s = c;
    }
    if (e.fill) {
        // Set before the session check and before any report, so that the fill is remembered with
        // nobody listening.
        t->submitted = true;
        if (!s) return;
        const auto inst = market->instrument(o.symbol);
        // The same id goes into the execution and the commission report, which is how the client
        // pairs them.
        const std::string exec_id = tws_exec_id(e.fill->id);
        wire::Execution x;
        x.req_id = -1;
        x.order_id = t->order_id;
        if (inst) x.contract = contract_of(*inst, "ISLAND");
        x.exec_id = exec_id;
        x.time = utc_time("%Y%m%d  %H:%M:%S", static_cast<std::time_t>(e.fill->time_ms / 1000));
        x.account = o.account;
        x.exchange = "ISLAND";
        x.side = o.side == Side::Buy ? "BOT" : "SLD";
        x.shares = e.fill->quantity;
        x.price = e.fill->price;
        x.perm_id = t->perm_id;
        x.client_id = t->client_id;
        // Shares are those of this fill and cum_qty those of the whole order: after fills of 30
        // and 20, the second message says 20 and 50.
        x.cum_qty = o.filled;
        x.avg_price = o.avg_fill_price;
        x.last_liquidity = 2;
        s->send(tws::exec_details(x));
        s->report(o, *t);
        // A completed order is reported a second time, now with its commission; the first report
        // left it out.
        if (o.state == OrderState::Filled) s->report(o, *t, true);
        wire::CommissionReport c;
        c.exec_id = exec_id;
        c.commission = e.fill->commission;
        c.currency = "USD";
        c.realized_pnl = e.fill->realized_pnl;
        s->send(tws::commission_report(c));
        return;
    }
    switch (o.state) {
        case OrderState::Working:
        case OrderState::PartiallyFilled:
            // Version 1 marks the engine's first event for the order, its acceptance.
            if (o.version == 1) {
                // Accepted: a limit order goes on to work at once; a market
                // order stays PreSubmitted until it fills, a stop until it
                // triggers, a bracket's child until its parent fills.
                if (s) s->report(o, *t);
                if (o.type == OrderType::Market || is_stop(o.type) || o.held) return;
                // Falls through to the report below, so an accepted limit order is reported twice,
                // before and after this flag is set.
                t->submitted = true;
            }
            // On later events this marks a child released by its parent or a stop that has
            // triggered. The flag has to be set before report, which derives the status from it.
            if (!o.held && (o.type == OrderType::Limit || (is_stop(o.type) && o.triggered))) t->submitted = true;
            if (s) s->report(o, *t);
            return;
        case OrderState::Cancelled:
            if (!s) return;
            s->send(tws::order_status(Session::status_of(o, *t)));
            // A cancellation the client did not ask for gets the orderStatus alone.
            if (t->cancel_requested) s->send(tws::error(t->order_id, 202, "Order Canceled - reason:"));
            return;
        case OrderState::Rejected:
            log("order " + std::to_string(t->order_id) + " rejected: " + o.reject_text);
            if (s) s->send(tws::error(t->order_id, 201, "Order rejected - reason:" + o.reject_text));
            return;
        case OrderState::Filled:  // without a fill: a child cut to what it had filled
            if (s) s->report(o, *t);
            return;
    }
}

void TwsServer::Impl::on_position(const Position& p) {
    // A symbol not seen before starts as a pair of zeros, so an event with zero quantity and zero
    // cost is taken as no change.
    auto& sent = sent_positions[{p.account, p.symbol}];
    if (sent == std::pair{p.quantity, p.avg_cost}) return;
    // Recorded whether or not anyone is subscribed, because req_positions reads current positions
    // from the market and later pushes need only the changes.
    sent = {p.quantity, p.avg_cost};
    const auto inst = market->instrument(p.symbol);
    if (!inst) return;
    auto copy = sessions;
    for (const auto& s : copy) {
        if (s->positions_sub) s->send(tws::position(p.account, contract_of(*inst, inst->exchange), p.quantity, p.avg_cost));
    }
}

TwsServer::TwsServer(TwsSimOptions options, std::shared_ptr<Market> market)
    : impl_(std::make_unique<Impl>(std::move(options))) {
    Impl& m = *impl_;
    if (m.opts.accounts.empty()) m.opts.accounts = {"DU1234567"};
    // A market passed in is used as it is, and the seed, symbols, quote rate, cash and positions
    // in the options then have no effect. Otherwise one is built from them.
    if (!market) {
        MarketOptions mo;
        mo.seed = m.opts.seed;
        mo.symbols = m.opts.symbols;
        mo.quote_rate = m.opts.quote_rate;
        mo.accounts.clear();
        for (const auto& a : m.opts.accounts) mo.accounts.push_back({a, is_paper_account(a), m.opts.starting_cash});
        mo.positions = m.opts.positions;
        market = std::make_shared<Market>(std::move(mo));
    }
    m.market = std::move(market);
    // Notes the opening positions as already sent, so that an event that merely repeats one is not
    // pushed as a change. This comes before the subscription, while nothing else uses the map.
    for (const auto& a : m.market->accounts()) {
        for (const auto& p : m.market->positions(a.id)) m.sent_positions[{p.account, p.symbol}] = {p.quantity, p.avg_cost};
    }
    // Engine events are handled on the I/O thread; the TWS front needs
    // order and position changes, and the books and prints it streams (money
    // figures are read when asked for).
    m.sub = m.market->subscribe([&m](const MarketEvent& e) {
        if (std::holds_alternative<OrderEvent>(e) || std::holds_alternative<PositionEvent>(e) ||
            std::holds_alternative<DepthEvent>(e) || std::holds_alternative<PrintEvent>(e) ||
            std::holds_alternative<QuoteEvent>(e)) {
            // The event is copied into the posted handler, which runs after this callback has
            // returned. Impl lives on the heap behind impl_, so the reference to it stays valid.
            asio::post(m.io, [&m, e] { m.on_event(e); });
        }
    });
    // Places a resting sell order under client id 0 and order id 0, so that clients find one they
    // did not place. The book can be filled directly because the I/O thread does not exist yet.
    if (m.opts.foreign_order) {
        OrderRequest r;
        r.account = m.market->accounts().front().id;
        r.symbol = "XYZ";
        r.side = Side::Sell;
        r.type = OrderType::Limit;
        r.quantity = 50;
        r.limit_price = 200;
        r.client_ref = "tws:0:0";
        const Order placed = m.market->place_order(r);
        TwsOrder& t = m.book.add({placed.id, 0, 0, m.book.next_perm_id(), "DAY"});
        t.submitted = true;
    }
}

TwsServer::~TwsServer() { stop(); }

// Opens the listening socket step by step; each step runs only if the ones before it succeeded, so
// ec holds the first failure for the message. On an error no thread is started.
std::expected<void, std::string> TwsServer::start() {
    Impl& m = *impl_;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(m.opts.host, ec);
    if (ec) return std::unexpected("bad address " + m.opts.host + ": " + ec.message());
    tcp::endpoint ep(addr, m.opts.port);
    m.acceptor.open(ep.protocol(), ec);
    // Lets the port be bound again soon after an earlier run has ended.
    if (!ec) m.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) m.acceptor.bind(ep, ec);
    if (!ec) m.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("cannot listen on " + m.opts.host + ":" + std::to_string(m.opts.port) + ": " + ec.message());
    m.bound_port = m.acceptor.local_endpoint().port();
    // The accept and the timer are queued before the thread starts, because io.run returns as soon
    // as it has no work.
    m.accept();
    m.tick_pnl();
    m.thread = std::thread([&m] { m.io.run(); });
    m.log("TWS API (server version 178) on " + m.opts.host + ":" + std::to_string(m.bound_port));
    return {};
}

// Unsubscribes first so that the market posts no new events, then shuts down on the I/O thread and
// joins it. If the server never started or has already stopped, the joinable check returns early,
// so the destructor can always call it. It must not run on the I/O thread, which cannot join
// itself.
void TwsServer::stop() {
    Impl& m = *impl_;
    m.sub.reset();
    if (!m.thread.joinable()) return;
    // Posted instead of run here because the acceptor, timer and sessions belong to the I/O
    // thread.
    asio::post(m.io, [&m] {
        boost::system::error_code ec;
        m.acceptor.close(ec);
        m.pnl_timer.cancel();
        auto copy = m.sessions;
        for (const auto& s : copy) s->close();
    });
    // Let the closes run, then end the loop.
    asio::post(m.io, [&m] { m.io.stop(); });
    m.thread.join();
    // The thread has ended by now, so the set can be cleared from the calling thread.
    m.sessions.clear();
}

std::uint16_t TwsServer::port() const { return impl_->bound_port; }

Market& TwsServer::market() { return *impl_->market; }

// Goes straight to the market on the caller's thread, without passing through run_on_io.
void TwsServer::set_price(const std::string& symbol, double price) {
    impl_->market->set_price(symbol, price);
}

void TwsServer::ignore_position_requests(bool ignore) {
    impl_->run_on_io([&] { impl_->ignore_positions = ignore; });
}

// Returns once the I/O thread has taken over the setting. Requests that arrive while it is on are
// not answered after it is switched off.
void TwsServer::stop_answering(bool hung) {
    impl_->run_on_io([&] { impl_->hung = hung; });
}

void TwsServer::drop_connections() {
    impl_->run_on_io([&] {
        // close removes the session from the set, which would break a loop over the original.
        auto copy = impl_->sessions;
        for (const auto& s : copy) s->close();
    });
}

std::size_t TwsServer::session_count() const {
    return impl_->run_on_io([&] { return impl_->sessions.size(); });
}

std::size_t TwsServer::request_count(int msg_id) const {
    // Takes the mutex instead of going through the I/O thread. find is used so that asking about
    // an id never received does not add an entry.
    std::lock_guard lock(impl_->stats_mu);
    auto it = impl_->counts.find(msg_id);
    return it == impl_->counts.end() ? 0 : it->second;
}

}  // namespace velmora::sim
