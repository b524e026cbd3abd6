// Test signals. Needs no test framework: benchmarks include it too.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace support {

// Gaussian noise through a two-pole resonance, a colour enough like speech to keep a speech
// detector or an echo canceller busy, at 0.02 times envelope(i) for sample i.
template <class Envelope>
std::vector<float> resonant_noise(size_t n, unsigned seed, Envelope envelope) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> y(n);
    float a = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
        float v = noise(rng) + 1.6f * a - 0.8f * b;
        b = a;
        a = v;
        y[i] = 0.02f * v * envelope(i);
    }
    return y;
}

// A voice-like tone: every harmonic of f0 below `top` Hz, the h-th at 0.2 / h.
inline std::vector<float> harmonics(size_t n, double rate, double f0, double top) {
    std::vector<float> x(n);
    for (int h = 1; h * f0 < top; ++h)
        for (size_t i = 0; i < n; ++i)
            x[i] += 0.2f / float(h) *
                    static_cast<float>(std::sin(2 * M_PI * h * f0 * double(i) / rate));
    return x;
}

} // namespace support
