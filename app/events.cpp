/*
 * Passes front-end events and the choice of sender straight to platform::ipc, keeping no state.
 */
#include "app/events.hpp"

#include "platform/ipc/ipc.hpp"

namespace app::events {

void emit(const std::string& event, const platform::json::Json& payload) {
    platform::ipc::emit(event, payload);
}

void set_emitter(Emit e) { platform::ipc::set_emitter(std::move(e)); }

} // namespace app::events
