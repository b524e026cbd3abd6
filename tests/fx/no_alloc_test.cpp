// Running a chain allocates nothing: every line and table comes from building it.
#include <gtest/gtest.h>

#include "tests/fx/fx_support.hpp"
#include "tests/fx/shipped.hpp"
#include "tests/support/alloc_counter.hpp"

using namespace fxtest;

namespace {

long allocations_while(fx::FxChain& chain, const std::vector<float>& x) {
    std::vector<float> block(256);
    long before = static_cast<long>(support::ALLOCS.load());
    for (std::size_t off = 0; off + 256 <= x.size(); off += 256) {
        std::copy_n(x.begin() + off, 256, block.begin());
        chain.process(block);
    }
    chain.reset();
    return static_cast<long>(support::ALLOCS.load()) - before;
}

TEST(FxChain, RunningAndResettingAllocateNothing) {
    uint64_t at_start = support::ALLOCS.load();
    auto x = sine(150, 48000, 0.4);
    EXPECT_GT(support::ALLOCS.load(), at_start); // the counter does see allocations
    auto n = noise(48000, 0.1f);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += n[i];
    auto every = fx::FxChain::create(specs(
        R"([["pitch",5],["wah",3],["reverse",60],["beeps",0.3],["crackle",0.4],["ring",70,0.6],
            ["filter","peak",900,2,8],["drive",4,0.8],["crush",6,3],["echo",900,0.6,0.5],
            ["reverb",0.7,0.3,0.4],["vibrato",6,4],["chorus",[-3,3,7]],["noise",0.05],["gain",4]])"));
    EXPECT_EQ(allocations_while(every, x), 0);
    // The LPC voice too, the smooth shifter included (two chains: seven voices pass the cost
    // budget of one list).
    auto voices = fx::FxChain::create(specs(
        R"([{"type":"voice"},{"type":"voice","pitch":-4,"formant":0.8,"breath":0.3},
            {"type":"voice","range":2},{"type":"voice","whisper":true}])"));
    EXPECT_EQ(allocations_while(voices, x), 0);
    auto more = fx::FxChain::create(specs(
        R"([{"type":"voice","buzz":90},{"type":"voice","pitch":-9,"smooth":true},
            {"type":"voice","pitch":7,"range":1.5,"smooth":true}])"));
    EXPECT_EQ(allocations_while(more, x), 0);
}

// Every shipped voice, and each one with a voice stage also on the smooth shifter, on 20 s of
// a voiced, gliding signal with pauses: long enough for the smooth shifter's marks to come and
// go many times over.
TEST(FxChain, ShippedVoicesAllocateNothing) {
    std::vector<float> x(20 * 48000, 0.0f);
    double phase = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        double t = double(i) / 48000.0;
        double hz = 110 + 90 * std::sin(2 * M_PI * 0.3 * t);
        phase += 2 * M_PI * hz / 48000.0;
        bool talking = std::fmod(t, 2.0) < 1.6;
        x[i] = talking ? static_cast<float>(0.3 * std::sin(phase) + 0.15 * std::sin(2 * phase) +
                                            0.08 * std::sin(3 * phase))
                       : 0.0f;
    }
    for (const auto& v : shipped()) {
        SCOPED_TRACE(v.id);
        auto chain = fx::FxChain::create(v.effects);
        EXPECT_EQ(allocations_while(chain, x), 0);
        // The same voice on the smooth shifter, where it has a voice stage.
        auto smooth = v.effects;
        bool has_voice = false;
        for (auto& s : smooth)
            if (auto* lpc = std::get_if<fx::FxSpec::Voice>(&s.kind)) lpc->smooth = has_voice = true;
        if (!has_voice) continue;
        auto smooth_chain = fx::FxChain::create(smooth);
        EXPECT_EQ(allocations_while(smooth_chain, x), 0) << "smooth";
    }
}

} // namespace
