#pragma once
// A shell connected to the in-process simulator, over either of its fronts.

#include "../support/shell_harness.hpp"

#include "dxtrade/connect.hpp"
#include "ibkr/ibkr.hpp"
#include "sim/dxtrade_server.hpp"
#include "sim/tws_server.hpp"

namespace velmora::gui::testing {

inline constexpr const char* kSimAccount = "DU1234567";

// The simulator's own position of `symbol` (0 when it holds none).
inline double sim_position(const sim::Market& m, const std::string& symbol) {
    for (const auto& p : m.positions(kSimAccount))
        if (p.symbol == symbol) return p.quantity;
    return 0;
}

inline dxtrade::ConnectOptions fast_dxtrade_connect() {
    dxtrade::ConnectOptions o;
    o.credentials = [] { return Result<Credentials>(Credentials{"demo", "demo"}); };
    o.timings.drain_for_accounts = 10s;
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
    return o;
}

// Points `c` and `o` at the simulator's TWS front on `port`, as client `client_id`,
// with `timings` (the product's own unless a test asks for shorter ones).
inline void use_tws_front(Config& c, ShellOptions& o, unsigned short port, int client_id,
                          ibkr::Timings timings = {}) {
    c.broker.broker_type = BrokerType::ibkr;
    c.broker.gateway_address = "127.0.0.1:" + std::to_string(port);
    c.broker.client_id = client_id;
    o.connectors.connectors[BrokerType::ibkr] = [timings](const Config& cfg) {
        return ibkr::connect_with(cfg, timings);
    };
}

// Disconnects, lets the journal take what is left, and drops the shell.
inline void end_shell(std::unique_ptr<Shell>& shell) {
    if (!shell) return;
    (void)run(*shell, "disconnect");
    shell->drain_order_log(5s);
    shell.reset();
}

}  // namespace velmora::gui::testing
