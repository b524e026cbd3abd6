/*
 * Decides chunk by chunk whether processing runs or rests, by comparing the level with a slowly
 * tracked noise floor. Each step also stores its chunk in a ring of the last KEEP chunks. After a
 * Wake or Replay the caller fetches the pending chunks with next_chunk, before the next step,
 * which clears pending.
 */
#include "engine/nap.hpp"

#include <algorithm>
#include <cmath>

namespace engine {

Nap::Nap() { ring_.reserve(KEEP * 1024); }

void Nap::drop_front(size_t n) {
    n = std::min(n, size_);
    // The ring has no size until the first step assigns it, hence the guard against modulo zero.
    head_ = (head_ + n) % (ring_.empty() ? 1 : ring_.size());
    size_ -= n;
}

void Nap::push(std::span<const float> x) {
    // The ring has room for KEEP chunks and the caller has made room for this one.
    size_t cap = ring_.size();
    for (float s : x) {
        ring_[(head_ + size_) % cap] = s;
        ++size_;
    }
}

NapStep Nap::step(std::span<const float> x, bool allowed, bool open, bool faded_out) {
    if (x.size() != chunk) {
        asleep = false;
        head_ = size_ = 0;
        pending = 0;
        quiet = 0;
        chunk = x.size();
        ring_.assign(KEEP * chunk, 0.0f); // only when the chunk length changes
    }
    float s = 0.0f;
    for (float v : x)
        s += v * v;
    float rms = std::sqrt(s / static_cast<float>(x.size()));
    // A non-finite level (a broken sample, or a sum that overflowed) says nothing about the
    // noise: it would stick in the floor for good, so the floor keeps its value.
    const bool finite = std::isfinite(rms);
    if (floor < 0.0f && finite) floor = rms;
    // The threshold below uses the floor from before this chunk.
    float f = floor;
    // Rises slowly and falls fast: from 0.01, a level of 0.02 gives 0.0101 and one of 0.005 gives
    // 0.009. While open is set the floor stands still.
    if (!open && finite) floor = rms > f ? f + (rms - f) * 0.01f : f + (rms - f) * 0.2f;

    if (size_ + x.size() > KEEP * x.size()) drop_front(size_ + x.size() - KEEP * x.size());
    push(x);
    pending = 0;

    size_t buffered = size_ / chunk;
    if (allowed) {
        nap_chunks += 1;
        float threshold = std::max(f * 2.5f, 0.001f);
        if (asleep) {
            if (open || rms > threshold) {
                asleep = false;
                if (open) return replay(buffered);
                rest_chunks += 1;
                // Louder but not open: only up to three chunks are handed back, and the chunk
                // still counts as rest.
                pending = static_cast<uint32_t>(std::min<size_t>(buffered, 3));
                return {NapStep::Wake, pending};
            }
            rest_chunks += 1;
            return {NapStep::Rest, 0};
        }
        if (rms <= threshold && faded_out) {
            quiet += 1;
            // Fifty quiet chunks in a row; a louder one, or one not faded out, starts the count
            // again.
            if (quiet >= 50) {
                asleep = true;
                quiet = 0;
                rest_chunks += 1;
                return {NapStep::Rest, 0};
            }
            return {NapStep::Run, 0};
        }
        quiet = 0;
        return {NapStep::Run, 0};
    }
    if (asleep) {
        asleep = false;
        return replay(buffered);
    }
    quiet = 0;
    return {NapStep::Run, 0};
}

NapStep Nap::replay(size_t buffered) {
    // As many chunks as fit in 6 ms at the measured cost: 0.5 ms each gives 12, 10 ms gives 0,
    // raised to 1 below. The later limits keep it within what is stored.
    float budget = 6.0f / std::max(cost_ms, 0.05f);
    // Truncation toward zero; not-a-number or negative gives 0.
    uint64_t n = budget >= 1.0f ? static_cast<uint64_t>(std::min(budget, 1e9f)) : 0;
    n = std::max<uint64_t>(n, 1);
    n = std::min<uint64_t>(n, buffered);
    n = std::min<uint64_t>(n, KEEP);
    pending = static_cast<uint32_t>(n);
    return {NapStep::Replay, pending};
}

bool Nap::next_chunk(std::vector<float>& out) {
    out.clear();
    if (pending == 0) return false;
    size_t back = static_cast<size_t>(pending) * chunk;
    // Oldest first: with 4800 samples stored, chunks of 480 and 3 pending, the starts are 3360,
    // 3840 and 4320.
    size_t start = size_ >= back ? size_ - back : 0;
    size_t n = std::min(chunk, size_ - start);
    size_t cap = ring_.size();
    for (size_t i = 0; i < n; ++i)
        out.push_back(ring_[(head_ + start + i) % cap]);
    pending -= 1;
    return true;
}

// The noise floor, the cost and the counters survive.
void Nap::reset() {
    asleep = false;
    head_ = size_ = 0;
    pending = 0;
    quiet = 0;
}

void Nap::add_cost_us(uint32_t elapsed_us) {
    // Moves a tenth of the way: from 1.0 ms, a run of 2000 us gives 1.1.
    cost_ms = cost_ms + (static_cast<float>(elapsed_us) / 1000.0f - cost_ms) * 0.1f;
}

} // namespace engine
