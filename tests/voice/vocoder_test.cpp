/*
 * Feeds a Vocoder frames whose spectral envelope is constant and checks the samples it appends to
 * a vector. Levels are judged by mean power and pitch by the power at single frequencies, both
 * measured from a later sample on so that the start of the signal does not count. A last case
 * checks that a reset brings the same samples back.
 */
#include "voice/vocoder.hpp"

#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

using voice::Frame;
using voice::Vocoder;

namespace {

// Values are log10 of power per Hz: the first `bands` entries shape the harmonics, the next
// `bands` the noise. At -30 a part is in effect silent.
Frame flat(float harm_log10, float noise_log10, unsigned bands = 48) {
    Frame f;
    f.bands = bands;
    for (unsigned b = 0; b < bands; ++b) {
        f.values[b] = harm_log10;
        f.values[bands + b] = noise_log10;
    }
    return f;
}

// `from` must lie below x.size(), or the division breaks down.
double power(const std::vector<float>& x, size_t from) {
    double s = 0;
    for (size_t i = from; i < x.size(); ++i)
        s += double(x[i]) * x[i];
    return s / double(x.size() - from);
}

// Goertzel power of one frequency, normalised so a sine of amplitude A gives A^2/2.
double tone_power(const std::vector<float>& x, size_t from, double hz) {
    double w = 2 * M_PI * hz / 24000.0, c = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (size_t i = from; i < x.size(); ++i) {
        double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double n = double(x.size() - from);
    // For a sine of amplitude 1 on the probed frequency p is about n*n/4, so the result is 0.5.
    double p = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2 * p / (n * n);
}

} // namespace

TEST(Vocoder, LevelsFollowTheEnvelopeDensities) {
    // A flat density D per Hz: harmonics of f0 carry D*f0 each, noise D over 12 kHz.
    const double d = 1e-6;
    struct Case {
        const char* what;
        float harm, noise;
        float f0;
        double want;
    } cases[] = {
        {"harmonic", -6.0f, -30.0f, 200.0f, 57 * 200 * d},
        {"noise", -30.0f, -6.0f, 200.0f, 12000 * d},
        {"unvoiced frame is noise only", -6.0f, -6.0f, 0.0f, 12000 * d},
    };
    for (const auto& c : cases) {
        Vocoder v;
        std::vector<float> out;
        for (int i = 0; i < 40; ++i)
            v.synth(flat(c.harm, c.noise), c.f0, c.f0, out);
        ASSERT_EQ(out.size(), 40u * voice::kHop);
        EXPECT_NEAR(power(out, 2400) / c.want, 1.0, 0.15) << c.what;
    }
}

TEST(Vocoder, HarmonicsSitOnThePitchAndGlide) {
    Vocoder v;
    std::vector<float> out;
    for (int i = 0; i < 20; ++i)
        v.synth(flat(-6.0f, -30.0f), 300.0f, 300.0f, out);
    // 450 Hz lies midway between the harmonics at 300 and 600 Hz, so little power belongs there.
    double on = tone_power(out, 1200, 300.0), off = tone_power(out, 1200, 450.0);
    EXPECT_NEAR(on / (300 * 1e-6), 1.0, 0.1);
    EXPECT_LT(off, on * 1e-2);

    // Gliding 200 -> 400 over one frame, then holding 400: the pitch reached is the new one.
    std::vector<float> glide;
    Vocoder g;
    g.synth(flat(-6.0f, -30.0f), 200.0f, 400.0f, glide);
    for (int i = 0; i < 10; ++i)
        g.synth(flat(-6.0f, -30.0f), 400.0f, 400.0f, glide);
    // 200 Hz is no harmonic of 400 Hz, so power there would mean the old pitch had lingered.
    EXPECT_GT(tone_power(glide, 480, 400.0), 100 * tone_power(glide, 480, 200.0));
}

TEST(Vocoder, ResetRepeatsTheOutputExactly) {
    Vocoder v;
    std::vector<float> a, b;
    for (int i = 0; i < 5; ++i)
        v.synth(flat(-5.0f, -7.0f), 150.0f + i, 151.0f + i, a);
    v.reset();
    for (int i = 0; i < 5; ++i)
        v.synth(flat(-5.0f, -7.0f), 150.0f + i, 151.0f + i, b);
    // Exact equality needs the noise to repeat as well as the harmonics, since these frames carry
    // both.
    EXPECT_EQ(a, b);
    for (float x : a)
        ASSERT_TRUE(std::isfinite(x));
}
