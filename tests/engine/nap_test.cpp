/*
 * Checks how Nap chooses, chunk by chunk, between running, resting, waking and replaying. Most
 * tests push uniform chunks through step() with the gate's state and compare the decisions,
 * written as short letter codes. After a Wake or Replay the caller drains the buffered chunks with
 * next_chunk() until it answers false. The noise floor, the measured cost and the counters live on
 * in the Nap between steps, so the order of calls matters, and each scenario starts with a fresh
 * one. The last test repeats the full cycle and checks that it allocates no memory.
 */
#include "engine/nap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/alloc_counter.hpp"

using support::ALLOCS;

using engine::Nap;
using engine::NapStep;

namespace {

constexpr size_t CHUNK = 160;

struct Chunk {
    float level; // every sample, so the chunk's rms is |level|
    bool allowed = true;
    bool open = false;
    bool faded_out = true;
    size_t length = CHUNK;
};

// Writes a decision as one letter, with the chunk count behind it for Wake and Replay, so that a
// whole run can be compared as one string such as RRSW3.
std::string name(NapStep s) {
    switch (s.kind) {
    case NapStep::Run:
        return "R";
    case NapStep::Rest:
        return "S";
    case NapStep::Wake:
        return "W" + std::to_string(s.n);
    case NapStep::Replay:
        return "P" + std::to_string(s.n);
    }
    return "?";
}

std::string feed(Nap& nap, const std::vector<Chunk>& chunks) {
    std::string out;
    for (const auto& c : chunks) {
        std::vector<float> x(c.length, c.level);
        out += name(nap.step(x, c.allowed, c.open, c.faded_out));
        // Checked after each step: the buffer never holds more than KEEP chunks of the current
        // length, even right after the length has changed.
        EXPECT_LE(nap.buffered_samples(), Nap::KEEP * c.length);
    }
    return out;
}

std::vector<Chunk> repeat(size_t n, Chunk c) { return std::vector<Chunk>(n, c); }

std::vector<Chunk> operator+(std::vector<Chunk> a, const std::vector<Chunk>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A string literal picks this overload, since it converts to std::string but not to Chunk.
std::string repeat(size_t n, const std::string& s) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// 0.0005 lies below the lowest possible threshold of 0.001, so this chunk counts as quiet whatever
// the floor is.
const Chunk QUIET{0.0005f};
const Chunk LOUD{0.3f};
const Chunk OPEN{0.3f, true, true, false};

} // namespace

// The wanted strings follow from two rules. Rest begins with the 50th quiet chunk in a row, and a
// loud chunk starts the count again, so 49 + 1 + 49 chunks give 99 runs. A replay gets as many
// chunks as fit in 6 ms at the given cost, held between 1 and 5: 2 ms gives 3, 0.5 ms would give
// 12 and is cut to 5, and 10 ms gives none and is raised to 1.
TEST(Nap, DecidesRunRestWakeAndReplay) {
    struct Case {
        const char* name;
        float cost_ms;
        std::vector<Chunk> chunks;
        std::string want;
    };
    // 49 quiet chunks still run and the 50th rests; the cases that fall asleep start with this
    // prefix.
    const std::string asleep = repeat(49, "R") + "S";
    const Case cases[] = {
        {"49 quiet chunks and a loud one stay awake", 2.0f,
         repeat(49, QUIET) + std::vector{LOUD} + repeat(49, QUIET), repeat(99, "R")},
        {"the 50th quiet chunk already rests", 2.0f, repeat(52, QUIET), asleep + "SS"},
        {"quiet but not faded out does not count", 2.0f,
         repeat(60, Chunk{0.0005f, true, false, false}), repeat(60, "R")},
        {"asleep, closed and louder wakes on 3 chunks", 2.0f,
         repeat(50, QUIET) + std::vector{LOUD, QUIET}, asleep + "W3R"},
        {"asleep and the gate opens: 6 ms of replay at 2 ms a chunk", 2.0f,
         repeat(50, QUIET) + std::vector{OPEN}, asleep + "P3"},
        {"cheap conversions replay the whole buffer", 0.5f, repeat(50, QUIET) + std::vector{OPEN},
         asleep + "P5"},
        {"the replay is capped at five", 0.01f, repeat(50, QUIET) + std::vector{OPEN},
         asleep + "P5"},
        {"expensive conversions replay only this chunk", 10.0f,
         repeat(50, QUIET) + std::vector{OPEN}, asleep + "P1"},
        {"switching the gate off while asleep replays", 2.0f,
         repeat(50, QUIET) + std::vector{Chunk{0.0005f, false}}, asleep + "P3"},
        {"resting not allowed never rests", 2.0f, repeat(60, Chunk{0.0005f, false}),
         repeat(60, "R")},
        {"a new chunk length wakes and starts over", 2.0f,
         repeat(50, QUIET) + std::vector{Chunk{0.0005f, true, false, true, 208}} +
             repeat(48, Chunk{0.0005f, true, false, true, 208}),
         asleep + repeat(49, "R")},
    };
    for (const auto& c : cases) {
        Nap nap;
        nap.cost_ms = c.cost_ms;
        EXPECT_EQ(feed(nap, c.chunks), c.want) << c.name;
    }
}

// The level as the skipper measures it: squares summed in order in single precision.
float rms(const std::vector<float>& x) {
    // Must add in the same order and precision as the code under test, because the floor is
    // compared with this result for exact equality.
    float s = 0.0f;
    for (float v : x)
        s += v * v;
    return std::sqrt(s / static_cast<float>(x.size()));
}

TEST(Nap, FloorIsSetByTheFirstChunkAndTrackedOnlyWhileClosed) {
    Nap nap;
    std::vector<float> x(CHUNK, 0.01f);
    nap.step(x, true, false, true);
    const float first = rms(x);
    EXPECT_EQ(nap.floor, first);

    std::vector<float> loud(CHUNK, 0.5f);
    nap.step(loud, true, true, false); // open: the floor stays
    EXPECT_EQ(nap.floor, first);
    nap.step(loud, true, false, false); // closed: rises slowly
    // While closed, the floor moves 1 percent of the way up to a louder level: from 0.01 towards
    // 0.5 it reaches about 0.0149.
    EXPECT_EQ(nap.floor, first + (rms(loud) - first) * 0.01f);
    float f = nap.floor;
    std::vector<float> silent(CHUNK, 0.0f);
    nap.step(silent, true, false, true); // and falls fast
    // Downwards it moves 20 percent of the way, so one silent chunk takes 0.0149 to about 0.0119.
    EXPECT_FLOAT_EQ(nap.floor, f - f * 0.2f);
}

TEST(Nap, ANonFiniteLevelLeavesTheFloorAndRestingStillWorks) {
    // One broken microphone sample (or a sum that overflows) must not poison the floor: a
    // not-a-number floor makes every threshold comparison false, so the converter never rests.
    const float bad[] = {std::nanf(""), INFINITY, -INFINITY, 1e30f};
    // 1e30 is finite itself, but its square overflows a float, so the level becomes infinite all
    // the same.
    for (float b : bad) {
        // The broken chunk comes either first, when no floor has been set yet, or after a good
        // one; the two take different paths to the floor.
        for (bool first : {false, true}) {
            Nap nap;
            std::vector<float> quiet(CHUNK, 0.0005f), broken(CHUNK, 0.0005f);
            broken[7] = b;
            if (!first) nap.step(quiet, true, false, true);
            const float before = nap.floor;
            nap.step(broken, true, false, true);
            EXPECT_EQ(nap.floor, before) << b << (first ? " first" : "");
            // A good chunk after the broken one must still leave a finite floor, also when it is
            // the first usable level.
            nap.step(quiet, true, false, true);
            EXPECT_TRUE(std::isfinite(nap.floor)) << b;
            std::string got = feed(nap, repeat(60, QUIET));
            EXPECT_NE(got.find('S'), std::string::npos) << b << ": " << got;
        }
    }
}

TEST(Nap, ThresholdNeverFallsBelowAThousandth) {
    // With a floor of zero the threshold is 0.001, not 0.
    for (auto [level, want] : {std::pair{0.0009f, "S"}, std::pair{0.0011f, "R"}}) {
        Nap nap;
        std::vector<float> silent(CHUNK, 0.0f);
        // 49 silent chunks bring the count to one short of resting and the floor to 0, so the next
        // chunk's level alone decides.
        for (int i = 0; i < 49; ++i)
            nap.step(silent, true, false, true);
        std::vector<float> x(CHUNK, level);
        EXPECT_EQ(name(nap.step(x, true, false, true)), want) << level;
        // Shows that the floor is still near zero, so it was the fixed minimum that separated
        // 0.0009 from 0.0011.
        EXPECT_EQ(nap.floor < 0.0002f, true);
    }
}

TEST(Nap, ReplayHandsOutTheLastChunksOldestFirst) {
    Nap nap;
    for (int i = 0; i < 50; ++i) {
        // The levels vary between 0 and 0.0002, all below the minimum threshold, so the 50th chunk
        // falls asleep.
        std::vector<float> x(CHUNK, 0.0001f * static_cast<float>(i % 3));
        nap.step(x, true, false, true);
    }
    ASSERT_TRUE(nap.asleep);
    // Two more resting chunks, then speech: the buffer's last three are 7, 8 and the onset.
    std::vector<float> a(CHUNK, 0.0007f), b(CHUNK, 0.0008f), onset(CHUNK, 0.25f);
    nap.step(a, true, false, true);
    nap.step(b, true, false, true);
    // The default cost of 2 ms a chunk allows three chunks, and the onset itself is one of them.
    ASSERT_EQ(nap.step(onset, true, true, false), (NapStep{NapStep::Replay, 3}));

    std::vector<float> out;
    // Capacity for more than one chunk up front, so next_chunk can fill the vector without moving
    // its storage.
    out.reserve(1024);
    const float* storage = out.data();
    std::vector<float> got;
    while (nap.next_chunk(out)) {
        ASSERT_EQ(out.size(), CHUNK);
        // Each chunk is uniform, so its first sample is enough to identify it.
        got.push_back(out[0]);
    }
    EXPECT_EQ(got, (std::vector<float>{0.0007f, 0.0008f, 0.25f}));
    // The call that finds nothing left answers false and also empties the vector, so no old chunk
    // stays behind in it.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(out.data(), storage); // no reallocation
    EXPECT_FALSE(nap.next_chunk(out));
}

TEST(Nap, WakeWarmsUpOnTheLastThreeAndCountsRestingChunks) {
    Nap nap;
    std::vector<float> quiet(CHUNK, 0.0005f), loud(CHUNK, 0.3f);
    for (int i = 0; i < 52; ++i)
        nap.step(quiet, true, false, true);
    // Loud but with the gate still closed: this is a Wake and not a Replay, although both hand out
    // buffered chunks through next_chunk.
    ASSERT_EQ(nap.step(loud, true, false, false), (NapStep{NapStep::Wake, 3}));
    EXPECT_EQ(nap.rest_chunks, 4u); // the 50th, 51st, 52nd and the waking one
    EXPECT_EQ(nap.nap_chunks, 53u);
    std::vector<float> out;
    int n = 0;
    while (nap.next_chunk(out))
        ++n;
    EXPECT_EQ(n, 3);
    EXPECT_FALSE(nap.asleep);
}

TEST(Nap, ResetWakesAndEmptiesButKeepsFloorCostAndCounters) {
    Nap nap;
    std::vector<float> quiet(CHUNK, 0.0005f);
    for (int i = 0; i < 50; ++i)
        nap.step(quiet, true, false, true);
    ASSERT_TRUE(nap.asleep);
    // 12000 us is 12 ms, and the average moves a tenth of the way towards it: 2 + (12 - 2) * 0.1 =
    // 3 ms.
    nap.add_cost_us(12000);
    float cost = nap.cost_ms, floor = nap.floor;
    EXPECT_FLOAT_EQ(cost, 2.0f + (12.0f - 2.0f) * 0.1f);
    nap.reset();
    EXPECT_FALSE(nap.asleep);
    EXPECT_EQ(nap.buffered_samples(), 0u);
    EXPECT_EQ(nap.pending, 0u);
    EXPECT_EQ(nap.cost_ms, cost);
    EXPECT_EQ(nap.floor, floor);
    EXPECT_EQ(nap.rest_chunks, 1u);
    EXPECT_EQ(nap.nap_chunks, 50u);
    // The chunk length survives a reset along with the floor, the cost and the counters.
    EXPECT_EQ(nap.chunk, CHUNK);
}

TEST(Nap, SteadyStateAllocatesNothing) {
    Nap nap;
    std::vector<float> quiet(CHUNK, 0.0005f), open(CHUNK, 0.3f), out;
    out.reserve(1024);
    nap.step(quiet, true, false, true); // the first chunk sizes the ring
    // Read only after the vectors exist and the first step has sized the ring, so that those
    // allocations are not counted.
    uint64_t before = ALLOCS.load();
    // Each round falls asleep, replays into the reserved vector, updates the cost and resets, so a
    // buffer given up by reset() and allocated again would show in the count.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 60; ++i)
            nap.step(quiet, true, false, true);
        nap.step(open, true, true, false);
        while (nap.next_chunk(out)) {
        }
        nap.add_cost_us(1500);
        nap.reset();
    }
    EXPECT_EQ(ALLOCS.load() - before, 0u);
}
