#include "dsp/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using dsp::Resampler;

std::vector<float> tone(double freq, uint32_t rate, size_t n, double amp = 0.5) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = float(amp * std::sin(2 * std::numbers::pi * freq * double(i) / rate));
    return v;
}

std::vector<float> convert(uint32_t from, uint32_t to, const std::vector<float>& in) {
    Resampler r(from, to);
    std::vector<float> out;
    r.process(in, out);
    return out;
}

// Amplitude of the component at freq (least-squares fit of a sine and a cosine).
double amplitude_at(const std::vector<float>& x, size_t from, size_t to, double freq,
                    uint32_t rate) {
    double s = 0, c = 0;
    for (size_t i = from; i < to; ++i) {
        double ph = 2 * std::numbers::pi * freq * double(i) / rate;
        s += x[i] * std::sin(ph);
        c += x[i] * std::cos(ph);
    }
    double n = double(to - from);
    return 2 * std::sqrt(s * s + c * c) / n;
}

struct Pair {
    uint32_t from, to;
    uint64_t half; // the look-ahead in source samples
};

class RatePairs : public ::testing::TestWithParam<Pair> {};

TEST_P(RatePairs, LengthDcGainAndToneWithoutShift) {
    auto [from, to, half] = GetParam();
    Resampler r(from, to);
    EXPECT_EQ(r.half(), half);

    // Output k needs the input up to k*from/to + half: ceil((n - half) * to / from) of them.
    const size_t n = from; // one second
    auto out = convert(from, to, std::vector<float>(n, 1.0f));
    EXPECT_EQ(out.size(), ((uint64_t(n) - half) * to + from - 1) / from);

    // DC: unit gain once the window no longer reaches into the leading zeros.
    const size_t settled = size_t(2 * half * to / from) + 2;
    for (size_t k = settled; k < out.size() - settled; ++k)
        ASSERT_NEAR(out[k], 1.0f, 2e-3f) << "output " << k;

    // A 1 kHz tone comes out at the same frequency, level and phase: output sample k lies
    // exactly on input time k/to.
    auto y = convert(from, to, tone(1000, from, n));
    auto ideal = tone(1000, to, y.size());
    double err = 0;
    size_t count = 0;
    for (size_t k = settled; k < y.size() - settled; ++k, ++count)
        err += (y[k] - ideal[k]) * (y[k] - ideal[k]);
    EXPECT_LT(std::sqrt(err / double(count)), 1e-3) << from << " -> " << to;
}

INSTANTIATE_TEST_SUITE_P(Rates, RatePairs,
                         ::testing::Values(Pair{48000, 16000, 39}, Pair{16000, 48000, 13},
                                           Pair{44100, 16000, 36}, Pair{16000, 44100, 13},
                                           Pair{44100, 48000, 13}, Pair{48000, 44100, 14},
                                           Pair{24000, 48000, 13},
                                           // reduces to up 44101: taps computed on the fly
                                           Pair{16000, 44101, 13}));

TEST(Resampler, ReducesTheRatioAndBuildsABankOnlyWhenSmall) {
    Resampler a(44100, 48000);
    EXPECT_EQ(a.up(), 160u);
    EXPECT_EQ(a.down(), 147u);
    EXPECT_TRUE(a.has_bank());
    Resampler b(44100, 16000);
    EXPECT_EQ(b.up(), 160u);
    EXPECT_EQ(b.down(), 441u);
    EXPECT_FLOAT_EQ(Resampler(48000, 16000).cutoff(), 0.31333334f);
    EXPECT_FALSE(Resampler(16000, 44101).has_bank());
    EXPECT_FALSE(Resampler(48000, 48000).has_bank());
}

TEST(Resampler, EqualRatesCopySampleForSample) {
    auto in = tone(440, 48000, 1000);
    EXPECT_EQ(convert(48000, 48000, in), in);
}

