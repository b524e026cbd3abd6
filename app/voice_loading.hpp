// Voice loading for the application: the voice is looked up in the state under its lock, the
// records it needs are copied, and voice::load_voice runs without the lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/state.hpp"
#include "fx/fx.hpp"
#include "voice/load.hpp"

namespace app {

// `live` is true only for the user's own session (load_model): such an AI voice learns the
// user's pitch and may use the network threads.
std::expected<voice::Loaded, voice::LoadError> load_converter(SharedState& state,
                                                              const std::string& voice_id,
                                                              uint32_t quality,
                                                              const fx::FxList& tweaks, bool live);

// The voice of a session: the user's tweaks copied under the lock, then load_converter(live).
std::expected<voice::Loaded, voice::LoadError>
load_model(SharedState& state, const std::string& voice_id, uint32_t quality);

// High (true) when the installed AI voice's target pitch is above 165 Hz, low (false) at 165 Hz
// or below, none when the voice isn't installed or isn't an AI voice of the three-network kind.
std::optional<bool> voice_is_high(SharedState& state, const std::string& voice_id);

} // namespace app
