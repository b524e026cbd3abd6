#include "app/events.hpp"

#include <mutex>

#include "platform/shell/shell.hpp"

namespace app::events {

namespace {
std::mutex mu;
Emit& override_slot() {
    static Emit e;
    return e;
}
} // namespace

void emit(const std::string& event, const platform::json::Json& payload) {
    Emit e;
    {
        std::lock_guard lk(mu);
        e = override_slot();
    }
    if (e) return e(event, payload);
    platform::shell::emit(event, payload);
}

void set_emitter(Emit e) {
    std::lock_guard lk(mu);
    override_slot() = std::move(e);
}

} // namespace app::events
