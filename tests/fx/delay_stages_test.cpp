// Delay line, echo, vibrato, reverb and reverse.
#include <gtest/gtest.h>

#include "tests/fx/fx_support.hpp"

using namespace fxtest;

namespace {

// n must be at least 1, because the first sample is written unconditionally.
std::vector<float> impulse(std::size_t n, float v = 1.0f) {
    std::vector<float> x(n, 0.0f);
    x[0] = v;
    return x;
}

// A delay of 0 is the newest sample. Writing 100 values into 64 places makes the line wrap, and
// fractional delays are read between neighbours: 1.25 back from 0.99 on a slope of 0.01 gives
// 0.9775.
TEST(Delay, ReadsExactAtWholeDelaysAndFollowsARamp) {
    fx::Delay d(64);
    for (int i = 0; i < 100; ++i)
        d.write(0.01f * i);
    for (int k = 0; k < 40; ++k)
        EXPECT_EQ(d.read(static_cast<float>(k)), d.at(k)) << k;
    EXPECT_EQ(d.at(0), 0.01f * 99);
    for (float k : {1.25f, 2.5f, 7.75f, 30.1f})
        EXPECT_NEAR(d.read(k), 0.99f - 0.01f * k, 1e-5) << k;
}

TEST(Echo, RepeatsAfterMsTimes48) {
    auto y = run(*stage(R"(["echo",180,0,1])"), impulse(30000), 256);
    for (std::size_t i = 0; i < y.size(); ++i)
        ASSERT_EQ(y[i], (i == 0 || i == 8640) ? 1.0f : 0.0f) << i;
    // 10 ms is 480 samples, and each further pass is halved by the feedback: 1, 0.5, 0.25. Blocks
    // of 37 put the repeats at places inside a block.
    auto fb = run(*stage(R"(["echo",10,0.5,1])"), impulse(2000), 37);
    EXPECT_EQ(fb[480], 1.0f);
    EXPECT_EQ(fb[960], 0.5f);
    EXPECT_EQ(fb[1440], 0.25f);
    auto fast = run(*stage(R"(["echo",0.5,0,1])"), impulse(100), 256);
    EXPECT_EQ(fast[48], 1.0f);
    // Too much feedback behaves as 0.95, and a dry-only echo passes its input.
    EXPECT_EQ(run(*stage(R"(["echo",10,2,1])"), impulse(3000), 256),
              run(*stage(R"(["echo",10,0.95,1])"), impulse(3000), 256));
    auto x = noise(5000, 0.5f);
    EXPECT_EQ(run(*stage(R"(["echo",10,0.7,0])"), x, 256), x);
}

TEST(Reverb, DryPassesAndTheWetStartsAtTheShortestComb) {
    auto x = noise(5000, 0.5f);
    EXPECT_EQ(run(*stage(R"(["reverb",0.8,0.5,0])"), x, 256), x);
    // The dry impulse passes at once, while the wet sound can't begin before the shortest comb,
    // 1214 samples long, gives it back.
    auto y = run(*stage(R"(["reverb",0.5,0.5,1])"), impulse(20000), 256);
    EXPECT_EQ(y[0], 1.0f);
    for (std::size_t i = 1; i < 1214; ++i)
        ASSERT_EQ(y[i], 0.0f) << i;
    EXPECT_NE(y[1214], 0.0f);
    // A tail that decays rather than rings on.
    EXPECT_GT(rms(std::span<const float>(y).subspan(2000, 4000)), 1e-4);
    EXPECT_LT(rms(std::span<const float>(y).subspan(16000, 4000)),
              rms(std::span<const float>(y).subspan(2000, 4000)));
}

TEST(Vibrato, StillIsAnExactDelayAndTheSweepHasItsDepth) {
    // At rate 0 the sine stays at 0, so the delay rests at half the depth plus one: 20 ms is 960
    // samples, giving 481. latency() reports the half depth, 480, without that one.
    auto still = stage(R"(["vibrato",0,20])");
    EXPECT_EQ(still->latency(), 480u);
    auto x = noise(4000, 0.5f);
    auto y = run(*still, x, 256);
    for (std::size_t i = 481; i < x.size(); ++i)
        ASSERT_EQ(y[i], x[i - 481]) << i;
    EXPECT_EQ(stage(R"(["vibrato",5,0.05])")->latency(), 2u);

    // On a ramp the output tells the delay read at each sample.
    auto sweep = stage(R"(["vibrato",5,3])");
    std::vector<float> ramp(20000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 1e-4f * i;
    auto r = run(*sweep, ramp, 256);
    double lo = 1e9, hi = 0;
    float phase = 0.0f; // accumulated as the stage does, so that its rounding is followed
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        // Sample k of the ramp holds k * 1e-4, so dividing the output by the slope tells which
        // sample was read, and i minus that is the delay.
        double d = i - r[i] / 1e-4;
        double want = (0.5 * std::sin(2 * M_PI * phase) + 0.5) * 144 + 1;
        phase = std::fmod(phase + 5.0f / 48000.0f, 1.0f);
        // The first outputs may still read the empty line, so they are skipped. The phase has to
        // be moved on before this, or it would fall behind the stage's.
        if (i < 400) continue;
        lo = std::min(lo, d), hi = std::max(hi, d);
        ASSERT_NEAR(d, want, 0.05) << i;
    }
    // The sine scaled to 0 to 1, times 144 plus 1, sweeps from 1 to 145 samples.
    EXPECT_NEAR(lo, 1, 0.05);
    EXPECT_NEAR(hi, 145, 0.05);
}

TEST(Reverse, PlaysEachWindowBackwards) {
    auto s = stage(R"(["reverse",30])");
    // The delay is one and a half windows: 1440 + 720 = 2160.
    const std::size_t W = 1440, h = W / 2;
    EXPECT_EQ(s->latency(), 2160u);
    EXPECT_EQ(stage(R"(["reverse",500])")->latency(), 36000u);
    std::vector<float> ramp(6000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = float(i);
    auto y = run(*s, ramp, 256);
    for (std::size_t i = 0; i < W; ++i)
        ASSERT_EQ(y[i], 0.0f);
    // In this first half window a single window is sounding, faded in by a squared sine. It starts
    // from the newest sample, 1439, and steps back by one each time.
    for (std::size_t f = 0; f < h; ++f) {
        double w = std::pow(std::sin(M_PI * (f + 0.5) / W), 2);
        ASSERT_NEAR(y[W + f], w * (W - f - 1), 1e-3 * W) << f; // the window's samples, newest first
    }
    s->reset();
    auto one = run(*s, std::vector<float>(8000, 1.0f), 256);
    for (std::size_t i = 0; i < W; ++i)
        ASSERT_EQ(one[i], 0.0f); // silent again after reset
    // From here on two windows half a length apart overlap. Their squared sines add up to 1, so a
    // constant input comes out at its own level.
    for (std::size_t i = W + h; i < one.size(); ++i)
        ASSERT_NEAR(one[i], 1.0f, 1e-6) << i;
}

} // namespace
