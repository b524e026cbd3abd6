#pragma once
// The engine benches' private sound server: a float microphone and speakers on it.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/json/json.hpp"
#include "tests/support/pulse.hpp"
#include "voice/load.hpp"

namespace bench {

// Sets up the microphone and speakers on `server`; false, with the bench skipped for the
// server's reason, when the server did not start.
inline bool float_desk(benchmark::State& state, support::PulseServer& server) {
    if (!server.error().empty()) {
        state.SkipWithError(server.error().c_str());
        return false;
    }
    server.float_mic_and_speakers();
    return true;
}

// A shipped voice, loaded at quality 1 as a voice session loads it; throws when it cannot be.
inline voice::Loaded load_voice(const std::string& id) {
    auto folder = std::filesystem::path(BC_RESOURCE_DIR) / "voices" / id;
    auto vf =
        voice::VoiceFile::deserialize(*platform::json::read_file((folder / "voice.json").string()));
    auto loaded = voice::load_voice(*vf, folder, 1, {}, true);
    if (!loaded) throw std::runtime_error(loaded.error().text);
    return std::move(*loaded);
}

} // namespace bench
