// The speak box's pure parts: where the window goes on a monitor, WAV lines to 48 kHz mono,
// the local playback's sample conversions and the answer's shape.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/json/json.hpp"
#include "speech/speakbox.hpp"

namespace {

namespace sb = speech::speakbox;
using platform::shell::MonitorArea;

// The left edge is the monitor's x plus half the width left over by the 560 px window: 0 + (1920 -
// 560) / 2 = 680. The top is its y plus 0.22 of the height, rounded, so -200 + 225.28 gives 25. At
// scale 2 the 560 is not doubled: 1920 + 680 = 2600. In the last case 220 is added to the largest
// int, and the result must stay at that limit instead of wrapping round.
TEST(SpeakBoxPlace, CentredAcrossWithItsTopAtAFifthOfTheHeight) {
    struct Case {
        MonitorArea m;
        int left, top;
    } cases[] = {
        {{0, 0, 1920, 1080, 1}, 680, 238},     // 1080 x 0.22 = 237.6
        {{1920, 0, 1920, 1080, 2}, 2600, 238}, // a second monitor; logical pixels at scale 2
        {{0, 0, 1921, 1080, 1}, 681, 238},     // 680.5 away from zero
        {{-1280, -200, 1280, 1024, 1}, -920, 25},
        {{0, 0, 500, 100, 1}, -30, 22}, // narrower than the window
        {{std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), 1000, 0, 1},
         std::numeric_limits<int>::max(),
         std::numeric_limits<int>::min()},
    };
    for (const auto& c : cases) {
        auto p = sb::corner(c.m);
        EXPECT_EQ(p.x, c.left) << c.m.x << "," << c.m.y << " " << c.m.width;
        EXPECT_EQ(p.y, c.top) << c.m.x << "," << c.m.y << " " << c.m.width;
    }
}

// The label and title are more than decoration: other speak box tests find the window by exactly
// these strings. The width of 560 is also built into the expected left edges of the placement
// cases.
TEST(SpeakBoxWindow, AFramelessFloatingWindowBuiltHidden) {
    auto s = sb::window_spec();
    EXPECT_EQ(s.label, "speakbox");
    EXPECT_EQ(s.title, "Say it in a voice");
    EXPECT_EQ(s.width, 560);
    EXPECT_EQ(s.height, 150);
    EXPECT_FALSE(s.decorations);
    EXPECT_FALSE(s.resizable);
    EXPECT_FALSE(s.visible);
    EXPECT_TRUE(s.skip_taskbar);
    EXPECT_TRUE(s.always_on_top);
}

// A 16-bit PCM WAV file.
std::vector<uint8_t> wav16(uint16_t channels, uint32_t rate, const std::vector<int16_t>& v) {
    // The header takes 44 bytes and each sample two. The fields are copied in the host's byte
    // order, so this relies on a little-endian machine, as WAV is little-endian.
    std::vector<uint8_t> b(44 + v.size() * 2);
    auto u32 = [&](size_t at, uint32_t x) { std::memcpy(&b[at], &x, 4); };
    auto u16 = [&](size_t at, uint16_t x) { std::memcpy(&b[at], &x, 2); };
    std::memcpy(&b[0], "RIFF", 4);
    // The RIFF size leaves out the first eight bytes, the tag and the size field itself.
    u32(4, uint32_t(b.size() - 8));
    std::memcpy(&b[8], "WAVEfmt ", 8);
    u32(16, 16);
    u16(20, 1);
    u16(22, channels);
    u32(24, rate);
    u32(28, rate * channels * 2);
    u16(32, uint16_t(channels * 2));
    u16(34, 16);
    std::memcpy(&b[36], "data", 4);
    u32(40, uint32_t(v.size() * 2));
    std::memcpy(&b[44], v.data(), v.size() * 2);
    return b;
}

TEST(SpeakBoxDecode, SamplesScaledAndMixedDown) {
    // Dividing by 32768, a power of two, is exact in float, so plain equality works; 32767 ends
    // just below 1.
    auto one = sb::decode(wav16(1, 48000, {-32768, 16384, 0, 32767}), 48000);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, (std::vector<float>{-1.0f, 0.5f, 0.0f, 32767.0f / 32768.0f}));

    // Six interleaved values make three frames, each the mean of its two channels: (32767 + 0) / 2
    // / 32768 = 32767 / 65536.
    auto two = sb::decode(wav16(2, 48000, {16384, -16384, 32767, 0, -32768, -32768}), 48000);
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(*two, (std::vector<float>{0.0f, 32767.0f / 65536.0f, -1.0f}));

    auto bad = sb::decode(std::vector<uint8_t>{'R', 'I', 'F', 'F', 0, 0}, 48000);
    EXPECT_FALSE(bad);
    EXPECT_FALSE(bad.error().empty());
}

TEST(SpeakBoxDecode, A48kLineIsPassedOnAndA24kLineKeepsItsTail) {
    std::vector<int16_t> v(72000);
    // The subtraction wraps in unsigned arithmetic, and the cast to 16 bits brings back the
    // negative value: i = 0 gives -10000.
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = int16_t((i * 37) % 20000 - 10000);
    auto same = sb::decode(wav16(1, 48000, v), 48000);
    ASSERT_TRUE(same);
    ASSERT_EQ(same->size(), 72000u);
    for (size_t i = 0; i < v.size(); ++i)
        ASSERT_EQ((*same)[i], float(v[i]) / 32768.0f) << i;

    // One second of a 500 Hz tone at 24 kHz: two seconds' worth of samples at 48 kHz, the last
    // 10 ms as loud as the tone.
    std::vector<int16_t> tone(24000);
    // The tone peaks at 16000 / 32768, about 0.49, and one period is 48 input samples.
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(16000.0 * std::sin(2.0 * M_PI * 500.0 * double(i) / 24000.0));
    auto up = sb::decode(wav16(1, 24000, tone), 48000);
    ASSERT_TRUE(up);
    ASSERT_GE(up->size(), 48000u);
    float peak = 0;
    // These 480 samples hold five periods of the tone, so a complete tail must come close to its
    // 0.49 peak.
    for (size_t i = 48000 - 480; i < 48000; ++i)
        peak = std::max(peak, std::fabs((*up)[i]));
    EXPECT_GT(peak, 0.4f) << "the end of the line is cut off";
}

