// The voice commands: set_voice (switch the running session's voice) and set_tweaks (the
// user's effect tweaks), and the hook through which they reach the running engine.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/state.hpp"
#include "fx/fx.hpp"
#include "platform/ipc/ipc.hpp"
#include "voice/converter.hpp"

namespace engine {
class Shared;
}

namespace app {

// What a command hands to the running engine; a member left empty is not changed.
struct Change {
    std::optional<std::optional<voice::Converter>> model; // Shared::set_model
    std::optional<std::optional<fx::FxChain>> post;       // Shared::set_post
};
// Applies a change to the engine of the locked state; answers false when no engine runs. Start-up
// installs it where the engine handle lives (the state's engine: Shared::set_model and
// Shared::set_post); until then nothing reaches an engine.
using Handover = std::function<bool(AppState&, Change)>;
void set_handover(Handover h);

// The bodies, for the command table and the tests.
platform::ipc::Answer set_voice(SharedState& state, const std::string& voice_id, uint32_t quality);
platform::ipc::Answer set_tweaks(SharedState& state, const platform::json::Json& effects);

// set_voice's two halves: the switch is numbered in the order switches come; the voice is
// loaded without the lock and handed over only when no later switch was numbered meanwhile
// (an overtaken switch answers null and changes nothing).
struct VoiceJob {
    std::string voice_id;
    uint32_t quality = 1;
    uint64_t number = 0;
};
VoiceJob record_voice(SharedState& state, std::string voice_id, uint32_t quality);
platform::ipc::Answer switch_voice(SharedState& state, const VoiceJob& job);

// The command's two halves: the list is stored (and numbered) on the command thread, in the
// order changes come; the chain or converter it needs is built off that thread, and handed over
// only when no later change was stored meanwhile.
struct TweakJob {
    fx::FxList list;
    uint64_t number = 0;
    std::string voice_id;
    uint32_t quality = 1;
    Instant started;
    bool effects = false;
};
std::optional<TweakJob> record_tweaks(SharedState& state, fx::FxList list);
std::expected<void, std::string> build_tweaks(SharedState& state, TweakJob job);

// A voice command's change for a running engine: each member that is present replaces what is
// pending in its slot (a present none removes the converter or the chain).
void hand_over(engine::Shared& shared, Change change);

// Registers set_voice and set_tweaks.
void register_voice_commands(platform::ipc::Commands& table);

} // namespace app
