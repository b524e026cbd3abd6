/*
 * Drives the speech gate with a scripted detector in place of the network, so that each
 * probability is known and the thresholds, hold, counters, gain, fade and error reports can be
 * checked exactly. A Script holds the answers to give; Scripted hands them to the Gate one per
 * frame and notes the frames and resets it gets. The tests feed samples in, then read the gate's
 * public state and the script's notes. Two of them count allocations around the calls that the
 * worker thread makes. The last test covers reading the gate's settings from JSON.
 */
#include "engine/vad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/alloc_counter.hpp"

using support::ALLOCS;

using engine::Detector;
using engine::Gate;
using engine::GateSettings;

namespace {

// NaN marks a failed run, as no real probability has that value.
constexpr float FAIL = std::numeric_limits<float>::quiet_NaN();

// Plays back a script of probabilities (FAIL for a failed run) and records what it was shown.
struct Script {
    std::vector<float> probs;
    // Counts the runs, also past the end of probs, so it tells how many frames were evaluated even
    // when record is off.
    size_t next = 0;
    std::vector<std::vector<float>> seen;
    int resets = 0;
    // Turned off where allocations are counted, since storing frames in seen allocates.
    bool record = true;
};

class Scripted final : public Detector {
public:
    explicit Scripted(Script& s) : s_(s) {}
    // When the script has run out the answer is 0, which the gate takes as silence. On a failure p
    // is left untouched, so a caller has to look at the result first.
    bool run(std::span<const float, INPUT> frame, float& p) noexcept override {
        if (s_.record) s_.seen.emplace_back(frame.begin(), frame.end());
        float v = s_.next < s_.probs.size() ? s_.probs[s_.next] : 0.0f;
        ++s_.next;
        if (std::isnan(v)) return false;
        p = v;
        return true;
    }
    std::string_view error() const noexcept override { return "scripted failure"; }
    void reset() noexcept override { ++s_.resets; }

private:
    // Just a reference: the Script has to outlive the gate, so the tests declare it first.
    Script& s_;
};

Gate scripted_gate(Script& s) { return Gate(std::make_unique<Scripted>(s)); }

std::vector<float> constant(size_t n, float v) { return std::vector<float>(n, v); }

} // namespace

