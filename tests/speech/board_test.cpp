/*
 * Checks how loaded sound clips are added to outgoing audio blocks and how the list of playing
 * clips changes. Each test builds its own Board, loads samples under an id and starts them with
 * toggle, which fails for an id that isn't loaded. In the mixing tests, mix then adds the playing
 * clips to a block in place and moves their positions on; results are read from the block and from
 * playing(). Clips count as 48000 samples per second, so the rate given to mix sets the step
 * through them.
 */
#include "speech/board.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using speech::Board;

// Takes the block by value so that a test can pass a braced list; mix writes into the vector it is
// given.
std::vector<float> mixed(Board& b, std::vector<float> block, uint32_t rate) {
    b.mix(block, rate);
    return block;
}

TEST(BoardMix, InterpolatesAtTheDeviceRate) {
    struct Case {
        uint32_t rate;
        std::vector<float> clip;
        size_t block;
        std::vector<float> want;
        bool still_playing;
    };
    const double step441 = 48000.0 / 44100.0;
    // The second output sample at 44100 sits at clip position 1.0884, so it is 0.9116 * 0.5 +
    // 0.0884 * 1.0, about 0.544.
    float f1 = float(step441 - 1.0);
    std::vector<Case> cases = {
        // step 1: a, b, c, and the entry ends at the 4th sample without adding d
        {48000, {0.1f, 0.2f, 0.3f, 0.4f}, 6, {0.1f, 0.2f, 0.3f, 0, 0, 0}, false},
        // step 0.5: every other sample lies halfway
        {96000, {0.0f, 0.4f, 0.8f}, 4, {0.0f, 0.2f, 0.4f, 0.6f}, true},
        {44100, {0.0f, 0.5f, 1.0f, 0.5f}, 2, {0.0f, (1 - f1) * 0.5f + f1 * 1.0f}, true},
        // 0 and 1 samples: removed by the first mix without adding anything
        {48000, {}, 3, {0, 0, 0}, false},
        {48000, {0.7f}, 3, {0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        Board b;
        b.set_volume(1.0f);
        b.load("x", c.clip);
        ASSERT_TRUE(b.toggle("x").value());
        auto out = mixed(b, std::vector<float>(c.block, 0.0f), c.rate);
        ASSERT_EQ(out.size(), c.want.size());
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_NEAR(out[i], c.want[i], 1e-6f) << "rate " << c.rate << " sample " << i;
        // In the 96000 case the position after four half steps is 2.0, the clip's last sample, yet
        // the entry is still listed.
        EXPECT_EQ(b.playing().size(), c.still_playing ? 1u : 0u) << c.rate;
    }
}

TEST(BoardMix, ClampsOnlyWhenSomethingPlays) {
    Board b;
    EXPECT_EQ(mixed(b, {1.5f, -2.0f}, 48000), (std::vector<float>{1.5f, -2.0f}));
    b.set_volume(0.0f);
    b.load("x", std::vector<float>(100, 1.0f));
    b.toggle("x");
    // The playing entry adds nothing at volume 0, but its presence brings the block into -1 to 1
    // and turns NaN into 0.
    EXPECT_EQ(mixed(b, {1.5f, -2.0f, NAN}, 48000), (std::vector<float>{1.0f, -1.0f, 0.0f}));
    // Volume 0 is silent but the clip still advances.
    EXPECT_DOUBLE_EQ(b.playing().at(0).pos, 3.0);
    // A block of length 0 advances nothing.
    mixed(b, {}, 48000);
    EXPECT_DOUBLE_EQ(b.playing().at(0).pos, 3.0);
}

TEST(BoardMix, BusyListLeavesTheBlockAndThePosition) {
    Board b;
    b.load("x", std::vector<float>(100, 0.5f));
    b.toggle("x");
    {
        // The same thread holds the lock while it calls mix, so mix has to give up at once instead
        // of waiting. The value 3.0 would show a clamp as well as an addition.
        std::lock_guard hold(b.playing_mutex());
        std::vector<float> block(4, 3.0f);
        b.mix(block, 48000);
        EXPECT_EQ(block, std::vector<float>(4, 3.0f));
    }
    EXPECT_DOUBLE_EQ(b.playing().at(0).pos, 0.0);
}

TEST(BoardMix, AClipEndingMidBlockAddsUpToThere) {
    Board b;
    b.set_volume(1.0f);
    b.load("a", {0.5f, 0.5f, 0.5f});
    b.load("b", std::vector<float>(100, 0.25f));
    b.toggle("a");
    b.toggle("b");
    auto out = mixed(b, std::vector<float>(4, 0.0f), 48000);
    // Three samples give two outputs, since each needs a following sample to blend with: 0.5 +
    // 0.25 twice, then 0.25 alone.
    EXPECT_EQ(out, (std::vector<float>{0.75f, 0.75f, 0.25f, 0.25f}));
    ASSERT_EQ(b.playing().size(), 1u);
    EXPECT_EQ(b.playing()[0].id, "b");
}

TEST(BoardClips, ToggleLoadForgetAndStop) {
    Board b;
    EXPECT_EQ(b.toggle("horn").error(), "sound horn isn't loaded");
    b.load("horn", {0.1f, 0.2f, 0.3f});
    EXPECT_EQ(b.toggle("horn").value(), true);
    EXPECT_EQ(b.toggle("horn").value(), false);
    EXPECT_EQ(b.toggle("horn").value(), true);
    EXPECT_DOUBLE_EQ(b.playing().at(0).pos, 0.0);

    // New samples under a playing id: the entry keeps the old ones until it is restarted.
    b.load("horn", {0.9f, 0.9f, 0.9f});
    EXPECT_EQ((*b.playing().at(0).clip)[0], 0.1f);
    EXPECT_EQ(b.toggle("horn").value(), false);
    EXPECT_EQ(b.toggle("horn").value(), true);
    EXPECT_EQ((*b.playing().at(0).clip)[0], 0.9f);

    b.stop_all();
    EXPECT_TRUE(b.playing().empty());
    EXPECT_EQ(b.toggle("horn").value(), true); // still loaded
    b.forget("horn");
    EXPECT_TRUE(b.playing().empty());
    EXPECT_FALSE(b.toggle("horn").has_value());
    b.forget("never"); // no error
}

TEST(BoardClips, ANinthClipPushesOutTheOldest) {
    Board b;
    for (int i = 0; i < 9; ++i) {
        b.load(std::to_string(i), {0.0f, 0.0f, 0.0f});
        EXPECT_TRUE(b.toggle(std::to_string(i)).value());
    }
    // Entries are listed from oldest to newest, so dropping "0" leaves "1" in front.
    auto p = b.playing();
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p.front().id, "1");
    EXPECT_EQ(p.back().id, "8");
}

} // namespace
