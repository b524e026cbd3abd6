// Stand-ins for the types that other folders own and the application state holds. Each is
// small on purpose: when the owning folder's type lands, the alias or struct here is replaced
// by that type (see the note on each) and nothing else in app/ changes shape.
#pragma once

#include "library/downloads.hpp"
#include "library/voice_file.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/json/json.hpp"

namespace app {

using platform::json::Json;

// The running engine (engine::Engine). Move-only; dropping it stops the engine and joins its
// control thread, so the stand-in runs `on_drop` exactly once from its destructor.
struct Engine {
    std::function<void()> on_drop;

    Engine() = default;
    explicit Engine(std::function<void()> f) : on_drop(std::move(f)) {}
    Engine(Engine&& o) noexcept : on_drop(std::exchange(o.on_drop, nullptr)) {}
    Engine& operator=(Engine&& o) noexcept {
        if (this != &o) {
            drop();
            on_drop = std::exchange(o.on_drop, nullptr);
        }
        return *this;
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() { drop(); }

private:
    void drop() {
        if (auto f = std::exchange(on_drop, nullptr)) f();
    }
};

// The running recording (engine::Recording). `finish` writes the final file.
struct Recording {
    std::function<std::expected<void, std::string>()> on_finish;
    std::expected<void, std::string> finish() {
        if (auto f = std::exchange(on_finish, nullptr)) return f();
        return {};
    }
};

// The running hear-myself output (engine::Monitor); dropping it stops it.
struct Monitor {
    std::string device;
};

// The hear-myself settings (engine::Hear).
struct Hear {
    std::optional<std::string> device_id;
    float volume = 1.0f;
};

// An installed voice's description.
using VoiceFile = library::VoiceFile;

// The live voice processor (voice::Converter), as the control server's loader hands it out.
struct Converter {};

// One effect specification (fx::FxSpec).
using FxSpec = Json;

// The speech-gate settings and their reader (engine::GateSettings, read_gate_settings).
struct GateSettings {
    bool enabled = true;
    float sensitivity = 0.5f;
    uint32_t hold_ms = 100;
    bool operator==(const GateSettings&) const = default;
};
GateSettings read_gate_settings(const Json& v);

// The echo-canceller tuning and its reader (engine::aec::Tuning, aec::read_tuning).
struct Tuning {
    float suppression = 0.6f;
    bool talk_over = true;
    float amount = 1.0f;
    float delay_ms = 0.0f;
    bool high_pass = true;
    bool operator==(const Tuning&) const = default;
};
Tuning read_tuning(const Json& v);

// The updater's pending-update slot (desktop's Pending), registered empty.
struct Pending {
    std::mutex mu;
    std::optional<Json> update;
};

// The running downloads: voice id to cancel flag, registered empty.
using Downloads = library::Downloads;

} // namespace app
