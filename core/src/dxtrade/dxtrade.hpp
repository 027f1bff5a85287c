#pragma once
// The DXtrade connector's entry point for the shell.

#include "broker.hpp"
#include "config.hpp"
#include "credentials.hpp"

namespace velmora::dxtrade {

// Logs in to the configured DXtrade site, opens the push channel on the wanted
// account and returns the session (first state, DxTradeHandle, DxTradeStreamer).
// Blocks for several seconds; runs on a worker thread. `interaction` says
// whether reading the stored user name and password may show the keyring's
// unlock prompt (only for the user's own connect).
Result<BrokerSession> connect(const Config& config, Interaction interaction = Interaction::Never);

}  // namespace velmora::dxtrade
