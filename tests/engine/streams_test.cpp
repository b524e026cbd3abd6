// The sample rings, the format rules both ways, the input mix-down and the buffer rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/formats.hpp"
#include "dsp/rt.hpp"
#include "engine/streams.hpp"

namespace {

using namespace engine;

TEST(Ring, KeepsOrderAcrossTheWrapAndShedsWhatDoesNotFit) {
    // The capacity is 5 samples, all of them usable, as the available count below shows.
    auto [p, c] = make_ring(5);
    std::vector<float> a = {1, 2, 3};
    EXPECT_EQ(p.push(a), 3u);
    float out[5];
    EXPECT_EQ(c.pop(std::span<float>(out, 2)), 2u); // 1, 2
    std::vector<float> b = {4, 5, 6, 7, 8};
    // One sample is left after the pop, so four slots are free. The newest sample is dropped and
    // what the ring already holds stays, which keeps the order 3 to 7.
    EXPECT_EQ(p.push(b), 4u); // room for 4: 8 is shed
    EXPECT_EQ(c.available(), 5u);
    EXPECT_EQ(c.pop(std::span<float>(out, 5)), 5u);
    EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{3, 4, 5, 6, 7}));
    // An empty ring gives 0 at once and does not wait.
    EXPECT_EQ(c.pop(std::span<float>(out, 1)), 0u);
}

TEST(Ring, EachEndSeesTheOtherGo) {
    auto [p, c] = make_ring(4);
    EXPECT_FALSE(c.writer_gone());
    { Producer gone = std::move(p); }
    EXPECT_TRUE(c.writer_gone());
    // A second ring is needed, as the first has already lost its writer.
    auto [p2, c2] = make_ring(4);
    { Consumer gone = std::move(c2); }
    EXPECT_TRUE(p2.reader_gone());
}

TEST(Formats, DeviceSamplesToFloat) {
    EXPECT_EQ(to_float<int16_t>(-32768), -1.0f);
    // Signed samples are divided by half their range, so the lowest value gives exactly -1 while
    // the highest stays just under 1.
    EXPECT_EQ(to_float<int16_t>(32767), 32767.0f / 32768.0f);
    // Unsigned samples have silence at the middle of their range: 128 gives 0 and 0 gives -1.
    EXPECT_EQ(to_float<uint8_t>(128), 0.0f);
    EXPECT_EQ(to_float<uint8_t>(0), -1.0f);
    EXPECT_EQ(to_float<uint16_t>(0), -1.0f);
    EXPECT_EQ(to_float<int8_t>(-128), -1.0f);
    EXPECT_EQ(to_float<I24>(I24{-8388608}), -1.0f);
    EXPECT_EQ(to_float<U24>(U24{8388608}), 0.0f);
    EXPECT_EQ(to_float<U24>(U24{0}), -1.0f);
    EXPECT_EQ(to_float<int32_t>(INT32_MIN), -1.0f);
    EXPECT_EQ(to_float<uint32_t>(0), -1.0f);
    EXPECT_EQ(to_float<uint32_t>(0x80000000u), 0.0f);
    EXPECT_EQ(to_float<int64_t>(INT64_MIN), -1.0f);
    EXPECT_EQ(to_float<uint64_t>(0x8000000000000000ULL), 0.0f);
    EXPECT_EQ(to_float<double>(0.1), 0.1f);
    EXPECT_EQ(to_float<float>(1.5f), 1.5f);
}

TEST(Formats, FloatToDeviceTruncatesLimitsAndZeroesNonFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 1.0 * 32768 is one more than an int16_t holds, so it is limited to 32767.
    EXPECT_EQ(from_float<int16_t>(1.0f), 32767);
    EXPECT_EQ(from_float<int16_t>(-1.0f), -32768);
    // 0.99999 * 32768 is about 32767.67, and the fraction is cut off.
    EXPECT_EQ(from_float<int16_t>(0.99999f), 32767);
    EXPECT_EQ(from_float<int16_t>(-0.00002f), 0); // toward zero, not down
    EXPECT_EQ(from_float<uint8_t>(1.0f), 255);
    EXPECT_EQ(from_float<uint8_t>(-1.0f), 0);
    EXPECT_EQ(from_float<uint8_t>(0.0f), 128);
    EXPECT_EQ(from_float<I24>(1.0f).v, 8388607);
    EXPECT_EQ(from_float<I24>(-1.0f).v, -8388608);
    EXPECT_EQ(from_float<U24>(0.0f).v, 8388608u);
    // A float cannot hold 2147483647 and would round it to 2147483648, so the limit has to be
    // applied with care for the wide types.
    EXPECT_EQ(from_float<int32_t>(1.0f), 2147483647);
    EXPECT_EQ(from_float<int32_t>(-1.0f), -2147483647 - 1);
    EXPECT_EQ(from_float<uint32_t>(0.0f), 0x80000000u);
    EXPECT_EQ(from_float<int64_t>(1.0f), INT64_MAX);
    EXPECT_EQ(from_float<uint64_t>(-1.0f), 0u);
    EXPECT_EQ(from_float<float>(1.5f), 1.5f); // floats are not limited
    EXPECT_EQ(from_float<double>(0.1f), double(0.1f));
    // Nothing but numbers reaches a device.
    EXPECT_EQ(from_float<int16_t>(nan), 0);
    // Silence for an unsigned type is the middle value; a 0 here would be full negative swing.
    EXPECT_EQ(from_float<uint16_t>(nan), 32768);
    // Infinity becomes silence as well, not the loudest sample.
    EXPECT_EQ(from_float<uint8_t>(inf), 128);
    EXPECT_EQ(from_float<float>(nan), 0.0f);
    EXPECT_EQ(from_float<float>(-inf), 0.0f);
}

