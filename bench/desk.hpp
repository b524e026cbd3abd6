#pragma once
// The engine benches' private sound server: a float microphone and speakers on it.

#include <benchmark/benchmark.h>

#include "tests/support/pulse.hpp"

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

} // namespace bench
