// The body of the "voice-worker" thread. For now it carries the microphone through without a
// converter: input ring -> resampling to 16 kHz -> 208-sample chunks with gain and clamp ->
// level histories -> resampling to the output rate -> output ring. The chunk pipeline
// replaces `run_pass`; the thread entry, the arguments and the loop stay.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/engine.hpp"
#include "engine/resample.hpp"
#include "engine/rt.hpp"

namespace engine {

struct WorkerArgs {
    std::shared_ptr<Shared> shared;
    Consumer input;  // mono at the input device rate
    Producer output; // mono at the output device rate
    Resampler in_resampler;  // input rate -> 16 000
    Resampler out_resampler; // 16 000 -> output rate
    uint32_t in_rate = 0, out_rate = 0;
};

class Worker {
public:
    explicit Worker(WorkerArgs args);
    // One pass of the loop; false when it found less than a chunk (the loop then sleeps).
    bool run_pass();
    Shared& shared() { return *a_.shared; }

private:
    void chunk(const float* x, size_t n);

    WorkerArgs a_;
    std::vector<float> input_, pending_, processed_, device_;
};

// The thread body: returns when the stop flag of Shared is seen.
void worker(WorkerArgs args);

} // namespace engine