TEST(BufferRule, FixedTwoHundredFiftySixClampedIntoTheRange) {
    using platform::audio::BufferRange;
    EXPECT_EQ(buffer_frames(BufferRange{512, 4096}), 512u);
    EXPECT_EQ(buffer_frames(BufferRange{64, 128}), 128u);
    EXPECT_EQ(buffer_frames(BufferRange{16, 8192}), 256u);
    EXPECT_EQ(buffer_frames(std::nullopt), 0u); // the layer's default
    // With the ends swapped the lower bound wins: 256 stays under 300 and is then raised to 600.
    // std::clamp is undefined for such a range.
    EXPECT_EQ(buffer_frames(BufferRange{600, 300}), 600u);
}

// Plays the device: the callback owns the writing end of a ring and the test keeps the reading
// end. cb is optional because it can be built just after the ring has been split in the
// constructor body.
struct InputFixture {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>(StartOptions{});
    Consumer ring;
    std::optional<InputCallback> cb;
    InputFixture(uint32_t channels, size_t capacity = 1024) {
        auto [p, c] = make_ring(capacity);
        ring = std::move(c);
        cb.emplace(shared, std::move(p), channels);
    }
    std::vector<float> drain() {
        std::vector<float> v(ring.available());
        ring.pop(v);
        return v;
    }
};

TEST(InputCallback, AveragesEachFrameAndIgnoresAPartialOne) {
    InputFixture f(2);
    // Seven samples on two channels are three whole frames; the 0.9 has no partner and is dropped.
    // The means are (0.5 - 0.5) / 2 = 0, then 1 and 0.5.
    std::vector<float> block = {0.5f, -0.5f, 1.0f, 1.0f, 0.25f, 0.75f, 0.9f};
    (*f.cb)(std::span<const float>(block));
    EXPECT_EQ(f.shared->in_block.load(), 3u);
    EXPECT_EQ(f.drain(), (std::vector<float>{0.0f, 1.0f, 0.5f}));

    InputFixture mono(1);
    std::vector<int16_t> s16 = {-32768, 16384, 32767};
    (*mono.cb)(std::span<const int16_t>(s16));
    EXPECT_EQ(mono.drain(), (std::vector<float>{-1.0f, 0.5f, 32767.0f / 32768.0f}));
}

TEST(InputCallback, AFullRingKeepsWhatItHolds) {
    InputFixture f(1, 4);
    std::vector<float> first = {0.1f, 0.2f, 0.3f, 0.4f};
    (*f.cb)(std::span<const float>(first));
    std::vector<float> more(256, 0.9f);
    (*f.cb)(std::span<const float>(more));
    // in_block tells how many frames the device delivered, even though none of these 256 fitted
    // into the ring.
    EXPECT_EQ(f.shared->in_block.load(), 256u);
    EXPECT_EQ(f.drain(), first);
}

// A server may hand the microphone over in slivers (14 frames at a time through a remapped
// source): the worker is rung once what it waits for has come, not for every sliver.
TEST(InputCallback, RingsOnceTheWorkerHasWhatItWaitsFor) {
    InputFixture f(1, 8192);
    std::vector<float> sliver(14, 0.1f);
    const uint32_t start = f.shared->input_bell.rings();
    (*f.cb)(std::span<const float>(sliver));
    EXPECT_EQ(f.shared->input_bell.rings(), start + 1) << "nothing asked for: every block rings";

    f.shared->input_wanted.store(100);
    // The block before has just rung, so the count towards 100 starts from nothing.
    uint32_t rings = f.shared->input_bell.rings();
    size_t pushed = 0;
    for (int i = 0; i < 20; ++i) {
        (*f.cb)(std::span<const float>(sliver));
        pushed += sliver.size();
        // Rung at the first sliver that brings the count since the last ring to 100.
        const bool due = pushed >= 100;
        EXPECT_EQ(f.shared->input_bell.rings(), rings + (due ? 1 : 0)) << "sliver " << i;
        if (due) {
            rings = f.shared->input_bell.rings();
            // The 12 samples beyond 100 are not carried over. If they were, the second ring would
            // come one sliver earlier.
            pushed = 0;
        }
    }
    EXPECT_EQ(f.drain().size(), 21 * sliver.size()) << "every sample still reaches the ring";
}

} // namespace
