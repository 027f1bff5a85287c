#pragma once

#include <string>

namespace velmora::ibkr::tws {

// Failure of a TWS API operation. The connector turns these into its own error
// kinds; `text` is meant to be shown as it is.
struct Error {
    enum class Kind {
        connect,       // TCP connect or handshake failed
        timeout,       // no answer within the caller's time limit
        disconnected,  // the connection is closed (by us or by TWS)
        protocol,      // TWS sent something we cannot read
        server,        // TWS answered the request with an error message
        invalid,       // the request itself cannot be encoded
    };

    Kind kind = Kind::protocol;
    std::string text;
    int code = 0;  // TWS error code for Kind::server

    static Error make(Kind k, std::string t, int c = 0) { return Error{k, std::move(t), c}; }
};

}  // namespace velmora::ibkr::tws
