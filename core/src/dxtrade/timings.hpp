#pragma once
// The fixed waits and time limits of the DXtrade push channel. The product
// always uses the defaults; tests pass shorter ones.

#include <chrono>

namespace velmora::dxtrade {

struct Timings {
    using ms = std::chrono::milliseconds;

    // Initial drain after the upgrade: wait this long for the account list...
    ms drain_for_accounts{12000};
    // ...then keep reading this long after it arrived.
    ms drain_after_accounts{3000};
    // Read limit of the channel outside the stream thread.
    ms read_timeout{15000};
    // Connect: pause after the account switch request, then drain this long
    // with the shorter read limit.
    ms switch_pause{2000};
    ms switch_drain{2000};
    ms switch_read_timeout{500};
    // Connect: pause after the route message.
    ms route_pause{500};
    // Stream thread: read limit (one Heartbeat per silent period) and the
    // interval of the periodic statistics report.
    ms stream_read_timeout{5000};
    ms periodic_report{30000};
    // A channel silent this long is taken for dead (a peer that vanished
    // without closing the socket). Half way there a Ping is sent; any live
    // server answers it, and whatever arrives restarts the count.
    ms stream_silence_limit{30000};

    // Opening the channel (resolve, connect, TLS, upgrade) and sending one
    // message are bounded so that a dead peer cannot block a thread forever.
    ms open_timeout{30000};
    ms write_timeout{30000};
    // How long a local close waits for the server's answering Close frame.
    ms close_wait{1000};
};

}  // namespace velmora::dxtrade
