// Building chains: clamps, derived sizes, seeds, latencies and running in blocks.
#include <gtest/gtest.h>

#include "tests/fx/fx_support.hpp"

using namespace fxtest;

namespace {

// With no specs the chain still holds one stage. A constant 2.0 comes out at the ceiling from the
// very first sample, so the limiter neither lets a peak through while it reacts nor adds any
// delay.
TEST(FxChain, EmptyListIsTheLimiterAlone) {
    auto c = fx::FxChain::create({});
    ASSERT_EQ(c.stages.size(), 1u);
    EXPECT_NE(dynamic_cast<fx::Limiter*>(c.stages[0].get()), nullptr);
    EXPECT_EQ(as<fx::Limiter>(c.stages[0]).release, 0.99986112f);
    EXPECT_EQ(c.block, 256u);
    EXPECT_EQ(c.latency(), 0u);
    for (float v : run(c, std::vector<float>(1000, 2.0f)))
        ASSERT_NEAR(v, 0.8874174f, 1e-6);
}

// Three specs give four stages: the listed ones keep their places and the limiter is added after
// them.
TEST(FxChain, EveryChainEndsInTheLimiter) {
    auto c = fx::FxChain::create(specs(R"([["gain",6],["noise",0.1],["ring",30]])"));
    ASSERT_EQ(c.stages.size(), 4u);
    EXPECT_NE(dynamic_cast<fx::Limiter*>(c.stages.back().get()), nullptr);
    EXPECT_NE(dynamic_cast<fx::Gain*>(c.stages[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<fx::Ring*>(c.stages[2].get()), nullptr);
}

// The seed depends on a stage's place in the list, so the same list makes the same noise each time
// while two noise stages differ: index 0 starts at 0x12345679 and index 3 at 0x1234567b. The low
// bits are then forced on, one for noise and beeps and two for crackle, so the state can't be
// zero.
TEST(FxChain, SeedsAreTheIndexXorAConstant) {
    auto c = fx::FxChain::create(
        specs(R"([["noise",1],["beeps",1],["crackle",1],["noise",1],["crackle",1]])"));
    EXPECT_EQ(as<fx::Noise>(c.stages[0]).generator.state, 0x12345678u | 1u);
    EXPECT_EQ(as<fx::Beeps>(c.stages[1]).generator.state, (1u ^ 0x12345678u) | 1u);
    EXPECT_EQ(as<fx::Crackle>(c.stages[2]).generator.state, (2u ^ 0x12345678u) | 3u);
    EXPECT_EQ(as<fx::Noise>(c.stages[3]).generator.state, (3u ^ 0x12345678u) | 1u);
    EXPECT_EQ(as<fx::Crackle>(c.stages[4]).generator.state, (4u ^ 0x12345678u) | 3u);
    // Half a second at 48 kHz passes before the first beep.
    EXPECT_EQ(as<fx::Beeps>(c.stages[1]).gap_left, 24000u);
}

TEST(FxChain, BuildClamps) {
    // Returns the five coefficients so that two specs can be compared exactly: a value beyond a
    // limit must build the very filter that the limit itself builds.
    auto coeffs = [](const char* j) {
        auto s = stage(j);
        auto& b = as<fx::Biquad>(s);
        return std::vector<float>{b.b0, b.b1, b.b2, b.a1, b.a2};
    };
    // The frequency is held between 10 and 21600 Hz, and the number after it is raised to at least
    // 0.05, zero and negative values included.
    EXPECT_EQ(coeffs(R"(["filter","lowpass",5])"), coeffs(R"(["filter","lowpass",10])"));
    EXPECT_EQ(coeffs(R"(["filter","lowpass",30000])"), coeffs(R"(["filter","lowpass",21600])"));
    EXPECT_EQ(coeffs(R"(["filter","peak",1000,0,6])"), coeffs(R"(["filter","peak",1000,0.05,6])"));
    EXPECT_EQ(coeffs(R"(["filter","peak",1000,-3,6])"), coeffs(R"(["filter","peak",1000,0.05,6])"));

    // Times are turned into samples at 48 per millisecond: 180 ms is 8640, and the line takes the
    // next power of two, 16384. The delay is held between 1 ms and 2 seconds, so 5000 ms gives
    // 96000 samples and 0.5 ms gives 48. Feedback stays within 0 and 0.95.
    auto echo = stage(R"(["echo",180,2,1.5])");
    EXPECT_EQ(as<fx::Echo>(echo).feedback, 0.95f);
    EXPECT_EQ(as<fx::Echo>(echo).mix, 1.5f); // not clamped
    EXPECT_EQ(as<fx::Echo>(echo).m, 8640u);
    EXPECT_EQ(as<fx::Echo>(echo).line.size, 16384u);
    auto far = stage(R"(["echo",5000,0.1,1])");
    EXPECT_EQ(as<fx::Echo>(far).m, 96000u);
    EXPECT_EQ(as<fx::Echo>(far).line.size, 131072u);
    EXPECT_EQ(as<fx::Echo>(stage(R"(["echo",0.5,0,1])")).m, 48u);
    EXPECT_EQ(as<fx::Echo>(stage(R"(["echo",-3,-1,1])")).feedback, 0.0f);

    // Unlike the echo's, the mix of ring and drive is held between 0 and 1.
    auto ring = stage(R"(["ring",30,7])");
    EXPECT_EQ(as<fx::Ring>(ring).mix, 1.0f);
    EXPECT_EQ(as<fx::Drive>(stage(R"(["drive",2,-1])")).mix, 0.0f);

    // The window is held between 30 and 500 ms and rounded down to an even count, since it is used
    // in halves: 41.7 ms is 2001.6 samples and becomes 2000, and 31.01 ms is 1488.48 and becomes
    // 1488.
    EXPECT_EQ(as<fx::Reverse>(stage(R"(["reverse",41.7])")).window, 2000u);
    EXPECT_EQ(as<fx::Reverse>(stage(R"(["reverse",10])")).window, 1440u);
    EXPECT_EQ(as<fx::Reverse>(stage(R"(["reverse",31.01])")).window, 1488u);
    EXPECT_EQ(as<fx::Reverse>(stage(R"(["reverse",30])")).line.size, 4096u);
    EXPECT_EQ(as<fx::Reverse>(stage(R"(["reverse",900])")).window, 24000u);

    // The depth is 48 samples per millisecond with a floor of 0.1 ms, so 3 gives 144 and 0.05
    // gives 4.8. It is not rounded to whole samples.
    auto vib = stage(R"(["vibrato",5,3])");
    EXPECT_EQ(as<fx::Vibrato>(vib).depth, 144.0f);
    EXPECT_EQ(as<fx::Vibrato>(vib).line.size, 256u);
    EXPECT_EQ(as<fx::Vibrato>(stage(R"(["vibrato",5,0.05])")).depth, 4.8f);

    // Twelve semitones double the ratio. The window is 30 ms when not given, is held between 10
    // and 80 ms, and is cut to whole samples, so 30.01 ms (1440.48) gives 1440.
    auto pitch = stage(R"(["pitch",12])");
    EXPECT_EQ(as<fx::Pitch>(pitch).shifter.window, 1440.0f);
    EXPECT_EQ(as<fx::Pitch>(pitch).shifter.line.size, 2048u);
    EXPECT_EQ(as<fx::Pitch>(pitch).shifter.ratio, 2.0f);
    EXPECT_EQ(as<fx::Pitch>(stage(R"(["pitch",0,5])")).shifter.window, 480.0f);
    EXPECT_EQ(as<fx::Pitch>(stage(R"(["pitch",0,100])")).shifter.window, 3840.0f);
    EXPECT_EQ(as<fx::Pitch>(stage(R"(["pitch",0,30.01])")).shifter.window, 1440.0f);

    // The reader takes at most 8 voices; a list built in code still reaches the 80 ms cap.
    auto chorus = fx::build(fx::FxSpec::Chorus{{-3, -0.2f, 0.25f, 3, 0, 0, 0, 0, 0, 0}, 2}, 0);
    auto& ch = as<fx::Chorus>(chorus);
    std::vector<float> windows;
    for (auto& s : ch.shifters)
        windows.push_back(s.window);
    // Each voice's window is 336 samples (7 ms) longer than the one before, from 1248 on. The
    // ninth would be 1248 + 8 * 336 = 3936, so it and the tenth stop at 3840.
    EXPECT_EQ(windows,
              (std::vector<float>{1248, 1584, 1920, 2256, 2592, 2928, 3264, 3600, 3840, 3840}));
    EXPECT_EQ(ch.shifters[3].line.size, 4096u);
    EXPECT_EQ(ch.mix, 1.0f);

    auto reverb = stage(R"(["reverb",3,-1,2])");
    auto& rv = as<fx::Reverb>(reverb);
    // Both lists hold the eight combs first and then the four allpasses. Each line is the next
    // power of two above its length, as 480 gives 512 and 605 gives 1024.
    std::vector<uint64_t> lengths, sizes;
    for (auto& c : rv.combs)
        lengths.push_back(c.length), sizes.push_back(c.line.size);
    for (auto& a : rv.allpasses)
        lengths.push_back(a.length), sizes.push_back(a.line.size);
    EXPECT_EQ(lengths, (std::vector<uint64_t>{1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760, 605,
                                              480, 371, 244}));
    EXPECT_EQ(sizes, (std::vector<uint64_t>{2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 1024,
                                            512, 512, 256}));
    // Room and damp are limited, but the mix of 2 passes through unchanged, as with the echo.
    EXPECT_FLOAT_EQ(rv.room, 0.98f);
    EXPECT_EQ(rv.damp, 0.0f);
    EXPECT_EQ(rv.mix, 2.0f);
}

// Every stage defined sample by sample gives the same output whatever the block lengths.
TEST(FxChain, BlockLengthsDoNotChangeTheOutput) {
    const char* kinds[] = {
        R"(["pitch",5])",         R"(["pitch",-7,45])",
        R"(["wah",3])",           R"(["reverse",60])",
        R"(["beeps",0.3])",       R"(["crackle",0.4])",
        R"(["ring",70,0.6])",     R"(["filter","peak",900,2,8])",
        R"(["drive",4,0.8])",     R"(["crush",6,3])",
        R"(["echo",20,0.6,0.5])", R"(["reverb",0.7,0.3,0.4])",
        R"(["vibrato",6,4])",     R"(["chorus",[-3,3,7]])",
        R"(["noise",0.05])",      R"(["gain",4])",
    };
    auto x = sine(220, 12000, 0.4);
    auto n = noise(12000, 0.2f);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += n[i];
    std::fill(x.begin() + 7000, x.begin() + 9000, 0.0f); // let the gates close
    for (const char* k : kinds) {
        SCOPED_TRACE(k);
        // The reference run takes the input as one block. A fresh stage is built for each run
        // because a stage keeps state from one run to the next. 37 doesn't divide 12000, so that
        // run also ends on a shorter block of 12.
        auto whole = run(*stage(k), x, x.size());
        for (std::size_t block : {1u, 37u, 256u})
            EXPECT_EQ(run(*stage(k), x, block), whole) << block;
    }
    std::string all = "[";
    for (const char* k : kinds)
        all += std::string(k) + ",";
    // Overwrites the last comma with the closing bracket, which makes the list valid JSON.
    all.back() = ']';
    // The same stages in one chain, limiter included. Two chains are needed, as running one moves
    // its state on.
    auto a = fx::FxChain::create(specs(all.c_str()));
    auto b = fx::FxChain::create(specs(all.c_str()));
    EXPECT_EQ(run(a, x, 256), run(b, x, 37));
}

// The chain cuts what it is handed into blocks of at most 256, so a stage that works per block
// (the LPC voice fits its model once a block) sounds the same in one long span as in blocks.
TEST(FxChain, SpansOfAnyLengthRunInBlocksOf256) {
    const char* list = R"([{"type":"voice","pitch":-5,"formant":0.8},["echo",30,0.4,0.3]])";
    auto x = sine(180, 20000, 0.3);
    auto n = noise(20000, 0.05f);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += n[i];
    auto blocks = fx::FxChain::create(specs(list));
    auto want = run(blocks, x, 256);
    // 512 and 4096 are multiples of 256, so their cuts fall where the reference has them. The full
    // span of 20000 is cut into 78 blocks and a last one of 32, again as in the reference.
    for (std::size_t span : {std::size_t{512}, std::size_t{4096}, x.size()}) {
        auto c = fx::FxChain::create(specs(list));
        EXPECT_EQ(run(c, x, span), want) << span;
    }
    // Every stage runs at 48 kHz only.
    EXPECT_THROW(blocks.prepare(44100, 256), std::invalid_argument);
    // A block length above 256 is accepted at the right rate; an exception here would fail the
    // test.
    blocks.prepare(48000, 4096);
}

TEST(FxChain, LatencyIsTheSumOfTheStages) {
    auto c = fx::FxChain::create(specs(
        R"([["pitch",0],["vibrato",5,20],["reverse",500],["chorus",[-3,-0.2,0.25,3]],
            {"type":"voice","pitch":3},["gain",1],["echo",100,0.2,0.2],["reverb",0.5,0.5,0.5]])"));
    // Pitch and the shifted voice add half their window of 1440, vibrato half its depth of 960,
    // and reverse one and a half windows of 24000. The chorus counts its shortest window alone,
    // 1248 / 2 = 624. Gain, echo and reverb add nothing, since their dry sound isn't delayed.
    EXPECT_EQ(c.latency(), 720u + 480u + 36000u + 624u + 720u);
    auto none = fx::FxChain::create(specs(
        R"([["wah",1],["beeps",1],["crackle",1],["ring",1],["filter","lowpass",100],["drive",1],
            ["crush",8],["echo",100,0.5,0.5],["reverb",1,1,1],["noise",0.1],["gain",2],{"type":"voice"}])"));
    // A voice with neither pitch nor formant set adds no delay, unlike the one above.
    EXPECT_EQ(none.latency(), 0u);
}

TEST(FxChain, ResetRestoresTheFirstOutput) {
    const char* kinds[] = {
        R"(["pitch",5])",
        R"(["wah",3])",
        R"(["reverse",60])",
        R"(["ring",70,0.6])",
        R"(["filter","lowshelf",300,1,-8])",
        R"(["crush",6,3])",
        R"(["echo",20,0.6,0.5])",
        R"(["reverb",0.7,0.3,0.4])",
        R"(["vibrato",6,4])",
        R"(["chorus",[-3,3,7]])",
        R"(["drive",3])",
        R"(["gain",-3])",
        R"({"type":"voice"})",
        R"({"type":"voice","pitch":3,"formant":1.3})",
        R"({"type":"voice","pitch":-4,"smooth":true})",
        R"({"type":"voice","range":2})",
    };
    auto x = sine(330, 6144, 0.4); // a whole number of wah refresh periods
    for (const char* k : kinds) {
        SCOPED_TRACE(k);
        // One object does both runs, so any state that reset() leaves behind, such as a filled
        // delay line or a moved phase, shows up as a difference in the exact comparison.
        auto s = stage(k);
        auto first = run(*s, x, 256);
        s->reset();
        EXPECT_EQ(run(*s, x, 256), first);
    }
}

} // namespace
