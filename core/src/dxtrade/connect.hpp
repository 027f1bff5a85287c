#pragma once
// The DXtrade connect sequence with its outside inputs made replaceable:
// where the user name and password come from, the channel's waits and time
// limits, and the HTTP client's limits. The product uses connect(config).

#include <functional>
#include <optional>

#include "broker.hpp"
#include "config.hpp"
#include "credentials.hpp"
#include "dxtrade/http.hpp"
#include "dxtrade/timings.hpp"

namespace velmora::dxtrade {

struct ConnectOptions {
    // The credential store by default.
    std::function<Result<Credentials>()> credentials = [] { return load_credentials(); };
    Timings timings{};
    HttpClient::Limits http_limits{};
};

Result<BrokerSession> connect_with(const Config& config, const ConnectOptions& options);

}  // namespace velmora::dxtrade
