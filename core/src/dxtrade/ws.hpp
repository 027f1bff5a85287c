#pragma once
// The DXtrade push channel: an Atmosphere WebSocket over TCP (TLS for https
// base URLs), opened with the platform page's upgrade headers, read whole
// message by whole message under a time limit, and the initial drain that
// builds the first application state right after the upgrade.
//
// Every message read or sent and the upgrade itself are written to the wire
// trace ([wire/ws-*] lines). A channel is used by one thread at a time: the
// connect sequence, then the stream thread that takes it over.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dxtrade/messages.hpp"
#include "dxtrade/timings.hpp"
#include "dxtrade/tls.hpp"
#include "error.hpp"
#include "state.hpp"

namespace velmora::dxtrade {

enum class WsOpcode { Text, Binary, Ping, Pong, Close, Frame };

// "Text", "Binary", "Ping", "Pong", "Close", "Frame".
std::string_view opcode_name(WsOpcode op);

struct WsCloseFrame {
    std::uint16_t code = 0;
    std::string reason;
};

struct WsMessage {
    WsOpcode opcode = WsOpcode::Text;
    std::string payload;               // data of Text, Binary, Ping and Pong
    std::optional<WsCloseFrame> close;  // a Close that carries a code

    static WsMessage text(std::string s) { return {WsOpcode::Text, std::move(s), {}}; }
    static WsMessage pong(std::string s) { return {WsOpcode::Pong, std::move(s), {}}; }
    static WsMessage close_without_code() { return {WsOpcode::Close, {}, {}}; }

    // What the wire trace shows: the payload, or for a Close the text
    // "code={name} reason={quoted}" (empty without a code); and its length.
    std::string trace_payload() const;
    std::size_t trace_len() const;
};

// Name of a close code: "Normal" for 1000, "Away" for 1001, ...; the number
// for codes without a name.
std::string close_code_name(std::uint16_t code);

// A failed read. `timeout` marks a read that hit its time limit (the channel
// is still usable); anything else means the channel is gone.
struct WsReadError {
    bool timeout = false;
    // "ConnectionClosed" (after a completed close exchange), "AlreadyClosed"
    // (used after closing), "Io/<kind>" for socket failures, "Protocol",
    // "Tls", or "Other".
    std::string category;
    std::string text;
};

class WsChannel {
public:
    ~WsChannel();  // drops the connection without a Close message
    WsChannel(const WsChannel&) = delete;
    WsChannel& operator=(const WsChannel&) = delete;

    // Read time limit of later reads (set_read_timeout).
    void set_read_timeout(std::chrono::milliseconds limit);
    std::chrono::milliseconds read_timeout() const;

    // Reads the next whole message within the read time limit, or within
    // `limit` when given; logs "[wire/ws-rx] ..." for every message. A Ping is
    // returned as a message; the client has then already queued its Pong.
    std::expected<WsMessage, WsReadError> read(
        std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // Logs "[wire/ws-tx] ..." and writes the message. A Pong that answers
    // the Ping just read replaces the client's automatic one, so exactly one
    // Pong goes out. Failures carry the client's error text.
    std::expected<void, std::string> send(const WsMessage& message);

    // Sends a Close without code (failures ignored), waits briefly for the
    // server's answering Close and shuts the connection down.
    void close();

    struct Impl;

private:
    friend Result<std::unique_ptr<WsChannel>> ws_connect(std::string_view, std::string_view,
                                                         const Timings&, const TlsSettings&);
    explicit WsChannel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The base URL with "https://" -> "wss://" and "http://" -> "ws://".
std::string ws_base_url(std::string_view base_url);
// The Atmosphere connector URL for a tracking id ("0" for a new channel).
std::string channel_url(std::string_view base_url, std::string_view tracking_id);
// The base URL after its first "://" up to the first "/" (port kept).
std::string host_header(std::string_view base_url);

// Opens the channel: resolve, TCP (no delay), TLS 1.2+ for wss (verified
// against the system roots and any extra ones, SNI set, host name checked),
// then the upgrade with Host, Cookie, Origin and the standard WebSocket
// headers. Logs the two handshake lines. A secure connection that cannot be
// made fails with a text starting "TLS: " (tls_failure_text).
Result<std::unique_ptr<WsChannel>> ws_connect(std::string_view base_url,
                                              std::string_view cookie_header,
                                              const Timings& timings = {},
                                              const TlsSettings& tls = {});

// Thin forms of the channel operations used by the connect sequence and the
// stream thread.
inline std::expected<WsMessage, WsReadError> ws_read(WsChannel& ch) { return ch.read(); }
Result<void> ws_send(WsChannel& ch, const WsMessage& message);
inline void set_read_timeout(WsChannel& ch, std::chrono::milliseconds limit) {
    ch.set_read_timeout(limit);
}

// "[wire/ws-tx] opcode=Close len=0 local_initiated reason={reason}".
void log_ws_close_local(std::string_view reason);

// Converts the message into broker events and folds them into the state, in order.
void apply_message(AppState& state, DxTradeMessage message);

struct HandshakeResult {
    std::unique_ptr<WsChannel> channel;
    std::string tracking_id;  // empty when the server announced none
    AppState state;
};

// Opens the channel and drains its first frames into a first state: until
// the account list arrives (at most `drain_for_accounts`), then for
// `drain_after_accounts` more. A server Close before the account list fails
// ("server closed connection during handshake (stale session)").
Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie_header,
                                  const Timings& timings = {}, const TlsSettings& tls = {});

}  // namespace velmora::dxtrade