// The position keeps its initial value, the start of the line. Since fill moves it on, each format
// below needs a playback of its own.
sb::Playback playback(std::vector<float> s, float volume, uint16_t channels) {
    sb::Playback p;
    p.samples = std::make_shared<const std::vector<float>>(std::move(s));
    p.stop = std::make_shared<std::atomic<bool>>(false);
    p.volume = volume;
    p.channels = channels;
    return p;
}

TEST(SpeakBoxPlayback, EachFormatGetsTheScaledSampleOnEveryChannel) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> line = {2.0f, 1.0f, -1.0f, 0.5f, nan, -3.0f};
    {
        auto p = playback(line, 1.0f, 2);
        // Six samples on two channels need twelve slots; index 6 is the left channel of the fourth
        // sample, 0.5.
        std::vector<float> out(12);
        sb::fill(std::span(out), p);
        EXPECT_EQ(out[0], 2.0f) << "float output is not clamped";
        EXPECT_EQ(out[1], 2.0f);
        EXPECT_EQ(out[6], 0.5f);
    }
    {
        auto p = playback(line, 1.0f, 2);
        std::vector<int16_t> out(12);
        sb::fill(std::span(out), p);
        // Full scale is 32768, so 1.0 has to saturate at 32767 while -1.0 fits exactly. NaN
        // becomes 0.
        EXPECT_EQ(out, (std::vector<int16_t>{32767, 32767, 32767, 32767, -32768, -32768, 16384,
                                             16384, 0, 0, -32768, -32768}));
    }
    {
        auto p = playback(line, 1.0f, 1);
        std::vector<uint16_t> out(6);
        sb::fill(std::span(out), p);
        // Unsigned silence sits at 32768, which is where NaN lands; 0.5 gives 32768 + 16384 =
        // 49152.
        EXPECT_EQ(out, (std::vector<uint16_t>{65535, 65535, 0, 49152, 32768, 0}));
    }
    {
        auto p = playback(line, 1.0f, 1);
        std::vector<int32_t> out(6);
        sb::fill(std::span(out), p);
        const int32_t hi = std::numeric_limits<int32_t>::max(),
                      lo = std::numeric_limits<int32_t>::min();
        EXPECT_EQ(out, (std::vector<int32_t>{hi, hi, lo, 1 << 30, 0, lo}));
    }
    {
        // Volume 2 doubles the level; integer formats still saturate.
        auto p = playback({0.25f, 0.75f}, 2.0f, 1);
        std::vector<int16_t> out(2);
        sb::fill(std::span(out), p);
        // The volume is applied before the limit: 0.75 x 2 = 1.5 saturates, while 0.25 x 2 = 0.5
        // gives 16384.
        EXPECT_EQ(out, (std::vector<int16_t>{16384, 32767}));
    }
}

TEST(SpeakBoxPlayback, StoppedOrFinishedWritesSilenceWhileThePositionMoves) {
    auto p = playback({0.5f, 0.5f, 0.5f}, 1.0f, 2);
    // The 9 marks slots that fill leaves alone, as it does the fifth, which is only half a frame.
    std::vector<float> out(5, 9.0f); // two frames and a partial one
    sb::fill(std::span(out), p);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 9.0f}));
    // The position counts frames, not single channel values.
    EXPECT_EQ(p.pos, 2u);
    std::vector<float> more(4, 9.0f);
    sb::fill(std::span(more), p);
    EXPECT_EQ(more, (std::vector<float>{0.5f, 0.5f, 0.0f, 0.0f}));
    // It runs on past the three samples, with silence written for the fourth frame.
    EXPECT_EQ(p.pos, 4u);

    auto q = playback({0.5f, 0.5f, 0.5f}, 1.0f, 1);
    // A raised stop flag silences the output, yet the position still advances by three.
    q.stop->store(true);
    std::vector<float> hushed(3, 9.0f);
    sb::fill(std::span(hushed), q);
    EXPECT_EQ(hushed, (std::vector<float>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(q.pos, 3u);
}

// The range is 0 to 2. NaN needs its own handling because it fails every comparison, so an
// ordinary clamp could let it through.
TEST(SpeakBoxPlayback, TheVolumeStaysInASafeRange) {
    struct Case {
        float in, out;
    } cases[] = {{0.5f, 0.5f},
                 {0.0f, 0.0f},
                 {2.0f, 2.0f},
                 {50.0f, 2.0f},
                 {-1.0f, 0.0f},
                 {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                 {std::numeric_limits<float>::infinity(), 2.0f}};
    for (auto c : cases)
        EXPECT_EQ(sb::safe_volume(c.in), c.out) << c.in;
}

TEST(SpeakBoxSaid, KeysInTheirDeclaredOrder) {
    sb::BoxSaid s{true, true, 1.5f, 42};
    // Comparing the dumped text rather than parsed values makes the key order count too.
    EXPECT_EQ(platform::json::dump(sb::to_json(s)),
              R"({"via_engine":true,"running":true,"seconds":1.5,"make_ms":42})");
}

} // namespace
