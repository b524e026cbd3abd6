// Two-tap shifters, chorus and the pitch-synchronous shifter.
#include <gtest/gtest.h>

#include "tests/fx/fx_support.hpp"

using namespace fxtest;

namespace {

// The frequency of the strongest component near `guess`, to a hundredth of a hertz.
double peak_near(std::span<const float> v, double guess) {
    double best = guess, best_a = -1;
    for (double step : {0.5, 0.05, 0.005}) {
        double centre = best;
        for (double f = centre - 40 * step; f <= centre + 40 * step; f += step) {
            double a = amplitude_at(v, f);
            if (a > best_a) best_a = a, best = f;
        }
    }
    return best;
}

TEST(Pitch, ShiftsASineBySemitones) {
    // 200 Hz fits the 1440-sample sweep a whole number of times, so the taps' jumps keep the
    // phase and the output is one clean line at the shifted frequency.
    for (float st : {12.0f, -12.0f, 7.0f, -5.0f, 0.5f, 3.0f}) {
        SCOPED_TRACE(st);
        auto s = fx::build(fx::FxSpec::Pitch{st, 30}, 0);
        auto y = run(*s, sine(200, 96000, 0.5), 256);
        std::span<const float> tail(y.data() + 48000, 48000);
        double want = 200 * std::pow(2.0, st / 12.0);
        double got = peak_near(tail, want);
        EXPECT_NEAR(1200 * std::log2(got / want), 0.0, 1.0) << got; // within a cent
    }
}

TEST(Pitch, UnshiftedIsADelayOfHalfTheWindow) {
    auto s = stage(R"(["pitch",0])");
    EXPECT_EQ(s->latency(), 720u);
    auto x = noise(5000, 0.5f);
    auto y = run(*s, x, 100);
    for (std::size_t i = 721; i < x.size(); ++i)
        ASSERT_EQ(y[i], x[i - 721]) << i;
    EXPECT_EQ(stage(R"(["pitch",3,5])")->latency(), 240u);
    EXPECT_EQ(stage(R"(["pitch",3,100])")->latency(), 1920u);
    // An octave up runs the phase down by 1/1440 per sample.
    auto up = stage(R"(["pitch",12])");
    run(*up, noise(10, 0.1f), 10);
    EXPECT_NEAR(as<fx::Pitch>(up).shifter.phase, 1.0f - 10.0f / 1440.0f, 1e-6);
}

TEST(Chorus, VoicesAreShiftersScaledByMixOverCount) {
    auto x = sine(180, 6000, 0.4);
    auto c = stage(R"(["chorus",[-3,-0.2,0.25,3],0.5])");
    EXPECT_EQ(c->latency(), 624u);
    auto y = run(*c, x, 256);
    std::vector<std::vector<float>> voices;
    const float st[] = {-3, -0.2f, 0.25f, 3};
    for (int j = 0; j < 4; ++j)
        voices.push_back(run(*fx::build(fx::FxSpec::Pitch{st[j], 26.0f + 7 * j}, 0), x, 256));
    for (std::size_t i = 0; i < x.size(); ++i) {
        float wet = 0;
        for (auto& v : voices)
            wet += v[i];
        ASSERT_EQ(y[i], wet * 0.125f + x[i] * 0.5f) << i;
    }
    EXPECT_EQ(run(*stage(R"(["chorus",[-3,3],0])"), x, 256), x);
    auto empty = stage(R"(["chorus",[],0.3])");
    EXPECT_EQ(empty->latency(), 0u);
    auto e = run(*empty, x, 256);
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(e[i], x[i] * 0.7f);
}

TEST(Psola, FirstOutputIsSilentAndUnvoicedMarksAreEvenlySpaced) {
    fx::Psola p(1.5f);
    auto x = noise(1440, 0.5f);
    p.process(x);
    for (float v : x)
        ASSERT_EQ(v, 0.0f);
    for (int b = 0; b < 30; ++b) {
        auto blk = noise(256, 0.5f, 9 + b);
        p.process(blk);
    }
    ASSERT_GE(p.marks.size(), 3u);
    for (std::size_t i = 0; i < p.marks.size(); ++i) {
        EXPECT_EQ(p.marks[i].position % 240, 0) << i;
        EXPECT_FALSE(p.marks[i].voiced);
        if (i) {
            EXPECT_EQ(p.marks[i].position - p.marks[i - 1].position, 240);
        }
    }
    EXPECT_EQ(std::fmod(p.synthesis_time, 240.0), 0.0); // unvoiced grains keep their spacing
}

TEST(Psola, MarksWaitForTheirWholeSearchWindow) {
    fx::Psola p(1.0f);
    p.period = 300.0f;
    auto x = sine(160, 48000, 0.5);
    for (std::size_t off = 0; off < x.size(); off += 256) {
        std::vector<float> blk(x.begin() + off, x.begin() + std::min(off + 256, x.size()));
        p.process(blk);
        int64_t end = static_cast<int64_t>(std::min(off + 256, x.size()));
        if (p.marks.empty()) continue;
        // The next mark's window [c - r, c + r] would reach past what is stored.
        int64_t c = static_cast<int64_t>(static_cast<float>(p.last_mark) + 300.0f);
        EXPECT_GE(c + 90 + 1, end);
        for (std::size_t i = 0; i < p.marks.size(); ++i)
            EXPECT_LT(p.marks[i].position + 1, end);
    }
}

TEST(Psola, MovesThePitchOfAPeriodicSignal) {
    // 150 Hz, harmonics falling off: period 320 samples.
    std::vector<float> x(96000, 0.0f);
    for (int h = 1; h <= 8; ++h) {
        auto s = sine(150.0 * h, x.size(), 0.3 / h);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] += s[i];
    }
    fx::Psola p(1.25f);
    std::vector<float> y = x;
    for (std::size_t off = 0; off < y.size(); off += 256) {
        p.period = 320.0f;
        p.process(std::span<float>(y).subspan(off, 256));
    }
    std::span<const float> tail(y.data() + 48000, 48000);
    EXPECT_GT(amplitude_at(tail, 187.5), 5 * amplitude_at(tail, 150));
    EXPECT_GT(rms(tail), 0.5 * rms(std::span<const float>(x).subspan(48000)));
}

