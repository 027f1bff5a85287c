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

}  // namespace velmora::gui::testing
