// velmora-sim: a local stand-in for the brokers velmora talks to. One market
// (sim/market.hpp) behind each protocol front asked for on the command line.
//   velmora-sim --tws 127.0.0.1:4002 [--seed N] [--symbols N] [--quote-rate R]
// Prints "tws listening on HOST:PORT" on standard output once a front accepts
// connections (useful with port 0), then serves until SIGINT/SIGTERM.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "ibkr/tws/wire.hpp"
#include "sim/dxtrade_server.hpp"
#include "sim/market.hpp"
#include "sim/tws_server.hpp"

namespace {

// Splits at the last colon, so a host that contains colons survives: "::1:4002" gives host "::1"
// and port 4002. An empty host, a port that is not an integer or one outside 0 to 65535 is
// refused. On failure the host may already be overwritten, so callers must not use it; the port is
// written on success alone.
bool parse_host_port(const std::string& text, std::string& host, std::uint16_t& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    auto p = velmora::ibkr::tws::parse_int(text.substr(colon + 1));
    if (host.empty() || !p || *p < 0 || *p > 65535) return false;
    port = static_cast<std::uint16_t>(*p);
    return true;
}

// ACCOUNT:SYMBOL:QUANTITY:AVGCOST
bool parse_position(const std::string& text, velmora::sim::SeedPosition& out) {
    // Splits on each colon, so neither the account nor the symbol may contain one.
    // "DU1:XYZ:-50:10.5" gives four parts, then quantity -50 and average cost 10.5. The result is
    // written after both numbers parse, so a refused text leaves out untouched. Whether the
    // account or symbol exists is not checked here.
    std::vector<std::string> parts;
    std::stringstream ss(text);
    for (std::string item; std::getline(ss, item, ':');) parts.push_back(item);
    if (parts.size() != 4) return false;
    auto q = velmora::ibkr::tws::parse_double(parts[2]);
    auto c = velmora::ibkr::tws::parse_double(parts[3]);
    if (!q || !c) return false;
    out = {parts[0], parts[1], *q, *c};
    return true;
}

}  // namespace

