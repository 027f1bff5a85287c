#pragma once
// Short IBKR connector timings for tests against the gateway simulator.

#include <chrono>

#include "ibkr/ibkr.hpp"

namespace velmora::test {

inline ibkr::Timings fast_ibkr_timings() {
    using namespace std::chrono_literals;
    ibkr::Timings t;
    t.connect_timeout = 5s;
    t.request_timeout = 5s;
    t.cancel_timeout = 5s;
    t.position_step = 10ms;
    t.position_rounds = 5;
    t.order_poll = 20ms;
    return t;
}

}  // namespace velmora::test
