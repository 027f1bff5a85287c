#pragma once

// A DXtrade web platform stand-in on loopback, trading on the shared market
// engine: the start page with its CSRF token, JSON login, the cookie session,
// the account switch, the REST trading, locate, suggest, instrument and
// history endpoints, and the Atmosphere push channel carrying accounts,
// metrics, positions, orders, quotes, books, time and sales, rejections,
// settings and short-locate traffic. Plain HTTP (no TLS).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "sim/market.hpp"

namespace velmora::sim {

struct DxTradeOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    // The one login the platform knows.
    std::string user = "demo";
    std::string password = "demo";
    // Atmosphere server heartbeat: the padding message sent on a quiet channel.
    std::chrono::milliseconds heartbeat{60000};
    bool log = true;  // request trace on standard error (never secrets)
    // PEM certificate chain and key: serve https/wss instead of http/ws.
    std::string tls_cert;
    std::string tls_key;
};

class DxTradeServer {
  public:
    // The market must outlive the server.
    DxTradeServer(Market& market, DxTradeOptions options);
    ~DxTradeServer();
    DxTradeServer(const DxTradeServer&) = delete;
    DxTradeServer& operator=(const DxTradeServer&) = delete;

    // Binds and starts serving on a thread of its own; reports the bound port.
    std::expected<std::uint16_t, std::string> start();
    void stop();
    std::uint16_t port() const;
    // "http://HOST:PORT", or "https://HOST:PORT" with a certificate.
    std::string base_url() const;

    // Observation for tests; safe from any thread.
    std::size_t channel_count() const;
    // Closes every push channel with a normal Close (as a server restart would).
    void close_channels();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::sim
