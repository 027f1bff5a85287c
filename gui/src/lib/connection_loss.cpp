#include "lib/connection_loss.hpp"

#include <fmt/format.h>

#include "debug.hpp"
#include "lib/payloads.hpp"
#include "lib/shell.hpp"

namespace velmora::gui {

bool report_stream_end(GuiState& st, EventSink& sink, std::uint64_t session,
                       const std::optional<std::string>& reason) {
    if (*st.stop_requested.lock()) return false;
    {
        // Under the session lock a connect cannot move on between the check
        // and the flag; it sets `connected` only after counting its session,
        // so its flag always lands after ours.
        auto g = st.session.lock();
        if (*g != session) return false;
        *st.connected.lock() = false;
    }
    log_line(fmt::format("[gui-ws] session {} stream ended without a disconnect", session));
    std::string status = reason ? "Connection lost: " + *reason : std::string(kConnectionLost);
    emit_event(sink, kConnectionStatusEvent, to_json(ConnectionStatusPayload{false, std::nullopt, std::move(status)}));
    return true;
}

}  // namespace velmora::gui
