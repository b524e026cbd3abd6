// Filter, modulation, level, beep and crackle stages.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "fx/stages.hpp"

namespace fx {

// ---- filter, modulation and level stages ----

struct Biquad final : Stage {
    float a1, a2, z1 = 0.0f, z2 = 0.0f, b0, b1, b2;
    explicit Biquad(Coefficients c) : a1(c.a1), a2(c.a2), b0(c.b0), b1(c.b1), b2(c.b2) {}
    // One sample through the filter in transposed direct form II, which needs just two values of
    // memory. The order matters: both updates use the new y, and z1 must take the old z2 before z2
    // is overwritten. From silence, an input of 1 returns b0 and leaves z1 = b1 - a1 * b0 and z2 =
    // b2 - a2 * b0.
    float step(float x) {
        float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
    void process(std::span<float> s) noexcept override;
    // Clears the memory only; the coefficients stay, so the same filter goes on from silence.
    void reset() noexcept override { z1 = z2 = 0.0f; }
};

struct Wah final : Stage {
    uint64_t counter = 0;
    float rate, phase = 0.0f, low, high, q;
    float a1, a2, z1 = 0.0f, z2 = 0.0f, b0, b1, b2;
    Wah(float hz, float low, float high, float q);
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {
        z1 = z2 = 0.0f;
        phase = 0.0f;
    }
};

struct Ring final : Stage {
    // rate and mix have no default, so whoever makes the stage must set them before the first
    // process call.
    float rate, phase = 0.0f, mix;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override { phase = 0.0f; }
};

struct Drive final : Stage {
    float k, norm, mix;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {}
};

struct Crush final : Stage {
    float levels;
    uint32_t hold;
    uint32_t counter = 0;
    float held = 0.0f;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {
        counter = 0;
        held = 0.0f;
    }
};

struct Noise final : Stage {
    ActivityGate gate;
    // Must be seeded with a nonzero state: xorshift maps 0 to 0, and value() would then return -1
    // for each sample. A reset leaves the generator alone, so the sequence carries on instead of
    // repeating.
    Xorshift32 generator;
    float level;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override { gate.clear(); }
};

struct Gain final : Stage {
    float factor;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {}
};

struct Limiter final : Stage {
    float env = 0.0f;
    float release = 0.99986112f;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override { env = 0.0f; }
};

// ---- beeps and crackle ----

struct Beeps final : Stage {
    ActivityGate gate;
    uint64_t beep_left = 0;
    uint64_t gap_left = 24000;
    Xorshift32 generator;
    float level;
    float step = 0.0f;
    float phase = 0.0f;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {
        gate.clear();
        beep_left = 0;
    }
};

struct Crackle final : Stage {
    ActivityGate gate;
    // Needs a nonzero seed for the same reason as the one in Noise.
    Xorshift32 generator;
    float level;
    float click = 0.0f;
    float bed = 0.0f;
    void process(std::span<float> s) noexcept override;
    void reset() noexcept override {
        gate.clear();
        click = 0.0f;
    }
};

} // namespace fx
