#pragma once
// What the page hears when a session's push stream ends by itself (the broker
// closed it, the socket broke, the channel fell silent) rather than through
// disconnect or a newer connect.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/gui_state.hpp"
#include "lib/seams.hpp"

namespace velmora::gui {

inline constexpr std::string_view kConnectionLost = "Connection lost: the broker's stream ended";

// When session number `session` is still the current one and no disconnect is
// under way: marks the shell not connected and sends "connection-status"
// (connected false, account null, "Connection lost: " and the connector's
// reason when it gave one, else kConnectionLost). The handle, the state and
// the order journal stay as they are, so get_state still shows the last
// picture and the next connect replaces them as usual. True when it reported.
bool report_stream_end(GuiState& st, EventSink& sink, std::uint64_t session,
                       const std::optional<std::string>& reason = std::nullopt);

}  // namespace velmora::gui
