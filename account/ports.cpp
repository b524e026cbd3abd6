/*
 * Keeps one process-wide set of callbacks behind a mutex and hands out copies of it, so callers
 * run a callback without holding that lock and a replacement may happen meanwhile. Empty callbacks
 * are filled in before they are stored, which lets callers invoke each member without testing it
 * first.
 */
#include "account/ports.hpp"

#include <memory>
#include <mutex>

namespace account {

namespace {

Ports with_defaults(Ports p) {
    if (!p.refresh_mine) p.refresh_mine = [] {};
    if (!p.with_voice)
        p.with_voice = [](const std::string& id, Json props) {
            Json out = Json::object();
            out["voice"] = id;
            // Copied in after "voice", so a "voice" key in props wins: id "a" with {"voice": "b"}
            // gives "b". Props that aren't an object add nothing.
            if (props.is_object())
                for (auto& [k, v] : props.items())
                    out[k] = v;
            return out;
        };
    if (!p.mic_exists)
        p.mic_exists = [](std::string_view, std::string_view) -> std::expected<bool, std::string> {
            return std::unexpected("no sound-server probe installed");
        };
    if (!p.mic_state)
        p.mic_state = [](const engine::Devices&) -> std::optional<Ports::MicState> {
            return std::nullopt;
        };
    if (!p.last_mic_test) p.last_mic_test = []() -> std::optional<Json> { return std::nullopt; };
    if (!p.download_failure)
        p.download_failure = []() -> std::optional<Json> { return std::nullopt; };
    if (!p.running) p.running = [] { return Ports::Running{}; };
    return p;
}

struct Slot {
    std::mutex mu;
    Ports ports = with_defaults({});
};
// Never destroyed: detached threads may read it during exit.
Slot& slot() {
    static auto* s = new Slot;
    return *s;
}

} // namespace

void set_ports(Ports p) {
    Ports made = with_defaults(std::move(p));
    std::lock_guard lk(slot().mu);
    slot().ports = std::move(made);
}

Ports ports() {
    std::lock_guard lk(slot().mu);
    return slot().ports;
}

} // namespace account
