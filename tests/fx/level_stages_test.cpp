// Filter, modulation, level and texture stages, and the limiter that closes every chain.
#include <complex>

#include <gtest/gtest.h>

#include "tests/fx/fx_support.hpp"

using namespace fxtest;

namespace {

// |H(e^jw)| of the cookbook biquad, computed here in double from the textbook forms.
double analytic_gain(fx::FilterKind kind, double f0, double q, double gain_db, double f) {
    double w0 = 2 * M_PI * f0 / 48000, c = std::cos(w0), s = std::sin(w0);
    // Dividing by 40 instead of 20 makes A the square root of the linear gain, because a peak or
    // shelf reaches A squared: 6 dB gives A of about 1.41 and a gain of about 2. Low, high and
    // band pass do not use A.
    double alpha = s / (2 * std::max(q, 0.05)), A = std::pow(10.0, gain_db / 40), sA = std::sqrt(A);
    double b0, b1, b2, a0, a1, a2;
    using K = fx::FilterKind;
    switch (kind) {
    case K::lowpass:
        b0 = (1 - c) / 2, b1 = 1 - c, b2 = b0, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
        break;
    case K::highpass:
        b0 = (1 + c) / 2, b1 = -(1 + c), b2 = b0, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
        break;
    case K::bandpass:
        b0 = alpha, b1 = 0, b2 = -alpha, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
        break;
    case K::peak:
        b0 = 1 + alpha * A, b1 = -2 * c, b2 = 1 - alpha * A, a0 = 1 + alpha / A, a1 = -2 * c,
        a2 = 1 - alpha / A;
        break;
    case K::lowshelf:
        b0 = A * ((A + 1) - (A - 1) * c + 2 * sA * alpha), b1 = 2 * A * ((A - 1) - (A + 1) * c),
        b2 = A * ((A + 1) - (A - 1) * c - 2 * sA * alpha),
        a0 = (A + 1) + (A - 1) * c + 2 * sA * alpha, a1 = -2 * ((A - 1) + (A + 1) * c),
        a2 = (A + 1) + (A - 1) * c - 2 * sA * alpha;
        break;
    // Stands for the high shelf, the one kind in the case table that has no label above.
    default:
        b0 = A * ((A + 1) + (A - 1) * c + 2 * sA * alpha), b1 = -2 * A * ((A - 1) + (A + 1) * c),
        b2 = A * ((A + 1) + (A - 1) * c - 2 * sA * alpha),
        a0 = (A + 1) - (A - 1) * c + 2 * sA * alpha, a1 = 2 * ((A - 1) - (A + 1) * c),
        a2 = (A + 1) - (A - 1) * c - 2 * sA * alpha;
    }
    // This is z to the power -1 on the unit circle, so the polynomials below multiply by it and do
    // not divide. The coefficients need no scaling by a0, as the ratio cancels it.
    std::complex<double> z = std::polar(1.0, -2 * M_PI * f / 48000);
    return std::abs((b0 + b1 * z + b2 * z * z) / (a0 + a1 * z + a2 * z * z));
}

// Each case gives the filter twice, as text for the stage and as numbers for the formula, so the
// two must be changed together. Fields left out of the text, such as the low pass's q, appear here
// as the defaults the stage is expected to use.
TEST(Biquad, ToneResponsesMatchTheAnalyticFilter) {
    struct Case {
        const char* json;
        fx::FilterKind kind;
        double f0, q, db;
    };
    using K = fx::FilterKind;
    const Case cases[] = {
        {R"(["filter","lowpass",1000])", K::lowpass, 1000, 0.707, 0},
        {R"(["filter","highpass",300,2])", K::highpass, 300, 2, 0},
        {R"(["filter","bandpass",1500,4])", K::bandpass, 1500, 4, 0},
        {R"(["filter","peak",2000,1.5,9])", K::peak, 2000, 1.5, 9},
        {R"(["filter","lowshelf",250,0.707,-12])", K::lowshelf, 250, 0.707, -12},
        {R"(["filter","highshelf",4000,0.9,6])", K::highshelf, 4000, 0.9, 6},
    };
    for (const auto& c : cases)
        for (double f : {100.0, 700.0, 1500.0, 3000.0, 9000.0}) {
            SCOPED_TRACE(std::string(c.json) + " at " + std::to_string(f) + " Hz");
            auto s = stage(c.json);
            auto y = run(*s, sine(f, 36000, 0.25), 256);
            // Skip the settling, measure over a whole number of cycles.
            std::span<const float> tail(y.data() + 12000, 24000);
            // The tail is half a second, so a frequency that is a multiple of 2 Hz fits in whole
            // cycles: 100 Hz makes 50 and 9000 Hz makes 4500. A new test frequency has to keep to
            // this or leakage will spoil the comparison.
            double measured = amplitude_at(tail, f) / 0.25;
            double expect = analytic_gain(c.kind, c.f0, c.q, c.db, f);
            // The fixed part of the tolerance matters where the filter lets almost nothing
            // through, the relative part where it passes or boosts the tone.
            EXPECT_NEAR(measured, expect, 2e-4 + 1e-3 * expect);
        }
}

// A constant input measures the gain at 0 Hz, which is 1 for the low pass and 0 for the high pass
// once the start has died away.
TEST(Biquad, StepResponsesSettle) {
    std::vector<float> one(20000, 1.0f);
    auto lp = run(*stage(R"(["filter","lowpass",1000])"), one, 256);
    EXPECT_NEAR(lp.back(), 1.0f, 1e-5);
    auto hp = run(*stage(R"(["filter","highpass",1000])"), one, 256);
    EXPECT_NEAR(hp.back(), 0.0f, 1e-5);
    // At 0 dB A is 1, which makes numerator and denominator equal, so these filters must return
    // their input apart from rounding.
    for (const char* flat : {R"(["filter","peak",1000,1,0])", R"(["filter","lowshelf",1000,1,0])",
                             R"(["filter","highshelf",1000,1,0])"}) {
        auto x = noise(4000, 0.5f);
        auto y = run(*stage(flat), x, 256);
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_NEAR(y[i], x[i], 1e-5) << flat;
    }
}

// With hz at 0 the sweep stands still at its low end, leaving a fixed band pass at 500 Hz. The
// comparison is exact because doubling a float loses nothing, so the wah's filter has to take the
// very same steps as the plain one.
TEST(Wah, StillWahIsTwiceTheBandPassAtLow) {
    auto x = noise(3000, 0.5f);
    auto wah = stage(R"({"type":"wah","hz":0,"low":500,"q":2})");
    auto bp = stage(R"(["filter","bandpass",500,2])");
    auto y = run(*wah, x, 256);
    auto b = run(*bp, x, 256);
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(y[i], 2.0f * b[i]) << i;
    EXPECT_EQ(as<fx::Wah>(wah).phase, 0.0f);
    // A low of 0 makes the centre NaN before the clamp, which keeps it at 10 Hz.
    auto broken = stage(R"({"type":"wah","hz":3,"low":0})");
    auto z = run(*broken, x, 256);
    for (float v : z)
        ASSERT_TRUE(std::isfinite(v));
}

TEST(Wah, ZeroLengthCallChangesNothing) {
    auto wah = stage(R"({"type":"wah","hz":2})");
    run(*wah, noise(100, 0.3f), 100);
    // A copy, since auto drops the reference; with auto& the checks below would compare the stage
    // with itself. The run before it gives the filter and the sweep some history that an empty
    // call could disturb.
    auto before = as<fx::Wah>(wah);
    wah->process({});
    EXPECT_EQ(as<fx::Wah>(wah).counter, before.counter);
    EXPECT_EQ(as<fx::Wah>(wah).z1, before.z1);
    EXPECT_EQ(as<fx::Wah>(wah).phase, before.phase);
}

// A mix of 0 must return the input bit for bit, which is why whole vectors are compared with
// EXPECT_EQ. At 0 Hz the carrier never leaves zero, so a full mix gives silence.
TEST(RingAndDrive, MixesAndNormalisation) {
    auto x = noise(1000, 0.8f);
    EXPECT_EQ(run(*stage(R"(["ring",50,0])"), x, 256), x);
    for (float v : run(*stage(R"(["ring",0,1])"), x, 256))
        ASSERT_EQ(v, 0.0f);
    // Ring at 100 Hz on a constant is a 100 Hz sine.
    auto r = run(*stage(R"(["ring",100])"), std::vector<float>(48000, 0.5f), 256);
    // One second holds exactly 100 cycles of 100 Hz, so the single bin reads the full amplitude of
    // 0.5.
    EXPECT_NEAR(amplitude_at(r, 100), 0.5, 1e-3);
    EXPECT_EQ(run(*stage(R"(["drive",5,0])"), x, 256), x);
    // Full scale stays full scale whatever the drive.
    for (const char* d : {R"(["drive",0.5])", R"(["drive",3])", R"(["drive",40])"}) {
        std::vector<float> full = {1.0f, -1.0f};
        EXPECT_EQ(run(*stage(d), full, 2), full) << d;
    }
    auto weak = stage(R"(["drive",0])");
    // A drive of 0 is raised to 0.1, and the divisor is 0.1 and not tanh(0.1), about 0.0997. An
    // input of 0.5 therefore gives tanh(0.05) / 0.1, about 0.4996, so the weakest drive is almost
    // transparent.
    EXPECT_EQ(as<fx::Drive>(weak).k, 0.1f);
    EXPECT_EQ(as<fx::Drive>(weak).norm, 0.1f);
    EXPECT_FLOAT_EQ(run(*weak, {0.5f}, 1)[0], std::tanh(0.05f) / 0.1f);
}

TEST(Crush, LevelsAndHold) {
    // Two bits give 2 levels on each side of zero, steps of 0.5. 0.3 scales to 0.6 and rounds to
    // 1, giving 0.5; 0.2 scales to 0.4 and becomes 0. Halves go away from zero, so 0.25 and -0.25
    // become 0.5 and -0.5.
    EXPECT_EQ(run(*stage(R"(["crush",2])"), {0.3f, 0.2f, 0.25f, -0.25f, -0.8f}, 5),
              (std::vector<float>{0.5f, 0.0f, 0.5f, -0.5f, -1.0f}));
    // 0.3 * 128 is 38.4, which rounds to 38.
    EXPECT_EQ(run(*stage(R"(["crush",8])"), {0.3f}, 1)[0], 38.0f / 128.0f);
    // Building from the spec directly bypasses the text reader, so the stage's own limits meet
    // these values. 0 and 1 bits act as 2, 40 bits as 16, which is 32768 levels, and a hold of 0
    // as 1.
    for (uint32_t bits : {0u, 1u}) {
        auto s = fx::build(fx::FxSpec::Crush{bits, 1}, 0);
        EXPECT_EQ(as<fx::Crush>(s).levels, 2.0f);
    }
    auto deep = fx::build(fx::FxSpec::Crush{40, 0}, 0);
    EXPECT_EQ(as<fx::Crush>(deep).levels, 32768.0f);
    EXPECT_EQ(as<fx::Crush>(deep).hold, 1u);
    // Blocks of 2 against a hold of 3 make the held value cross block borders, so the count must
    // survive between calls. Samples 0, 3 and 6 are the ones taken.
    auto held = run(*stage(R"(["crush",16,3])"), {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f}, 2);
    auto q = [](float v) { return std::round(v * 32768.0f) / 32768.0f; };
    EXPECT_EQ(held,
              (std::vector<float>{q(0.1f), q(0.1f), q(0.1f), q(0.4f), q(0.4f), q(0.4f), q(0.7f)}));
}

TEST(Gain, Factor) {
    auto g = stage(R"(["gain",-6])");
    // Decibels divide by 20 for amplitude: -6 / 20 is -0.3, a factor of about 0.501.
    EXPECT_FLOAT_EQ(as<fx::Gain>(g).factor, std::pow(10.0f, -0.3f));
    EXPECT_EQ(run(*stage(R"(["gain",0])"), {0.25f, -0.5f}, 2), (std::vector<float>{0.25f, -0.5f}));
}

// Feeds one sample per call, so the gate's fields can be read after each step and its attack, hold
// and release counted in samples.
TEST(ActivityGate, OpensHoldsAndFalls) {
    auto s = stage(R"(["noise",0.5])");
    auto& n = as<fx::Noise>(s);
    std::vector<float> x(1, 0.01f);
    n.process(x);
    // A single sample of 0.01 is enough to open the gate and load the full hold of 7200 samples,
    // 150 ms at 48 kHz.
    EXPECT_EQ(n.gate.hold, 7200u);
    // The stage adds its noise in place, so the silent sample is made afresh every time.
    auto silence = [&] {
        std::vector<float> z(1, 0.0f);
        n.process(z);
    };
    std::size_t silent = 0;
    while (n.gate.env < 1.0f) {
        silence();
        ++silent;
    }
    // The loud sample has already made the first step of the rise, so it is added to the silent
    // ones.
    EXPECT_NEAR(double(silent + 1), 240.0, 1.0); // steps of 1/240, up to rounding
    while (n.gate.hold > 0) {
        ASSERT_EQ(n.gate.env, 1.0f);
        silence();
        ++silent;
    }
    // The count includes the silent samples of the rise: the hold runs from the last loud sample,
    // not from the moment the envelope reaches 1.
    EXPECT_EQ(silent, 7200u);
    std::size_t falling = 0;
    while (n.gate.env > 0.0f) {
        silence();
        ++falling;
    }
    // The release takes 2400 samples, or 50 ms, ten times as long as the rise. One sample of slack
    // allows for rounding in the repeated subtraction.
    EXPECT_NEAR(double(falling), 2400.0, 1.0);
    // Closed: silence stays silence.
    auto y = run(*s, std::vector<float>(5000, 0.0f), 256);
    for (float v : y)
        ASSERT_EQ(v, 0.0f);
}

TEST(Noise, SeedsAndResetKeepTheSequence) {
    std::vector<float> loud(2000, 0.1f);
    auto out = [&](const char* list) {
        auto c = fx::FxChain::create(specs(list));
        std::vector<float> y = loud;
        // Calls the first stage directly, so the limiter at the end of the chain does not alter
        // the noise being compared.
        c.stages[0]->process(y);
        return y;
    };
    auto chain = fx::FxChain::create(specs(R"([["noise",0.3],["noise",0.3],["noise",0.3]])"));
    auto a = loud, b = loud, c = loud;
    chain.stages[0]->process(a);
    chain.stages[1]->process(b);
    chain.stages[2]->process(c);
    EXPECT_EQ(a, b); // positions 0 and 1 differ only in the bit that OR 1 sets
    EXPECT_NE(a, c);
    EXPECT_EQ(out(R"([["noise",0.3]])"), a); // the same list twice, the same noise
    // One draw per sample from the seed: the state is the seed stepped once for each sample.
    fx::Xorshift32 g{0x12345678u | 1u};
    for (std::size_t i = 0; i < loud.size(); ++i)
        g.next();
    // Equal states show that nothing else draws from the generator. A second draw per sample, or
    // one skipped while the gate is opening, would leave it elsewhere in the sequence.
    EXPECT_EQ(as<fx::Noise>(chain.stages[0]).generator.state, g.state);
    // After reset the generator goes on where it was.
    auto s = stage(R"(["noise",0.3])");
    auto first = run(*s, loud, 256);
    s->reset();
    auto second = run(*s, loud, 256);
    EXPECT_NE(first, second); // a restarted generator would repeat the first run exactly
    EXPECT_EQ(run(*stage(R"(["noise",0])"), loud, 256), loud);
}

TEST(Limiter, StepBurstAndCeiling) {
    fx::Limiter lim;
    // A level of 0.5 must pass bit for bit, not just nearly, so the limiter may not scale or shape
    // quiet input.
    EXPECT_EQ(run(lim, std::vector<float>(100, 0.5f), 256), std::vector<float>(100, 0.5f));
    lim.reset();
    for (float v : run(lim, std::vector<float>(2000, 2.0f), 256))
        ASSERT_NEAR(v, 0.8874174f, 1e-6);
    lim.reset();
    std::vector<float> burst(5000, 0.5f);
    burst[0] = 1.0f;
    auto y = run(lim, burst, 256);
    EXPECT_NEAR(y[0], 0.8874174f, 1e-6);
    float env = 1.0f;
    for (std::size_t i = 1; i < 500; ++i) {
        // After the peak the envelope falls from 1 towards 0.5 by a small share each sample, and
        // the gain is 0.9 / env. For i = 1 env is about 0.99993, giving 0.45003. At i = 499 it is
        // still about 0.967, above 0.9, so the whole loop stays where the gain is below 1.
        env = 0.99986112f * env + (1.0f - 0.99986112f) * 0.5f;
        ASSERT_NEAR(y[i], 0.5f * 0.9f / env, 1e-6) << i;
    }
    EXPECT_NEAR(y[1], 0.4500312f, 1e-6);
    lim.reset();
    for (float v : run(lim, noise(100000, 10.0f), 256))
        ASSERT_LE(std::fabs(v), 0.8875f);
}

TEST(Limiter, NonFiniteSamplesBecomeSilenceAndLeaveNoTrace) {
    const float inf = std::numeric_limits<float>::infinity();
    auto chain = fx::FxChain::create(specs(R"([["gain",6]])"));
    auto clean = fx::FxChain::create(specs(R"([["gain",6]])"));
    auto x = sine(440, 2048, 0.3);
    auto poisoned = x;
    poisoned[10] = std::nanf("");
    poisoned[300] = inf;
    poisoned[301] = -inf;
    auto zeroed = x;
    zeroed[10] = zeroed[300] = zeroed[301] = 0.0f;
    // Exact equality means a NaN or an infinity counts as 0.0, and that the envelope carried on to
    // later samples is the one a zero would have left. The bad samples lie in two different
    // blocks, and the two infinities are adjacent with opposite signs.
    EXPECT_EQ(run(chain, poisoned), run(clean, zeroed));
    // A parameter that overflows: every sample becomes inf or NaN before the limiter.
    auto huge = fx::FxChain::create(specs(R"([["gain",1e39],["filter","lowpass",800]])"));
    for (float v : run(huge, x))
        ASSERT_TRUE(std::isfinite(v));
}

TEST(Beeps, ClockGateAndAmplitude) {
    // Silence is passed through untouched while the beep clock keeps running.
    auto quiet = stage(R"(["beeps",0.4])");
    std::vector<float> hush(60000, 0.001f);
    EXPECT_EQ(run(*quiet, hush, 256), hush);
    // A fresh stage starts with a gap of 24000, which is also where the first beep begins below.
    // Any other value shows that the clock moved during the silence.
    EXPECT_NE(as<fx::Beeps>(quiet).gap_left, 24000u);

    auto s = stage(R"(["beeps",0.4])");
    std::vector<float> talk(200000, 0.01f);
    auto y = run(*s, talk, 256);
    std::vector<std::pair<std::size_t, std::size_t>> beeps; // [start, end)
    for (std::size_t i = 0; i < y.size(); ++i) {
        bool on = y[i] != talk[i];
        // A changed sample extends the last beep when it follows directly on its end, and
        // otherwise opens a new one. This works because a beep keeps a constant magnitude of 0.2,
        // half the level, and has no zero samples that would split it.
        if (on && (beeps.empty() || beeps.back().second != i))
            beeps.push_back({i, i + 1});
        else if (on)
            beeps.back().second = i + 1;
        if (on && i > 300) {
            ASSERT_NEAR(std::fabs(y[i] - talk[i]), 0.2f, 1e-6) << i;
        }
    }
    ASSERT_GE(beeps.size(), 3u);
    EXPECT_EQ(beeps[0].first, 24000u);
    // The last beep is left out, since the end of the signal may cut it short. Lengths run from 40
    // to 120 ms and gaps are at least 150 ms.
    for (std::size_t b = 0; b + 1 < beeps.size(); ++b) {
        EXPECT_GE(beeps[b].second - beeps[b].first, 1920u);
        EXPECT_LE(beeps[b].second - beeps[b].first, 5760u);
        EXPECT_GE(beeps[b + 1].first - beeps[b].second, 7200u);
    }
    // Positions 0 and 1 of a list beep alike, 0 and 2 do not.
    auto c = fx::FxChain::create(specs(R"([["beeps",0.3],["beeps",0.3],["beeps",0.3]])"));
    auto a = talk, b1 = talk, b2 = talk;
    c.stages[0]->process(a);
    c.stages[1]->process(b1);
    c.stages[2]->process(b2);
    EXPECT_EQ(a, b1);
    EXPECT_NE(a, b2);
}

TEST(Noise, FadeAfterSpeechStops) {
    auto s = stage(R"(["noise",0.5])");
    std::vector<float> x(30000, 0.0f);
    std::fill(x.begin(), x.begin() + 20000, 0.01f);
    auto y = run(*s, x, 256);
    // Full strength for 7200 samples after the last loud one, gone 2400 samples later.
    fx::Xorshift32 g{0x12345678u | 1u};
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Drawn for each sample, even where nothing is checked, to stay in step with the stage,
        // which goes on drawing while its gate is closed.
        float u = g.value();
        float added = y[i] - x[i];
        // The first 300 samples are skipped because the gate takes about 240 to open fully.
        if (i >= 300 && i < 20000 + 7199) {
            ASSERT_NEAR(added, u * 0.5f, 1e-6) << i;
        }
        // This begins at index 29602, which leaves 398 samples that must be exactly silent. The 3
        // extra samples cover rounding in the fade.
        if (i >= 20000 + 7199 + 2403) {
            ASSERT_EQ(added, 0.0f) << i;
        }
    }
}

