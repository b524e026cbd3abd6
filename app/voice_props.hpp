// The voice and session properties of usage events. Called with the application-state lock
// held; they never lock it themselves.
#pragma once

#include <optional>
#include <string>

#include "app/state.hpp"
#include "engine/engine.hpp"

namespace library {
class Library;
}

namespace app {

// The voice's descriptive properties added to `props` (the caller's keys win): the installed
// voices first, then the library's catalogue, own and community voices (LIBRARY once it exists).
Json with_voice(const AppState& state, const std::string& voice_id, Json props);
// The same with a given library (none: only the installed voices).
Json with_voice(const AppState& state, const library::Library* lib, const std::string& voice_id,
                Json props);
// {"seconds": whole seconds on the current voice} with the voice properties; none without a
// session.
std::optional<Json> voice_used_props(const AppState& state);
std::optional<Json> voice_used_props(const AppState& state, const library::Library* lib);
// The session's performance figures, its own props and the voice properties; none without a
// session.
std::optional<Json> session_perf_props(const AppState& state);
// The same from a given summary of the engine's figures and a given library.
std::optional<Json> session_perf_props(const AppState& state, const engine::Summary& summary,
                                       const library::Library* lib);

} // namespace app