TEST(Resampler, UpsamplingWaitsForTheLookAhead) {
    Resampler r(16000, 48000);
    std::vector<float> out;
    for (int i = 0; i < 13; ++i) {
        float x = 0.25f;
        r.process(std::span<const float>(&x, 1), out);
    }
    EXPECT_TRUE(out.empty());
    float x = 0.25f;
    r.process(std::span<const float>(&x, 1), out);
    EXPECT_EQ(out.size(), 3u);
    r.process({}, out);
    EXPECT_EQ(out.size(), 3u);
}

TEST(Resampler, BlockSizesNeverChangeTheOutput) {
    for (auto [from, to] :
         {std::pair{48000u, 16000u}, {16000u, 48000u}, {44100u, 16000u}, {16000u, 44101u}}) {
        auto in = tone(700, from, 480);
        auto whole = convert(from, to, in);
        Resampler r(from, to);
        std::vector<float> parts;
        size_t at = 0;
        for (size_t len : {1u, 7u, 472u}) {
            r.process(std::span<const float>(in.data() + at, len), parts);
            at += len;
        }
        EXPECT_EQ(parts, whole) << from << " -> " << to; // bit for bit
    }
}

// The worker sleeps until the microphone has brought exactly what the next chunk lacks: one
// sample fewer must leave the chunk short, the count itself must complete it, from any state
// the stream left the converter in (odd blocks, fractional phases, the start's look-ahead).
TEST(Resampler, InputsForIsExactFromAnyState) {
    for (auto [from, to] : {std::pair{48000u, 16000u},
                            {44100u, 16000u},
                            {16000u, 48000u},
                            {48000u, 24000u},
                            {22050u, 16000u},
                            {16000u, 16000u}}) {
        Resampler r(from, to);
        std::vector<float> out;
        uint32_t seed = 7;
        for (int round = 0; round < 40; ++round) {
            const size_t want = 1 + (seed = seed * 1103515245u + 12345u) % 700;
            const size_t before = out.size();
            const uint64_t k = r.inputs_for(want);
            ASSERT_GT(k, 0u);
            std::vector<float> in(size_t(k - 1), 0.1f);
            r.process(in, out);
            ASSERT_LT(out.size() - before, want) << from << " -> " << to << ", round " << round;
            ASSERT_EQ(r.inputs_for(want - (out.size() - before)), 1u);
            float x = 0.1f;
            r.process(std::span<const float>(&x, 1), out);
            ASSERT_GE(out.size() - before, want) << from << " -> " << to << ", round " << round;
            // Leave the phase somewhere new for the next round.
            std::vector<float> odd(seed % 37, 0.1f);
            r.process(odd, out);
        }
        EXPECT_EQ(r.inputs_for(0), 0u);
    }
}

TEST(Resampler, ResetStartsOverAsANewConverter) {
    for (auto [from, to] : {std::pair{48000u, 16000u}, {16000u, 48000u}, {16000u, 44101u}}) {
        auto in = tone(700, from, 480);
        Resampler r(from, to);
        std::vector<float> out;
        r.process(std::span<const float>(in.data(), 101), out); // leaves it mid-phase
        r.reset();
        out.clear();
        r.process(in, out);
        EXPECT_EQ(out, convert(from, to, in)) << from << " -> " << to;
    }
}

// Tones above the target's Nyquist rate must not fold back into the band.
TEST(Resampler, RejectsAliases) {
    struct Case {
        uint32_t from, to;
        double freq;   // source tone
        double alias;  // where it would fold to
        double min_db; // rejection at least
    };
    for (auto c : {Case{48000, 16000, 10000, 6000, 60}, Case{48000, 16000, 12000, 4000, 60},
                   Case{44100, 16000, 11000, 5000, 60}, Case{48000, 44100, 26000, 18100, 60}}) {
        auto y = convert(c.from, c.to, tone(c.freq, c.from, c.from, 1.0));
        double a = amplitude_at(y, 200, y.size() - 200, c.alias, c.to);
        double db = -20 * std::log10(std::max(a, 1e-12));
        EXPECT_GE(db, c.min_db) << c.from << " -> " << c.to << " tone " << c.freq;
    }
}

} // namespace