TEST(Crackle, SilenceLevelZeroAndSeeds) {
    std::vector<float> hush(60000, 0.0f);
    EXPECT_EQ(run(*stage(R"(["crackle",0.5])"), hush, 256), hush);
    std::vector<float> talk(48000, 0.02f);
    EXPECT_EQ(run(*stage(R"(["crackle",0])"), talk, 256), talk);
    auto c = fx::FxChain::create(
        specs(R"([["crackle",1],["crackle",1],["crackle",1],["crackle",1],["crackle",1]])"));
    std::vector<std::vector<float>> out;
    for (auto& st : c.stages) {
        // The chain's own limiter is among its stages and would otherwise add a sixth output.
        if (dynamic_cast<fx::Limiter*>(st.get())) continue;
        auto y = talk;
        st->process(y);
        out.push_back(y);
    }
    // Positions 0 to 3 sound alike and 4 does not, so in this list the two lowest bits of a
    // position make no difference to crackle, where for noise only the lowest makes none.
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[0], out[2]);
    EXPECT_EQ(out[0], out[3]);
    EXPECT_NE(out[0], out[4]);
    // Clicks stand well above the bed, about 9.6 a second (one chance in 5000 per sample).
    std::vector<float> long_talk(20 * 48000, 0.02f);
    auto y = run(*stage(R"(["crackle",1])"), long_talk, 256);
    int clicks = 0;
    std::size_t last = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (std::fabs(y[i] - long_talk[i]) <= 0.3f) continue;
        // The distance is taken from the last loud sample and not from the click's start, so a
        // long tail stays one click. The check for 0 lets the first click count even when it falls
        // within the first 600 samples, as last starts at 0.
        if (clicks == 0 || i - last > 600) ++clicks; // a new click, not the tail of the last
        last = i;
    }
    // 192 expected in 20 s; about one in five falls within 600 samples of another or starts
    // on a small noise value and is not counted apart.
    EXPECT_GT(clicks, 120);
    EXPECT_LT(clicks, 190);
}

} // namespace
