// libFuzzer target: one push-channel frame through the frame reader and the
// conversion into broker events. Also checks the strict JSON reader against
// nlohmann: whatever it accepts, nlohmann must accept and read the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "dxtrade/json_doc.hpp"
#include "dxtrade/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto frame = velmora::dxtrade::parse_atmosphere_frame(text);
    std::vector<velmora::BrokerEvent> events;
    for (auto& m : frame.messages) {
        (void)m.kind_name();
        std::move(m).into_broker_events(events);
    }

    velmora::dxtrade::JsonDoc doc;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t bar = text.find('|', pos);
        const std::string_view part = text.substr(pos, bar == std::string_view::npos ? bar : bar - pos);
        if (doc.parse(part)) {
            auto theirs = nlohmann::json::parse(part, nullptr, false);
            if (theirs.is_discarded()) std::abort();
            const auto replace = nlohmann::json::error_handler_t::replace;
            if (doc.to_json(doc.root()).dump(-1, ' ', false, replace) != theirs.dump(-1, ' ', false, replace))
                std::abort();
            (void)velmora::dxtrade::value_to_string(doc, doc.root());
        }
        if (bar == std::string_view::npos) break;
        pos = bar + 1;
    }
    return 0;
}
