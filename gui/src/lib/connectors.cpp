#include "lib/connectors.hpp"

#include "dxtrade/dxtrade.hpp"
#include "ibkr/ibkr.hpp"

namespace velmora::gui {

ConnectorRegistry default_connectors() {
    ConnectorRegistry r;
    // Each connector registers itself here with one line, e.g.
    //   r.connectors[BrokerType::dxtrade] = &velmora::dxtrade::connect;
    r.connectors[BrokerType::dxtrade] = &velmora::dxtrade::connect;
    r.connectors[BrokerType::ibkr] = &velmora::ibkr::connect;
    return r;
}

const char* broker_display_name(BrokerType type) {
    return type == BrokerType::ibkr ? "Interactive Brokers" : "DXtrade";
}

}  // namespace velmora::gui
