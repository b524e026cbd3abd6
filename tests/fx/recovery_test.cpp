// A sample that is not finite (a NaN, an infinity) never silences a stage or a chain: what
// follows it comes back at once instead of staying non-finite until the chain is reset.
#include <limits>

#include <gtest/gtest.h>

#include "tests/fx/fx_support.hpp"

using namespace fxtest;

namespace {

constexpr std::size_t BAD_AT = 6000;
constexpr std::size_t WINDOW = 2400; // 50 ms

// Every output sample after the bad one is finite, and every 50 ms window from `settle`
// samples after it carries the level of the same stage fed a 0 in place of the bad sample.
void expect_recovers(const std::function<std::unique_ptr<fx::Stage>()>& make, float bad,
                     std::size_t settle) {
    auto x = sine(440, 48000, 0.3);
    auto clean = x;
    x[BAD_AT] = bad;
    clean[BAD_AT] = 0.0f;
    auto y = run(*make(), x, 256);
    auto want = run(*make(), clean, 256);
    for (std::size_t i = BAD_AT + 1; i < y.size(); ++i)
        ASSERT_TRUE(std::isfinite(y[i])) << i;
    for (std::size_t at = BAD_AT + settle; at + WINDOW <= y.size(); at += WINDOW) {
        double got = rms(std::span<const float>(y).subspan(at, WINDOW));
        double ref = rms(std::span<const float>(want).subspan(at, WINDOW));
        ASSERT_NEAR(got, ref, 0.05 * ref + 1e-6) << "window at " << at;
    }
}

TEST(NonFinite, EveryStageComesBackAfterOneBadSample) {
    struct Case {
        const char* spec;
        std::size_t settle; // samples after the bad one before the level must be back
    };
    const Case cases[] = {
        {R"(["pitch",5])", 1},
        {R"(["pitch",-12,80])", 1},
        {R"({"type":"voice"})", 1},
        {R"({"type":"voice","pitch":-6,"formant":0.8,"breath":0.3})", 1},
        {R"({"type":"voice","pitch":-6,"smooth":true})", 1},
        {R"({"type":"voice","range":2})", 1},
        {R"({"type":"voice","whisper":true})", 1},
        {R"({"type":"voice","buzz":100})", 1},
        {R"(["wah",3])", WINDOW},
        {R"(["reverse",60])", 1},
        {R"(["beeps",0.3])", 1},
        {R"(["crackle",0.4])", 1},
        {R"(["ring",70,0.6])", 1},
        {R"(["filter","lowpass",3000])", WINDOW},
        {R"(["filter","peak",900,8,12])", WINDOW},
        {R"(["drive",4,0.8])", 1},
        {R"(["crush",6,3000])", 1},
        {R"(["echo",100,0.9,0.8])", 1},
        {R"(["reverb",1,0,0.5])", 1},
        {R"(["vibrato",6,4])", 1},
        {R"(["chorus",[-3,3,7]])", 1},
        {R"(["noise",0.05])", 1},
        {R"(["gain",6])", 1},
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& c : cases) {
        for (float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
            SCOPED_TRACE(std::string(c.spec) + " fed " + std::to_string(bad));
            expect_recovers([&] { return stage(c.spec); }, bad, c.settle);
        }
    }
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), inf}) {
        SCOPED_TRACE("limiter");
        expect_recovers([] { return std::make_unique<fx::Limiter>(); }, bad, 1);
    }
}

// Samples far beyond full scale overflow a shifting voice's model or a resonant filter; the
// stage starts over instead of carrying the overflow on.
TEST(NonFinite, StagesStartOverAfterAnOverflow) {
    for (const char* spec : {R"({"type":"voice","pitch":-6})", R"({"type":"voice","range":2})",
                             R"({"type":"voice","pitch":4,"smooth":true,"formant":1.2})",
                             R"(["filter","peak",440,8,24])"}) {
        SCOPED_TRACE(spec);
        auto x = sine(440, 48000, 0.3);
        std::fill(x.begin() + 4096, x.begin() + 4352, 3e38f);
        auto y = run(*stage(spec), x, 256);
        auto fresh = run(*stage(spec), sine(440, 48000, 0.3), 256);
        std::size_t bad = 0;
        for (std::size_t i = 8192; i < y.size(); ++i)
            bad += !std::isfinite(y[i]);
        EXPECT_EQ(bad, 0u) << "non-finite samples";
        // Within half a second the stage is about as loud as one that never saw it (the grains
        // of a restarted smooth shifter fall at other points of the wave).
        double got = rms(std::span<const float>(y).subspan(24000));
        double want = rms(std::span<const float>(fresh).subspan(24000));
        EXPECT_GT(got, 0.6 * want);
        EXPECT_LT(got, 1.6 * want);
    }
}

// Numbers beyond the f32 range read as infinities; every parameter that is otherwise taken as
// given is bounded when the stage is built, so no value makes a stage's output non-finite.
TEST(NonFinite, InfiniteParametersBuildWorkingStages) {
    const char* templates[] = {
        R"(["pitch",X])",
        R"(["pitch",5,X])",
        R"({"type":"voice","pitch":X})",
        R"({"type":"voice","pitch":X,"smooth":true})",
        R"({"type":"voice","formant":X,"breath":X,"range":X})",
        R"({"type":"voice","buzz":X})",
        R"(["wah",X])",
        R"(["wah",2,X,X,X])",
        R"(["wah",2,400,2200,X])",
        R"(["reverse",X])",
        R"(["beeps",X])",
        R"(["crackle",X])",
        R"(["ring",X,X])",
        R"(["filter","peak",X,X,X])",
        R"(["filter","lowshelf",300,1,X])",
        R"(["filter","highshelf",3000,X,6])",
        R"(["drive",X,X])",
        R"(["echo",X,X,X])",
        R"(["reverb",X,X,X])",
        R"(["vibrato",X,X])",
        R"(["chorus",[X,X],X])",
        R"(["noise",X])",
        R"(["gain",X])",
    };
    auto x = sine(440, 30000, 0.3); // past the first beep at 24000
    for (const char* t : templates) {
        for (const char* value : {"1e39", "-1e39"}) {
            std::string spec = t;
            for (auto at = spec.find('X'); at != std::string::npos; at = spec.find('X'))
                spec.replace(at, 1, value);
            SCOPED_TRACE(spec);
            auto y = run(*stage(spec.c_str()), x, 256);
            std::size_t bad = 0;
            for (float v : y)
                bad += !std::isfinite(v);
            EXPECT_EQ(bad, 0u) << "non-finite samples";
        }
    }
}

