// The take recorder on a private sound server whose microphone (a source over a null sink's
// monitor) hears a 440 Hz tone.
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "community/take.hpp"
#include "tests/support/pulse.hpp"
#include "tests/support/tone.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class TakeOnPulse : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.error(), "");
        server.null_sink("feed", "Feed", {"rate=48000"});
        server.remap_source("mic", "feed.monitor", "Test microphone");
        server.pactl({"set-default-source", "mic"});
        tone.emplace("feed", 440.0f, 0.5f);
        ASSERT_EQ(tone->error(), "");
    }
    void TearDown() override {
        community::record_drop();
        tone.reset();
    }

    // Polls the level as the page does (every 50 ms, for real audio at most 20 s) until pred
    // holds; answers the reading that satisfied it.
    template <class P> std::optional<std::pair<float, float>> level_until(P pred) {
        auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            auto l = community::record_level();
            if (l && pred(*l)) return l;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }
    support::PulseServer server;
    std::optional<support::Tone> tone;
};

TEST_F(TakeOnPulse, ATakeOfAToneHoldsTheTone) {
    auto begun = Clock::now();
    auto started = community::record_start(std::nullopt);
    ASSERT_TRUE(started) << started.error();
    // A monitor source may take a second or more to hand out its first buffer; the time counts
    // the audio that arrived.
    ASSERT_TRUE(level_until([](auto l) { return l.second >= 1.0f; }));
    auto wav = community::record_stop();
    double wall = std::chrono::duration<double>(Clock::now() - begun).count();
    ASSERT_TRUE(wav) << wav.error();

    uint32_t rate, data;
    uint16_t channels;
    std::memcpy(&channels, wav->data() + 22, 2);
    std::memcpy(&rate, wav->data() + 24, 4);
    std::memcpy(&data, wav->data() + 40, 4);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(rate, 48000u);
    ASSERT_EQ(wav->size(), 44 + size_t(data));
    const size_t n = data / 2;
    // At least the second the level showed; never more audio than time went by.
    EXPECT_GE(n, rate);
    EXPECT_LE(double(n) / rate, wall + 0.05);

    std::vector<int16_t> s(n);
    std::memcpy(s.data(), wav->data() + 44, data);
    int peak = 0;
    size_t rising = 0, first = 0, last = 0;
    for (size_t i = 1; i < n; ++i) {
        peak = std::max(peak, std::abs(int(s[i])));
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (!rising) first = i;
            last = i;
            ++rising;
        }
    }
    EXPECT_GT(peak, 32767 / 10) << "the tone is loud in the take";
    ASSERT_GT(rising, 100u);
    double hz = double(rising - 1) * rate / double(last - first);
    EXPECT_NEAR(hz, 440.0, 440.0 * 0.02);
}

// A sound server that hangs gets the user an answer within the start's own wait; once it goes
// on, a take starts and records again.
TEST_F(TakeOnPulse, AHungServerIsAnsweredInTime) {
    server.freeze();
    auto begun = Clock::now();
    auto r = community::record_start(std::nullopt);
    auto took = Clock::now() - begun;
    server.thaw();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The microphone didn't start.");
    EXPECT_LT(took, std::chrono::seconds(6));
    EXPECT_FALSE(community::record_level());

    auto again = community::record_start(std::nullopt);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(level_until([](auto l) { return l.second >= 0.5f; }));
    EXPECT_TRUE(community::record_stop());
}

// A take stopped while the server hangs still answers with what it holds.
TEST_F(TakeOnPulse, ATakeStoppedWhileTheServerHangsAnswers) {
    ASSERT_TRUE(community::record_start(std::nullopt));
    ASSERT_TRUE(level_until([](auto l) { return l.second >= 1.0f; }));
    server.freeze();
    auto begun = Clock::now();
    auto wav = community::record_stop();
    auto took = Clock::now() - begun;
    server.thaw();
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_LT(took, std::chrono::seconds(6));
}

TEST_F(TakeOnPulse, TheLevelFollowsTheTone) {
    EXPECT_FALSE(community::record_level());
    ASSERT_TRUE(community::record_start("pulseaudio:mic"));
    auto loud = level_until([](auto l) { return l.first > 0.05f; });
    ASSERT_TRUE(loud) << "the tone reaches the meter";
    EXPECT_LE(loud->first, 1.0f);
    server.pactl({"set-source-mute", "mic", "1"});
    ASSERT_TRUE(level_until([](auto l) { return l.first == 0.0f; })) << "muted, the level is 0";
    server.pactl({"set-source-mute", "mic", "0"});
    auto back = level_until([&](auto l) { return l.first > loud->first / 2; });
    ASSERT_TRUE(back) << "unmuted, the level comes back";
    EXPECT_GE(back->second, loud->second);
    ASSERT_TRUE(level_until([](auto l) { return l.second >= 1.0f; }));
    auto wav = community::record_stop();
    EXPECT_TRUE(wav) << wav.error();
    EXPECT_FALSE(community::record_level());
}

} // namespace
