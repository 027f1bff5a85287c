#pragma once

// A TWS / IB Gateway stand-in speaking the TWS API socket protocol at server
// version 178, for tests (in-process) and manual runs (velmora-sim).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "sim/market.hpp"

namespace velmora::sim {

struct TwsSimOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    // Accounts to serve; an id starting with D is a paper account, any other
    // a live one (as IB names them).
    std::vector<std::string> accounts = {"DU1234567"};
    double starting_cash = 100000;
    std::vector<SeedPosition> positions;
    // Version answered in the handshake. Anything but 178 only serves to test
    // that clients refuse it; the messages stay those of 178.
    int server_version = 178;
    std::chrono::milliseconds pnl_interval{1000};
    std::int32_t first_order_id = 1;
    bool foreign_order = false;  // a working order placed "in TWS" (client 0, order id 0)
    bool ignore_cancels = false; // never answer cancelOrder (a hung gateway)
    // Quote lines (reqMktData) a client may hold at once; one more is refused
    // with error 101, as TWS does past the account's market data lines.
    std::size_t market_data_lines = 100;
    // An account without market data subscriptions: reqMktData is refused
    // with 354, or, once the client asked for delayed data
    // (reqMarketDataType 3 or 4), answered with 10167 and delayed ticks.
    bool no_market_data = false;
    // How far delayed data lags the market.
    std::chrono::milliseconds data_delay{15 * 60 * 1000};
    bool log = true;             // request trace on standard error
    // The market this server makes when it is given none: a still one by
    // default, so in-process tests see fixed prices.
    std::uint64_t seed = 1;
    int symbols = 12;
    double quote_rate = 0;
};

class TwsServer {
public:
    // Serves `market`, or a market of its own made from the options
    // (accounts, cash, positions, seed, symbols, quote rate) when none is given.
    explicit TwsServer(TwsSimOptions options, std::shared_ptr<Market> market = nullptr);
    ~TwsServer();
    TwsServer(const TwsServer&) = delete;
    TwsServer& operator=(const TwsServer&) = delete;

    // Binds and starts serving on a thread of its own.
    std::expected<void, std::string> start();
    void stop();
    std::uint16_t port() const;

    Market& market();

    // Test controls; safe from any thread.
    void set_price(const std::string& symbol, double price);
    void drop_connections();
    // Leave reqPositions unanswered from now on (a gateway that stopped answering).
    void ignore_position_requests(bool ignore);
    // A hung gateway: connections stay open, but nothing is answered or sent
    // until this is lifted (what was due meanwhile is dropped).
    void stop_answering(bool hung);
    std::size_t session_count() const;
    // Number of requests with this message id received so far (all sessions).
    std::size_t request_count(int msg_id) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::sim
