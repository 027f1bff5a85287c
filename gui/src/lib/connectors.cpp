#include "lib/connectors.hpp"

#include "dxtrade/dxtrade.hpp"
#include "ibkr/ibkr.hpp"

namespace velmora::gui {

ConnectorRegistry default_connectors() {
    ConnectorRegistry r;
    // Only the connect command runs these, on the user's request: a locked
    // keyring may ask the user to unlock it.
    r.connectors[BrokerType::dxtrade] = [](const Config& config) {
        return velmora::dxtrade::connect(config, Interaction::AllowPrompt);
    };
    r.connectors[BrokerType::ibkr] = &velmora::ibkr::connect;
    return r;
}

const char* broker_display_name(BrokerType type) {
    return type == BrokerType::ibkr ? "Interactive Brokers" : "DXtrade";
}

}  // namespace velmora::gui
