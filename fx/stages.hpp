// The pieces the stages behind fx::build share; the stages themselves, by family, are in
// fx/stages_level.hpp, fx/stages_delay.hpp, fx/stages_pitch.hpp and fx/stages_lpc.hpp. Fields
// are public so that tests can check what build computed; only the chain's owner ever changes
// them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "fx/fx.hpp"

namespace fx {

inline constexpr float TWO_PI = 6.2831855f;
inline constexpr float PI = 3.1415927f;

// max(lo, x) then min(hi, that); NaN gives lo, as fmax ignores it.
inline float clampf(float x, float lo, float hi) { return std::fmin(hi, std::fmax(lo, x)); }

// Float to unsigned by truncation toward zero; negative and NaN give 0, too large saturates.
inline uint64_t count(double x) {
    if (!(x > 0)) return 0;
    if (x >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(x);
}
// Float to signed by truncation toward zero, saturating; NaN gives 0.
inline int64_t trunc_i64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}
// A sample that is not finite enters no stage's state: it counts as silence there.
inline float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

inline uint64_t pow2(uint64_t n) {
    uint64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// Keeps denormals out of feedback paths even on threads that did not set flush-to-zero;
// values in the normal range are untouched.
class DenormalGuard {
public:
#if defined(__SSE__)
    DenormalGuard() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
    ~DenormalGuard() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
#endif
};

struct Xorshift32 {
    uint32_t state;
    uint32_t next() {
        uint32_t x = state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        state = x;
        return x;
    }
    // One step, as a value in -1..1.
    float value() { return static_cast<float>(next()) * 0x1p-32f * 2.0f - 1.0f; }
    // One step, as a fraction in 0..1.
    float fraction() { return 0.5f * value() + 0.5f; }
};

// Voice-activity envelope: held open 7200 samples after any sample above 0.001, rising in
// 240 samples and falling in 2400.
struct ActivityGate {
    uint64_t hold = 0;
    float env = 0.0f;
    void update(float x) {
        if (std::fabs(x) > 0.001f)
            hold = 7200;
        else if (hold > 0)
            --hold;
        float target = hold > 0 ? 1.0f : 0.0f;
        if (env < target)
            env = std::fmin(env + 0.0041666669f, target);
        else
            env = std::fmax(env - 0.00041666668f, target);
    }
    void clear() {
        hold = 0;
        env = 0.0f;
    }
};

// A power-of-two ring of samples with a write index and a cubic fractional read.
struct Delay {
    std::vector<float> buffer;
    uint64_t size = 0;
    uint64_t mask = 0;
    uint64_t index = 0;

    explicit Delay(uint64_t n) : buffer(n, 0.0f), size(n), mask(n - 1) {}
    void write(float x) {
        index = (index + 1) & mask;
        buffer[index] = x;
    }
    // The sample written d writes before the newest.
    float at(uint64_t d) const { return buffer[(index - d) & mask]; }
    float read(float d) const {
        uint64_t i = count(std::floor(d));
        float t = d - static_cast<float>(i);
        float ym1 = buffer[(index - (i > 0 ? i - 1 : 0)) & mask];
        float y0 = buffer[(index - i) & mask];
        float y1 = buffer[(index - i - 1) & mask];
        float y2 = buffer[(index - i - 2) & mask];
        float c0 = y0;
        float c1 = 0.5f * (y1 - ym1);
        float c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
        float c3 = 1.5f * (y0 - y1) + 0.5f * (y2 - ym1);
        return ((c3 * t + c2) * t + c1) * t + c0;
    }
    void clear() { std::fill(buffer.begin(), buffer.end(), 0.0f); }
};

struct Coefficients {
    float b0, b1, b2, a1, a2;
};
// The audio-EQ cookbook forms, divided by a0; f already clamped to 10..21600 Hz.
Coefficients coefficients(FilterKind kind, float f, float q, float gain_db);

} // namespace fx
