// libFuzzer target: one TWS API message payload (the bytes after the length
// prefix) through the field splitter and the message decoder.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ibkr/tws/messages.hpp"
#include "ibkr/tws/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    (void)velmora::ibkr::tws::split_fields(payload);
    (void)velmora::ibkr::tws::decode_server_version(payload);
    (void)velmora::ibkr::tws::decode_message(payload);
    return 0;
}