// The open/close/hold state machine and its counters, one frame at a time, with the default
// thresholds (open at 0.5, close below 0.35) and hold (1600 samples).
TEST(Gate, StateMachineFollowsThresholdsAndHold) {
    struct Case {
        const char* name;
        std::vector<float> probs;
        const char* open;                // after each frame: O open, C closed
        std::vector<uint64_t> hold_left; // after each frame
        // Near frames are counted while the gate is closed; in the second case 0.4 comes while it
        // is open and adds none. The limit lies between 0.14, which is not counted, and 0.15,
        // which is.
        uint32_t open_frames, near_frames;
    };
    const Case cases[] = {
        {"hold runs down 512 per quiet frame and closes on the fourth",
         {0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
         "OOOOC",
         {1600, 1088, 576, 64, 0},
         4,
         0},
        {"between the thresholds keeps it open without touching the hold",
         {0.9f, 0.4f, 0.4f, 0.2f, 0.2f, 0.2f, 0.2f},
         "OOOOOOC",
         {1600, 1600, 1600, 1088, 576, 64, 0},
         6,
         0},
        {"speech again refills the hold",
         {0.6f, 0.1f, 0.1f, 0.5f, 0.1f},
         "OOOOO",
         {1600, 1088, 576, 1600, 1088},
         5,
         0},
        {"near frames: closed, likely speech, below the open threshold",
         {0.2f, 0.1f, 0.49f, 0.15f, 0.14f},
         "CCCCC",
         {0, 0, 0, 0, 0},
         0,
         3},
        {"a frame between the thresholds while closed stays closed",
         {0.4f, 0.4f},
         "CC",
         {0, 0},
         0,
         2},
        {"a failing detector counts as speech",
         {FAIL, FAIL, FAIL},
         "OOO",
         {1600, 1600, 1600},
         3,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s{c.probs};
        Gate g = scripted_gate(s);
        std::string open;
        std::vector<uint64_t> hold;
        for (size_t i = 0; i < c.probs.size(); ++i) {
            // Exactly one frame per call, so the detector runs once and the state can be read
            // after each probability. In the first case the hold goes 1600, 1088, 576, 64; the
            // next quiet frame needs 512, so it drops to 0 and the gate closes in that same frame.
            g.feed(constant(Gate::FRAME, 0.01f));
            open += g.open ? 'O' : 'C';
            hold.push_back(g.hold_left);
        }
        EXPECT_EQ(open, c.open);
        EXPECT_EQ(hold, c.hold_left);
        auto counters = g.take_counters();
        EXPECT_EQ(counters.frames, c.probs.size());
        EXPECT_EQ(counters.open_frames, c.open_frames);
        EXPECT_EQ(counters.near_frames, c.near_frames);
        // Taking the counters sets them back to zero.
        auto again = g.take_counters();
        EXPECT_EQ(again.frames + again.open_frames + again.near_frames, 0u);
    }
}

TEST(Gate, FewerThanAFrameEvaluatesNothing) {
    Script s{{0.9f}};
    Gate g = scripted_gate(s);
    g.feed(constant(300, 0.5f));
    // 300 + 211 = 511 samples, one short of a frame.
    g.feed(constant(211, 0.5f));
    EXPECT_TRUE(s.seen.empty());
    EXPECT_FALSE(g.open);
    EXPECT_EQ(g.frames, 0u);
    g.feed(constant(1, 0.5f)); // the 512th sample completes the frame
    EXPECT_EQ(s.seen.size(), 1u);
    EXPECT_TRUE(g.open);
}

TEST(Gate, HighRatesAverageDownTheSameInAnyBlocks) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<float> x(48000);
    for (auto& v : x)
        v = dist(rng);
    std::vector<float> probs(100, 0.9f);

    Script whole{probs}, pieces{probs};
    Gate a = scripted_gate(whole), b = scripted_gate(pieces);
    a.feed_at(x, 48000);
    // Most sizes are not multiples of three, so a group of three samples is often split between
    // calls and its first part has to be kept for the next one.
    const size_t blocks[] = {1, 2, 500, 7, 1000, 4, 11};
    size_t at = 0, k = 0;
    while (at < x.size()) {
        size_t n = std::min(blocks[k++ % std::size(blocks)], x.size() - at);
        b.feed_at(std::span<const float>(x).subspan(at, n), 48000);
        at += n;
    }
    // 16000 / 512 is 31.25; the last quarter frame stays queued.
    ASSERT_EQ(whole.seen.size(), 31u); // 16000 samples at 16 kHz
    EXPECT_EQ(whole.seen, pieces.seen);
    // The first frame is made of means of three, then normalised.
    std::vector<float> means(512);
    float frame_peak = 0.0f;
    for (size_t i = 0; i < 512; ++i) {
        // The sum and the division are done in this order because the comparison below is exact,
        // and another order could round differently.
        means[i] = (x[3 * i] + x[3 * i + 1] + x[3 * i + 2]) / 3.0f;
        frame_peak = std::max(frame_peak, std::fabs(means[i]));
    }
    // The gain aims at a peak of 0.2 and stays between 1 and 16: a peak of 0.1 gives 2, one of
    // 0.001 stops at 16.
    float g = std::clamp(0.2f / frame_peak, 1.0f, 16.0f);
    for (size_t i = 0; i < 512; ++i)
        ASSERT_EQ(whole.seen[0][Gate::CONTEXT + i], std::clamp(means[i] * g, -1.0f, 1.0f)) << i;

    // Below 32 kHz the samples are taken as they are.
    Script low{{0.1f}};
    Gate c = scripted_gate(low);
    c.feed_at(constant(512, 0.25f), 24000);
    ASSERT_EQ(low.seen.size(), 1u);
    // The peak of 0.25 is above 0.2, so the gain stays at 1 and the sample arrives unchanged.
    EXPECT_EQ(low.seen[0][Gate::CONTEXT], 0.25f);
}

TEST(Gate, NormaliserLiftsQuietInputAndRemembersSpeech) {
    Script s{{0.1f, 0.1f, 0.9f, 0.1f, 0.1f}};
    Gate g = scripted_gate(s);
    g.feed(constant(512, 0.0f));   // silence: the network sees zeros
    g.feed(constant(512, 0.001f)); // quiet: lifted 16 times at most
    g.feed(constant(512, 0.1f));   // speech at 0.1: peak remembered
    g.feed(constant(512, 0.01f));  // lifted towards the remembered peak
    g.feed(constant(512, 1.5f));   // loud: never reduced, only clipped
    ASSERT_EQ(s.seen.size(), 5u);
    EXPECT_EQ(s.seen[0][100], 0.0f);
    // 0.2 / 0.001 would be 200, but the gain stops at 16.
    EXPECT_EQ(s.seen[1][100], 0.001f * 16.0f);
    EXPECT_EQ(s.seen[2][100], 0.1f * 2.0f);
    // The peak of the speech frame fades by this factor in one frame, to about 0.0996. The quiet
    // frame is lifted by about 2, where without the memory it would get the full 16.
    float peak = 0.1f * 0.99632f;
    EXPECT_EQ(s.seen[3][100], 0.01f * (0.2f / peak));
    // The gain never goes below 1, so 1.5 is not scaled down but cut to 1.
    EXPECT_EQ(s.seen[4][100], 1.0f);
    // The context is the end of the previous scaled frame.
    EXPECT_EQ(s.seen[1][0], 0.0f);
    // The context carries samples as they were scaled in their own frame, 0.001 * 16 = 0.016, not
    // scaled again with the new gain of 2.
    EXPECT_EQ(s.seen[2][0], 0.016f);
    EXPECT_EQ(s.seen[2][Gate::CONTEXT - 1], 0.016f);
    EXPECT_EQ(s.seen[2][Gate::CONTEXT], 0.2f);
}

TEST(Gate, SettingsSetThresholdsAndHold) {
    struct Case {
        GateSettings in;
        float open_at, close_below;
        uint64_t hold;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The opening threshold falls from 0.8 at sensitivity 0 to 0.2 at 1, so 0.5 gives 0.5, and the
    // closing one lies 0.15 below. Out of range values are limited and NaN counts as 0.5. The hold
    // is 16 samples per millisecond: 100 ms is 1600, while 0 and 5000 end at the limits of 320 (20
    // ms) and 32000 (2 s).
    const Case cases[] = {
        {{true, 0.5f, 100}, 0.5f, 0.35f, 1600},  {{true, 0.0f, 100}, 0.8f, 0.65f, 1600},
        {{true, 1.0f, 100}, 0.2f, 0.05f, 1600},  {{true, nan, 100}, 0.5f, 0.35f, 1600},
        {{true, -4.0f, 100}, 0.8f, 0.65f, 1600}, {{true, 9.0f, 100}, 0.2f, 0.05f, 1600},
        {{true, 0.5f, 0}, 0.5f, 0.35f, 320},     {{true, 0.5f, 5000}, 0.5f, 0.35f, 32000},
    };
    for (const auto& c : cases) {
        Script s;
        Gate g = scripted_gate(s);
        g.set(c.in);
        EXPECT_NEAR(g.open_at, c.open_at, 1e-6f) << c.in.sensitivity;
        EXPECT_NEAR(g.close_below, c.close_below, 1e-6f) << c.in.sensitivity;
        EXPECT_EQ(g.hold, c.hold) << c.in.holdMs;
    }
    // A shorter hold caps what is left of the running one.
    Script s{{0.9f}};
    Gate g = scripted_gate(s);
    g.feed(constant(512, 0.1f));
    ASSERT_EQ(g.hold_left, 1600u);
    g.set({true, 0.5f, 50});
    // 50 ms is 800 samples, so the 1600 left over are cut at once and the new setting does not
    // wait for the next speech.
    EXPECT_EQ(g.hold_left, 800u);
}

TEST(Gate, ResetClosesAndForgetsButKeepsSettingsAndCounters) {
    Script s{{0.9f, 0.9f}};
    Gate g = scripted_gate(s);
    g.set({true, 1.0f, 300});
    // One frame is evaluated and 300 samples stay queued, so the reset has something to drop.
    g.feed(constant(512 + 300, 0.1f));
    ASSERT_TRUE(g.open);
    // Set by hand so the reset has a fade to clear.
    g.fade = 0.7f;
    g.reset();
    EXPECT_FALSE(g.open);
    EXPECT_EQ(g.hold_left, 0u);
    EXPECT_EQ(g.fade, 0.0f);
    // The remembered peak goes back to its tiny starting value and not to 0.
    EXPECT_EQ(g.peak, 0.00001f);
    EXPECT_EQ(s.resets, 1);
    EXPECT_NEAR(g.open_at, 0.2f, 1e-6f);
    EXPECT_EQ(g.hold, 4800u);
    EXPECT_EQ(g.frames, 1u);
    // The 300 queued samples are gone and the context is zero again.
    g.feed(constant(212, 0.1f));
    EXPECT_EQ(s.seen.size(), 1u);
    g.feed(constant(300, 0.1f));
    ASSERT_EQ(s.seen.size(), 2u);
    EXPECT_EQ(s.seen[1][0], 0.0f);
}

TEST(Gate, FadeRisesOver5msAndFallsOver60ms) {
    Script s{{0.9f}};
    Gate g = scripted_gate(s);
    g.feed(constant(512, 0.1f));
    ASSERT_TRUE(g.open);

    std::vector<float> up = constant(100, 1.0f);
    g.fade_into(up, 16000); // 80 samples to full level
    // Each sample moves the fade by 1/80 before it is applied: the first is 1/80, the 40th is one
    // half and the 79th is 79/80 = 0.9875.
    EXPECT_NEAR(up[0], 1.0f / 80.0f, 1e-7f);
    EXPECT_NEAR(up[39], 0.5f, 1e-5f);
    EXPECT_NEAR(up[78], 0.9875f, 2e-5f);
    EXPECT_NEAR(up[79], 1.0f, 2e-5f);
    // Adding 1/80 eighty times may miss 1 by a rounding error, so the fade is limited and exact
    // from here on.
    EXPECT_EQ(up[80], 1.0f);
    EXPECT_EQ(up[99], 1.0f);
    EXPECT_EQ(g.fade, 1.0f);

    // Closed by hand, as the fade follows the open flag and needs no further frames.
    g.open = false;
    std::vector<float> down = constant(3000, 1.0f);
    g.fade_into(down, 48000); // 2880 samples to silence
    for (size_t i = 1; i < down.size(); ++i)
        ASSERT_LE(down[i], down[i - 1]);
    EXPECT_NEAR(down[1439], 0.5f, 1e-4f);
    // After 2871 of 2880 steps 9 / 2880, about 0.003, is left.
    EXPECT_LT(down[2870], 0.005f);
    EXPECT_EQ(down[2885], 0.0f);
    EXPECT_EQ(g.fade, 0.0f);
}

TEST(Gate, DetectorFailureIsPostedNotLogged) {
    // The error log writes, locks and starts a thread: the gate must only post to the mailbox.
    Script s{{FAIL, FAIL, FAIL}};
    s.record = false;
    Gate g = scripted_gate(s);
    engine::ErrorPost post;
    g.report_to(&post);
    // Built before the count starts, so its own allocation is not charged to the gate.
    const auto x = constant(3 * 512, 0.05f);
    ::testing::internal::CaptureStderr();
    uint64_t before = ALLOCS.load();
    g.feed(x);
    // Read before the captured text is fetched, because building that string may allocate.
    uint64_t allocs = ALLOCS.load() - before;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(g.open);
    EXPECT_EQ(err, "") << "nothing is written on the worker thread";
    EXPECT_EQ(allocs, 0u);

    std::vector<std::string> posted;
    post.deliver([&](std::string_view k, std::string_view a, std::string_view m) {
        posted.push_back(std::string(k) + "|" + std::string(a) + "|" + std::string(m));
    });
    // Three failed frames give three separate posts; they are not merged. The text is the one the
    // detector's error() returns.
    EXPECT_EQ(posted, std::vector<std::string>(3, "background|speech_detector|scripted failure"));

    // Without a mailbox a failure still lets speech through, and still writes nothing.
    Script t{{FAIL}};
    Gate h = scripted_gate(t);
    ::testing::internal::CaptureStderr();
    h.feed(constant(512, 0.05f));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(h.open);
}

TEST(Gate, ChunkPathAllocatesNothing) {
    Script s{std::vector<float>(200, 0.6f)};
    s.record = false;
    Gate g = scripted_gate(s);
    std::vector<float> chunk(256, 0.1f), at16(160, 0.1f);
    // This call comes before the count, so whatever is set up on first use is left out.
    g.feed_at(chunk, 48000);
    uint64_t before = ALLOCS.load();
    // Mixes both rates, the counters, the fade and changes of settings, as these are the calls
    // made while sound is running.
    for (int i = 0; i < 100; ++i) {
        g.feed_at(chunk, 48000);
        g.feed_at(at16, 16000);
        g.take_counters();
        g.fade_into(chunk, 48000);
        if (i % 10 == 0) g.set({true, 0.3f, 200});
    }
    g.reset();
    EXPECT_EQ(ALLOCS.load() - before, 0u);
    // Each round brings 256 / 3 + 160, about 245 samples at 16 kHz, so 100 rounds make roughly 48
    // frames. Without this check a gate that did nothing would pass.
    EXPECT_GT(s.next, 40u); // frames were evaluated
}

TEST(GateSettings, ReadsObjectsAndArraysStrictly) {
    struct Case {
        const char* json;
        const char* want;
    };
    // Arrays are read by position and may be short, with defaults for the rest, but not too long.
    // Objects may hold unknown names but no name twice. A whole number is accepted for the
    // sensitivity, while 1.5 is refused for the hold.
    const Case cases[] = {
        {"{}", "on 0.5 100"},
        {"[false]", "off 0.5 100"},
        {"[true, 0.25, 300]", "on 0.25 300"},
        {"{\"holdMs\": 250, \"unknown\": [1]}", "on 0.5 250"},
        {"{\"sensitivity\": 1}", "on 1 100"},
        {"{\"holdMs\": -5}", "error: invalid value: integer `-5`, expected u32"},
        {"{\"holdMs\": 1.5}", "error: invalid type: floating point `1.5`, expected u32"},
        {"{\"enabled\": true, \"enabled\": false}", "error: duplicate field `enabled`"},
        {"[true, 0.5, 10, 1]", "error: invalid length 4, expected fewer elements in array"},
        {"\"x\"", "error: invalid type: string \"x\", expected struct GateSettings"},
        {"{\"sensitivity\": \"1\"}", "error: invalid type: string \"1\", expected f32"},
        {"{\"enabled\": 1}", "error: invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        // Holds either the settings as text or the error message, so good and bad input share one
        // table.
        std::string got;
        try {
            auto s = engine::read_gate_settings(platform::json::parse_or_throw(c.json));
            std::ostringstream o;
            o << (s.enabled ? "on " : "off ") << s.sensitivity << " " << s.holdMs;
            got = o.str();
        } catch (const platform::json::DecodeError& e) {
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, c.want) << c.json;
    }
}
