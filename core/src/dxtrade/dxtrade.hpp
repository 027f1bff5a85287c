#pragma once
// The DXtrade connector's entry point for the shell.

#include "broker.hpp"
#include "config.hpp"

namespace velmora::dxtrade {

// Logs in to the configured DXtrade site, opens the push channel on the wanted
// account and returns the session (first state, DxTradeHandle, DxTradeStreamer).
// Blocks for several seconds; runs on a worker thread.
Result<BrokerSession> connect(const Config& config);

}  // namespace velmora::dxtrade
