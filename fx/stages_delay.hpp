// The delay-line stages: echo, vibrato, reverb, reverse.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "fx/stages.hpp"

namespace fx {

// ---- delay-line stages ----

struct Echo final : Stage {
    Delay line;
    uint64_t m;
    float feedback, mix;
    // Delay wraps its index with a mask, so the ring must be a power of two. The extra 5 samples
    // keep it longer than the delay itself: m = 24000 asks for 24005 and gets 32768.
    Echo(uint64_t m, float feedback, float mix)
        : line(pow2(m + 5)), m(m), feedback(feedback), mix(mix) {}
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override { line.clear(); }
};

struct Vibrato final : Stage {
    Delay line;
    float rate, phase = 0.0f, depth;
    // count turns a negative or NaN depth into 0, so the ring never has fewer than 16 samples.
    Vibrato(float rate, float depth) : line(pow2(count(depth) + 12)), rate(rate), depth(depth) {}
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {
        line.clear();
        phase = 0.0f;
    }
    std::size_t latency() const override { return count(depth) / 2; }
};

struct Reverb final : Stage {
    struct Comb {
        Delay line;
        uint64_t length;
        float store = 0.0f;
    };
    struct AllPass {
        Delay line;
        uint64_t length;
    };
    std::vector<Comb> combs;
    std::vector<AllPass> allpasses;
    float room, damp, mix;
    Reverb(float size, float damp, float mix);
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override;
};

struct Reverse final : Stage {
    Delay line;
    uint64_t window;
    uint64_t counter = 0;
    // Room for two whole windows and 8 samples more: w = 4800 asks for 9608 and gets 16384.
    explicit Reverse(uint64_t w) : line(pow2(2 * w + 8)), window(w) {}
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {
        line.clear();
        counter = 0;
    }
    // Multiplying first rounds only once: a window of 5 gives 15 / 2 = 7, where 3 * (5 / 2) would
    // give 6.
    std::size_t latency() const override { return 3 * window / 2; }
};

} // namespace fx
