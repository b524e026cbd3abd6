// The PulseAudio back end's playback on the private server (PulseAudio, or PipeWire's server
// with BC_TEST_SOUND_SERVER=pipewire): a stream of the engine's 256-frame blocks, which on
// PipeWire leaves part of each request owed, keeps playing with the server asking again.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>

#include "tests/support/capture.hpp"
#include "tests/support/pulse.hpp"

namespace {

TEST(PulsePlayback, SmallBlocksKeepPlayingWithoutGaps) {
    support::PulseServer server;
    ASSERT_EQ(server.error(), "");
    server.null_sink("spk", "Speakers", {"rate=48000", "channels=1", "format=float32le"});
    std::atomic<uint64_t> played{0};
    support::Player tone("spk", 48000, [&] {
        const uint64_t n = played.fetch_add(1, std::memory_order_relaxed);
        return float(0.5 * std::sin(2.0 * M_PI * 440.0 * double(n % 48000) / 48000.0));
    });
    ASSERT_EQ(tone.error(), "");
    support::Capture out("spk.monitor");
    ASSERT_EQ(out.error(), "");
    const size_t rate = out.rate();
    // A fresh null sink may stall at first: the second second on is looked at.
    ASSERT_TRUE(out.wait_for(4 * rate));
    const auto s = out.samples();
    const size_t window = rate / 100;
    size_t quiet = 0, windows = 0;
    for (size_t at = 2 * rate; at + window <= s.size(); at += window, ++windows)
        if (support::peak(s, at, at + window) < 0.05f) ++quiet;
    ASSERT_GT(windows, 150u);
    // A stream whose requests stopped plays nothing from then on; a busy machine may cost a
    // few 10 ms windows.
    EXPECT_LE(quiet, windows / 20) << quiet << " of " << windows << " windows silent";
    // What the server took kept pace with what it played.
    EXPECT_GE(played.load(), 3 * rate);
}

} // namespace
