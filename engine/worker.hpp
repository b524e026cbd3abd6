// The body of the "voice-worker" thread: what it is handed at start, and its entry. The chunk
// pipeline it runs is in engine/pipeline.hpp.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/engine.hpp"
#include "engine/primitives.hpp"

namespace engine {

struct WorkerArgs {
    std::shared_ptr<Shared> shared;
    Consumer input;          // mono at the input device rate
    Producer output;         // mono at the output device rate
    Resampler in_resampler;  // input rate -> 16 000
    Resampler out_resampler; // 16 000 -> output rate
    uint32_t in_rate = 0, out_rate = 0;
};

// The thread body: returns when the stop flag of Shared is seen.
void worker(WorkerArgs args);

} // namespace engine