TEST(NonFinite, AnOverdrivenChainIsNeverSilent) {
    // 800 dB would make every sample infinite; the gain is bounded, so the filter keeps going.
    auto chain = fx::FxChain::create(specs(R"([["gain",800],["filter","lowpass",3000]])"));
    auto y = run(chain, sine(440, 48000, 0.3));
    EXPECT_GT(rms(std::span<const float>(y).subspan(24000)), 0.3);
    for (float v : y)
        ASSERT_TRUE(std::isfinite(v));

    // An echo never recirculates a bad sample: after it, the chain sounds as it would without.
    const char* list = R"([["echo",100,0.9,0.8],["filter","highpass",200]])";
    auto x = sine(300, 96000, 0.2);
    std::fill(x.begin() + 40000, x.end(), 0.0f);
    auto clean = x;
    x[1000] = std::numeric_limits<float>::quiet_NaN();
    clean[1000] = 0.0f;
    auto a = fx::FxChain::create(specs(list));
    auto b = fx::FxChain::create(specs(list));
    auto got = run(a, x, 256), want = run(b, clean, 256);
    for (float v : got)
        ASSERT_TRUE(std::isfinite(v));
    // Once the sine has stopped, only its decaying echoes are left in both.
    for (std::size_t i = 44800; i < got.size(); i += 4800)
        EXPECT_NEAR(got[i], want[i], 1e-3) << i;
}

} // namespace

namespace {

// One sample at the edge of the f32 range (a broken driver, a bad file) in the input of a
// whole effect voice is heard as a full-scale click, no more: the output is exactly that of
// the voice fed the bound there.
TEST(HugeSample, IsHeardAsTheBound) {
    const char* lists[] = {
        "[]",
        R"([["filter","highpass",320],["filter","lowpass",3400],["drive",2,0.4],["crush",10]])",
        R"([{"type":"voice","pitch":-6,"formant":0.8}])",
        R"([["echo",100,0.9,0.8],["reverb",1,0,0.5]])",
    };
    for (const char* list : lists) {
        for (float bad : {3e38f, -3e38f, 1e6f}) {
            SCOPED_TRACE(std::string(list) + " fed " + std::to_string(bad));
            auto x = sine(440, 48000, 0.3);
            auto bounded = x;
            x[BAD_AT] = bad;
            bounded[BAD_AT] = std::copysign(fx::FxChain::INPUT_BOUND, bad);
            auto chain = fx::FxChain::create(specs(list));
            auto fresh = fx::FxChain::create(specs(list));
            EXPECT_EQ(run(chain, x), run(fresh, bounded));
        }
    }
}

// From 100 ms after such a sample, every 50 ms window is as loud as the same voice fed a 0
// there: the limiter holds the level down for no longer. Voices that answer a click for longer
// by design (echo, reverb, the voice model's pitch tracker) are left out.
TEST(HugeSample, AVoiceIsBackWithin100Ms) {
    const char* lists[] = {
        "[]",
        R"([["filter","highpass",320],["filter","lowpass",3400],["drive",2,0.4],["crush",10],
            ["gain",-1]])",
        R"([["pitch",5]])",
        R"([["chorus",[-3,3,7]],["gain",-3]])",
        R"([["filter","peak",900,2,6],["ring",70,0.6]])",
    };
    for (const char* list : lists) {
        for (float bad : {3e38f, -3e38f, 1e6f, 2.0f}) {
            SCOPED_TRACE(std::string(list) + " fed " + std::to_string(bad));
            auto x = sine(440, 48000, 0.3);
            auto clean = x;
            x[BAD_AT] = bad;
            clean[BAD_AT] = 0.0f;
            auto chain = fx::FxChain::create(specs(list));
            auto fresh = fx::FxChain::create(specs(list));
            auto y = run(chain, x);
            auto want = run(fresh, clean);
            for (std::size_t at = BAD_AT + 4800; at + WINDOW <= y.size(); at += WINDOW) {
                double got = rms(std::span<const float>(y).subspan(at, WINDOW));
                double ref = rms(std::span<const float>(want).subspan(at, WINDOW));
                ASSERT_NEAR(got, ref, 0.05 * ref + 1e-6) << "window at " << at;
            }
        }
    }
}

// Below the bound the chain's output is exactly what its stages make.
TEST(HugeSample, SamplesWithinTheBoundPassUnchanged) {
    for (float peak : {1.0f, 1.5f}) {
        SCOPED_TRACE(peak);
        auto x = sine(440, 4800, peak);
        auto chain = fx::FxChain::create(specs(R"([["gain",-12]])"));
        fx::Gain g;
        g.factor = std::pow(10.0f, -12.0f / 20.0f);
        fx::Limiter lim;
        auto want = run(lim, run(g, x, 256), 256);
        EXPECT_EQ(run(chain, x), want);
    }
}

} // namespace
