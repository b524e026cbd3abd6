// Idle skipper: lets the converter rest while the user is silent.
//
// Asked about every chunk that reaches the converter. After 50 quiet chunks with the gate
// closed and faded out the converter sleeps (Rest: emit silence). It keeps the last five chunks
// so that, when the user speaks again, the converter can catch up on them: Replay when the gate
// opened, Wake (silence now, warm-up afterwards) when only the level rose.
//
// Owned by the worker thread; step, next_chunk, reset and add_cost_us allocate nothing once the
// chunk length is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace engine {

struct NapStep {
    enum Kind { Run, Rest, Wake, Replay };
    Kind kind = Run;
    uint32_t n = 0; // chunks to warm up on (Wake) or to convert (Replay)
    bool operator==(const NapStep&) const = default;
};

class Nap {
public:
    static constexpr size_t KEEP = 5; // chunks kept

    Nap();

    // One chunk (non-empty) at the model input rate. allowed: resting is permitted; open: the
    // gate is open (true without a gate); faded_out: the gate is closed and its fade is 0.
    NapStep step(std::span<const float> chunk, bool allowed, bool open, bool faded_out);
    // The next chunk to replay or warm up on, oldest first, into `out` (cleared first; keep
    // its capacity at least one chunk). False when none is left.
    bool next_chunk(std::vector<float>& out);
    // Awake with an empty buffer; floor, cost, chunk length and counters stay.
    void reset();
    // After each successful conversion: the moving average of its cost.
    void add_cost_us(uint32_t elapsed_us);

    size_t chunk = 0;
    uint32_t pending = 0;
    uint64_t rest_chunks = 0;
    uint64_t nap_chunks = 0;
    uint32_t quiet = 0;
    float floor = -1.0f;
    float cost_ms = 2.0f;
    bool asleep = false;

    size_t buffered_samples() const { return size_; }

private:
    NapStep replay(size_t buffered);
    void drop_front(size_t n);
    void push(std::span<const float> x);

    // A ring of KEEP chunks: dropping from the front moves nothing.
    std::vector<float> ring_;
    size_t head_ = 0;
    size_t size_ = 0;
};

} // namespace engine
