// Small helpers shared by the effect tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "fx/fx.hpp"
#include "fx/stages_delay.hpp"
#include "fx/stages_level.hpp"
#include "fx/stages_lpc.hpp"
#include "fx/stages_pitch.hpp"

namespace fxtest {

// Throws with the reader's own message when the text does not parse, so a mistyped list fails its
// test there instead of running as some other chain.
inline fx::FxList specs(const char* json) {
    auto r = fx::list_from_text(json);
    if (!r) throw std::runtime_error(r.error());
    return *r;
}

// Builds one stage on its own, so its output is seen without the limiter that a chain adds. The
// default seed is the value the noise tests start their own generators from.
inline std::unique_ptr<fx::Stage> stage(const char* json, uint32_t seed = 0x12345678u) {
    auto r = fx::spec_from_text(json);
    if (!r) throw std::runtime_error(r.error());
    return fx::build(*r, seed);
}

// The cast is to a reference, so a stage of the wrong type throws std::bad_cast instead of giving
// null. The result is valid only while the pointer's stage lives.
template <class T> T& as(const std::unique_ptr<fx::Stage>& s) { return dynamic_cast<T&>(*s); }

// Runs a chain on spans of at most `block` samples, as a caller hands them in.
inline std::vector<float> run(fx::FxChain& chain, std::vector<float> x, std::size_t block = 256) {
    // The last span may be shorter: 1000 samples in blocks of 256 go in as 256, 256, 256 and 232.
    for (std::size_t off = 0; off < x.size(); off += block)
        chain.process(std::span<float>(x).subspan(off, std::min(block, x.size() - off)));
    return x;
}

// Works on its own copy of x, so a test can compare the result with the input it still holds.
// State stays in the stage, so a second call carries on from the first.
inline std::vector<float> run(fx::Stage& s, std::vector<float> x, std::size_t block) {
    for (std::size_t off = 0; off < x.size(); off += block)
        s.process(std::span<float>(x).subspan(off, std::min(block, x.size() - off)));
    return x;
}

inline std::vector<float> sine(double hz, std::size_t n, double amp = 0.5, double phase = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(amp * std::sin(2 * M_PI * hz * i / 48000.0 + phase));
    return v;
}

// The seed must not be 0, because a xorshift generator never leaves the zero state.
inline std::vector<float> noise(std::size_t n, float amp, uint32_t seed = 1) {
    fx::Xorshift32 g{seed};
    std::vector<float> v(n);
    for (auto& x : v)
        x = amp * g.value();
    return v;
}

inline double rms(std::span<const float> v) {
    double s = 0;
    for (float x : v)
        s += double(x) * x;
    return v.empty() ? 0 : std::sqrt(s / v.size());
}

// Amplitude of the component at hz (a single DFT bin over the whole span).
inline double amplitude_at(std::span<const float> v, double hz) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        double a = 2 * M_PI * hz * i / 48000.0;
        re += v[i] * std::cos(a);
        im -= v[i] * std::sin(a);
    }
    // A real sine puts half its amplitude at hz and half at -hz, hence the factor 2. The result is
    // exact only over whole cycles; otherwise other components leak in.
    return 2 * std::hypot(re, im) / v.size();
}

// Frequency of a near-sinusoid by counting rising zero crossings with linear interpolation.
inline double zero_cross_hz(std::span<const float> v) {
    double first = -1, last = -1;
    int count = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i - 1] < 0 && v[i] >= 0) {
            // The fraction lies where the line between the two samples meets zero: -0.1 followed
            // by 0.3 gives 0.25 of a sample past i - 1. The divisor cannot be 0, since the first
            // value is strictly negative.
            double t = (i - 1) + v[i - 1] / (v[i - 1] - v[i]);
            if (first < 0) first = t;
            last = t;
            ++count;
        }
    if (count < 2) return 0;
    // Crossings enclose one period fewer than their count: five of them from 100 to 1060 span four
    // periods of 240 samples, which is 200 Hz.
    return 48000.0 * (count - 1) / (last - first);
}

} // namespace fxtest