// Runs in a fixed order: parse the options, check them, build the option structs, block the stop
// signals, create the market, start the fronts asked for, then wait. Exit code 2 means the checks
// here refused the arguments, 1 that a front did not start, and 0 a stop by signal.
int main(int argc, char** argv) {
    CLI::App app{"velmora-sim: simulated broker endpoints for development and tests"};
    std::string tws_address;
    std::string dxtrade_address;
    std::string dx_user = "demo";
    std::string dx_password = "demo";
    // The initial values from here on are the defaults: CLI11 leaves a variable alone when its
    // option is not given.
    std::uint64_t seed = 1;
    int symbols = 12;
    double quote_rate = 20;
    std::vector<std::string> accounts;
    std::string live_account;
    std::vector<std::string> positions;
    double cash = 100000;
    int pnl_ms = 1000;
    int server_version = 178;
    int first_order_id = 1;
    bool foreign_order = false;
    bool ignore_cancels = false;
    bool quiet = false;
    // The fronts; at least one. Each protocol's options go next to its own.
    app.add_option("--dxtrade", dxtrade_address,
                   "serve the DXtrade web platform (HTTP and push channel) on HOST:PORT (port 0 picks a free one)");
    app.add_option("--user", dx_user, "DXtrade login user name (default demo)");
    app.add_option("--password", dx_password, "DXtrade login password (default demo)");
    std::string tls_cert, tls_key;
    app.add_option("--tls-cert", tls_cert, "serve the DXtrade front over https/wss with this PEM certificate chain");
    app.add_option("--tls-key", tls_key, "the PEM private key of --tls-cert");
    app.add_option("--tws", tws_address, "serve the TWS API on HOST:PORT (port 0 picks a free one)");
    app.add_option("--seed", seed, "seed of the market's random walk (same seed, same moves)");
    // The range check runs during parsing, so a value outside 1 to 500 ends the program before a
    // market is built.
    app.add_option("--symbols", symbols, "number of instruments (the first twelve are fixed)")->check(CLI::Range(1, 500));
    app.add_option("--quote-rate", quote_rate, "price updates per second across the market; 0: prices stand still")
        ->check(CLI::Range(0.0, 100000.0));
    app.add_option("--account", accounts, "paper account id to serve (repeatable; default DU1234567 and DU7654321)");
    app.add_option("--live-account", live_account, "also serve this live (non-paper) account id first, e.g. U1234567");
    app.add_option("--position", positions, "starting position ACCOUNT:SYMBOL:QUANTITY:AVGCOST (repeatable)");
    app.add_option("--cash", cash, "starting cash of every account");
    app.add_option("--pnl-interval-ms", pnl_ms, "period of P&L updates")->check(CLI::Range(10, 3600000));
    app.add_option("--server-version", server_version, "version to answer in the handshake (tests of refusal)");
    app.add_option("--first-order-id", first_order_id, "nextValidId for a new client id");
    app.add_flag("--foreign-order", foreign_order, "show a working order placed outside the API");
    std::size_t market_data_lines = 100;
    bool no_market_data = false;
    app.add_option("--market-data-lines", market_data_lines,
                   "quote lines (reqMktData) a TWS client may hold; past them error 101")
        ->check(CLI::Range(1, 10000));
    app.add_flag("--no-market-data", no_market_data,
                 "TWS accounts without live market data: 354, or 10167 and 15-minute delayed quotes after "
                 "reqMarketDataType 3");
    app.add_flag("--ignore-cancels", ignore_cancels, "never answer cancel requests");
    app.add_flag("--quiet", quiet, "no request trace on standard error");
    // This macro returns from main by itself, on a parse error and also after printing the help
    // text.
    CLI11_PARSE(app, argc, argv);

    // Neither front is required by the parser, because either one alone is enough; this is where
    // "at least one" is enforced.
    if (tws_address.empty() && dxtrade_address.empty()) {
        std::cerr << "velmora-sim: nothing to serve; give --tws HOST:PORT and/or --dxtrade HOST:PORT\n" << app.help();
        return 2;
    }
    velmora::sim::TwsSimOptions opts;
    // An empty address means the front was not asked for, so it must skip the parser, which would
    // refuse it.
    if (!tws_address.empty() && !parse_host_port(tws_address, opts.host, opts.port)) {
        std::cerr << "velmora-sim: --tws wants HOST:PORT, got " << tws_address << "\n";
        return 2;
    }
    velmora::sim::DxTradeOptions dx_opts;
    if (!dxtrade_address.empty() && !parse_host_port(dxtrade_address, dx_opts.host, dx_opts.port)) {
        std::cerr << "velmora-sim: --dxtrade wants HOST:PORT, got " << dxtrade_address << "\n";
        return 2;
    }
    // True when exactly one of the two is given. Both empty means plain HTTP, both set means TLS.
    if (tls_cert.empty() != tls_key.empty()) {
        std::cerr << "velmora-sim: --tls-cert and --tls-key go together\n";
        return 2;
    }
    dx_opts.tls_cert = tls_cert;
    dx_opts.tls_key = tls_key;
    dx_opts.user = dx_user;
    dx_opts.password = dx_password;

    velmora::sim::MarketOptions market_opts;
    market_opts.seed = seed;
    market_opts.symbols = symbols;
    market_opts.quote_rate = quote_rate;
    // The default pair is used when no --account is given, even if --live-account is: that run
    // serves the live account and both paper ones. A single --account replaces the pair.
    if (accounts.empty()) accounts = {"DU1234567", "DU7654321"};
    // Drops any accounts the options start with, so the list holds just those chosen here.
    market_opts.accounts.clear();
    // Pushed before the paper accounts so that it comes first in the list. The false marks it as
    // not paper.
    if (!live_account.empty()) market_opts.accounts.push_back({live_account, false, cash});
    for (const auto& a : accounts) market_opts.accounts.push_back({a, true, cash});
    // One malformed position ends the run, so a typo cannot go unnoticed as an account without its
    // holding.
    for (const auto& p : positions) {
        velmora::sim::SeedPosition position;
        if (!parse_position(p, position)) {
            std::cerr << "velmora-sim: --position wants ACCOUNT:SYMBOL:QUANTITY:AVGCOST, got " << p << "\n";
            return 2;
        }
        market_opts.positions.push_back(position);
    }
    opts.pnl_interval = std::chrono::milliseconds(pnl_ms);
    opts.server_version = server_version;
    opts.first_order_id = first_order_id;
    opts.foreign_order = foreign_order;
    opts.market_data_lines = market_data_lines;
    opts.no_market_data = no_market_data;
    opts.ignore_cancels = ignore_cancels;
    opts.log = !quiet;
    dx_opts.log = !quiet;

    // Block the stop signals before any thread starts, then wait for one here.
    sigset_t stop_signals;
    // New threads inherit the signal mask, so blocking here covers the threads the fronts start
    // later. If one of them had these signals unblocked, SIGINT could end the process by its
    // default action instead of reaching sigwait.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Declared before both fronts and so destroyed after them. The DXtrade front takes the market
    // by reference and relies on this order; the TWS front is given the shared pointer. Both trade
    // on this one market, so an order through one front meets the same engine as the other. The
    // options are moved from and must not be read afterwards.
    auto market = std::make_shared<velmora::sim::Market>(std::move(market_opts));
    std::optional<velmora::sim::TwsServer> server;
    if (!tws_address.empty()) {
        server.emplace(opts, market);
        if (auto r = server->start(); !r) {
            std::cerr << "velmora-sim: " << r.error() << "\n";
            return 1;
        }
        // Prints the port the server reports, not the requested one, which may be 0. std::endl
        // flushes, so a script reading through a pipe sees the line at once.
        std::cout << "tws listening on " << opts.host << ":" << server->port() << std::endl;
    }
    std::optional<velmora::sim::DxTradeServer> dxtrade;
    if (!dxtrade_address.empty()) {
        dxtrade.emplace(*market, dx_opts);
        // If this front fails after the TWS front has started, the return leaves the cleanup of
        // both to their destructors.
        if (auto r = dxtrade->start(); !r) {
            std::cerr << "velmora-sim: " << r.error() << "\n";
            return 1;
        }
        std::cout << "dxtrade listening on " << dx_opts.host << ":" << dxtrade->port() << std::endl;
    }

    // Blocks the main thread until one of the two signals arrives. Which one it was makes no
    // difference to what follows.
    int sig = 0;
    sigwait(&stop_signals, &sig);
    // Stops the fronts in the reverse of their starting order, while the market still exists.
    if (dxtrade) dxtrade->stop();
    if (server) server->stop();
    return 0;
}
