// libFuzzer target: one TWS API message payload (the bytes after the length
// prefix) through the field splitter and the message decoder, and on into the
// market data handler of a connection's subscriptions; then the same bytes
// read as a stream of frames, each decoded message handed to one set of
// subscriptions in turn, so a book is built, changed and reset across them.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "ibkr/market_data.hpp"
#include "ibkr/tws/messages.hpp"
#include "ibkr/tws/wire.hpp"

namespace {

namespace tws = velmora::ibkr::tws;
using velmora::ibkr::MarketDataKind;
using velmora::ibkr::MarketDataSubscriptions;

// The request ids of the recorded depth and tick-by-tick vectors.
constexpr std::int32_t kDepthId = 9005;
constexpr std::int32_t kTradesId = 9006;

MarketDataSubscriptions subscribed() {
    MarketDataSubscriptions subs;
    subs.add(kDepthId, "XYZ", MarketDataKind::depth);
    subs.add(kTradesId, "XYZ", MarketDataKind::trades);
    return subs;
}

void handle(MarketDataSubscriptions& subs, const tws::Message& m) {
    if (const auto* d = std::get_if<tws::MarketDepth>(&m)) {
        (void)subs.on_depth(*d);
    } else if (const auto* t = std::get_if<tws::TickByTick>(&m)) {
        (void)subs.on_tick(*t);
    } else if (const auto* e = std::get_if<tws::ErrorMessage>(&m)) {
        (void)subs.describe(e->id);
        (void)subs.on_error(*e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    (void)tws::split_fields(payload);
    (void)tws::decode_server_version(payload);
    if (auto m = tws::decode_message(payload)) {
        auto subs = subscribed();
        handle(subs, *m);
    }

    tws::FrameReader frames;
    frames.feed(payload);
    auto subs = subscribed();
    while (auto f = frames.next()) {
        if (!*f) break;
        if (auto m = tws::decode_message(**f)) handle(subs, *m);
    }
    return 0;
}