// Hours into a session sample positions are far beyond what a float holds exactly; marks must
// still advance by their period.
TEST(Psola, KeepsPlacingMarksDeepIntoALongSession) {
    fx::Psola p(0.8f);
    const int64_t start = int64_t{1} << 33; // about two days at 48 kHz
    p.input_base = p.last_mark = p.output_base = start;
    p.synthesis_time = static_cast<double>(start);
    for (int b = 0; b < 60; ++b) {
        p.period = 96.0f;
        auto blk = sine(500, 256, 0.5, b * 256 * 2 * M_PI * 500 / 48000.0);
        p.process(blk);
        for (float v : blk)
            ASSERT_TRUE(std::isfinite(v));
    }
    ASSERT_GE(p.marks.size(), 3u);
    for (std::size_t i = 1; i < p.marks.size(); ++i) {
        int64_t step = p.marks[i].position - p.marks[i - 1].position;
        EXPECT_GE(step, 96 - 2 * 28);
        EXPECT_LE(step, 96 + 2 * 28);
    }
    EXPECT_GT(p.last_mark, start + 60 * 256 - 2 * 96 - 100);
}

// Nothing a specification can say makes a block run away or turn non-finite.
TEST(PitchStages, ExtremeParametersStayBoundedAndFinite) {
    const char* lists[] = {
        R"([["pitch",1000]])",
        R"([["pitch",-1000]])",
        R"([["pitch",3,0.001]])",
        R"([["pitch",-3,1e9]])",
        R"([["chorus",[1000,-1000,0]]])",
        R"([{"type":"voice","pitch":1000,"smooth":true}])",
        R"([{"type":"voice","pitch":-1000,"smooth":true}])",
        R"([{"type":"voice","pitch":1000}])",
        R"([{"type":"voice","pitch":40,"range":3,"smooth":true}])",
        R"([{"type":"voice","pitch":1e39,"smooth":true}])",
    };
    auto x = sine(150, 48000, 0.5);
    for (const char* l : lists) {
        SCOPED_TRACE(l);
        auto spec = specs(l);
        auto s = fx::build(spec[0], 0);
        auto y = run(*s, x, 256);
        for (float v : y)
            ASSERT_TRUE(std::isfinite(v));
        auto big = run(*fx::build(spec[0], 0), x, 12000); // whole-chunk converter blocks
        for (float v : big)
            ASSERT_TRUE(std::isfinite(v));
    }
    fx::Psola p(std::numeric_limits<float>::infinity());
    for (int b = 0; b < 50; ++b) {
        p.period = 96.0f;
        auto blk = sine(500, 4096, 0.5);
        p.process(blk);
        for (float v : blk)
            ASSERT_TRUE(std::isfinite(v));
    }
}

} // namespace
