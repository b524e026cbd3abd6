// Running a chain allocates nothing: every line and table comes from building it.
#include <gtest/gtest.h>

#include "tests/fx/fx_support.hpp"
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
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += n[i];
    auto every = fx::FxChain::create(specs(
        R"([["pitch",5],["wah",3],["reverse",60],["beeps",0.3],["crackle",0.4],["ring",70,0.6],
            ["filter","peak",900,2,8],["drive",4,0.8],["crush",6,3],["echo",900,0.6,0.5],
            ["reverb",0.7,0.3,0.4],["vibrato",6,4],["chorus",[-3,3,7]],["noise",0.05],["gain",4]])"));
    EXPECT_EQ(allocations_while(every, x), 0);
    // The LPC voice too, in engine-sized blocks, when it carries no pitch-synchronous shifter.
    auto voices = fx::FxChain::create(specs(
        R"([{"type":"voice"},{"type":"voice","pitch":-4,"formant":0.8,"breath":0.3},
            {"type":"voice","range":2},{"type":"voice","whisper":true},{"type":"voice","buzz":90}])"));
    EXPECT_EQ(allocations_while(voices, x), 0);
}

} // namespace
