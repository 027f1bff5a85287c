#pragma once
// How `connect` reaches a broker: one connect operation per broker kind.
// Tests install a registry with a scripted broker instead of the real ones.

#include <functional>
#include <map>

#include "broker.hpp"
#include "config.hpp"

namespace velmora::gui {

// Logs in and opens a session; blocks (network and login). Called only by the
// connect command, an explicit user action, so it may show a keyring prompt.
using ConnectFn = std::function<Result<BrokerSession>(const Config&)>;

struct ConnectorRegistry {
    // A kind without an entry (or with an empty function) is not in this build.
    std::map<BrokerType, ConnectFn> connectors;
};

// The connectors built into this program.
ConnectorRegistry default_connectors();

// "DXtrade" / "Interactive Brokers".
const char* broker_display_name(BrokerType type);

}  // namespace velmora::gui
