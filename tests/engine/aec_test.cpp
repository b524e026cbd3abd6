/*
 * Checks the echo canceller from its settings to the audio it puts out. Tuning text is parsed and
 * written back, then turned into thresholds for the suppressor, and the later tests feed audio
 * through the canceller itself. The helper that plays a far end and its echo gives the far-end
 * block to render before the matching microphone block goes to capture, and keeps the output lined
 * up with the microphone signal so that energies and samples can be compared index by index. The
 * last test counts heap allocations on the frame path once it has warmed up.
 */
#include "engine/aec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "tests/support/alloc_counter.hpp"
#include "tests/support/signals.hpp"
#include "tests/support/speech.hpp"

using support::ALLOCS;

namespace aec = engine::aec;
namespace json = platform::json;

namespace {

// Speech spoken by espeak-ng and brought to 48 kHz mono by sox, repeated to `seconds`.
std::vector<float> speech_48k(double seconds) {
    // The text is short, so one spoken pass is repeated as a whole; the result can run longer than
    // asked but not shorter, unless it is empty.
    std::vector<float> x = support::spoken(
        "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea "
        "shore. How much wood would a woodchuck chuck if a woodchuck could chuck wood.",
        48000);
    // An empty recording has to leave here: the loop below would append nothing and never reach
    // its length.
    if (x.empty()) return x;
    std::vector<float> y;
    while (y.size() < static_cast<size_t>(seconds * 48000))
        y.insert(y.end(), x.begin(), x.end());
    return y;
}

// Parses a tuning and writes it back, so one string shows both the values read and the defaults
// filled in. A decode error becomes text too, which lets one table hold good and bad input.
std::string read(const char* text) {
    try {
        return json::dump(aec::to_json(aec::read_tuning(json::parse_or_throw(text))));
    } catch (const json::DecodeError& e) {
        return std::string("error: ") + e.what();
    }
}

// A far end with speech-like colour: noise through a resonant filter, in bursts.
std::vector<float> far_end(size_t n, uint32_t rate, unsigned seed) {
    // The level changes in quarter-second steps, three at full level and one at 0.2. At 48000 Hz a
    // step is 12000 samples, so samples 36000 to 47999 of each 48000 are the quiet ones.
    return support::resonant_noise(
        n, seed, [rate](size_t i) { return (i / (rate / 4)) % 4 == 3 ? 0.2f : 1.0f; });
}

struct Run {
    // Measured here from microphone and output energy, not the canceller's own figure.
    double erle_db;
    // The canceller's own estimate after the last block, empty when it has none.
    std::optional<int32_t> delay_ms;
    std::vector<float> out;
};

// Plays `y` to the far end and its echo (delayed by `delay` samples, scaled by `gain`) plus
// `near` into the capture side, in 10 ms device blocks; measures the last `tail` seconds.
Run simulate(aec::Echo& echo, const std::vector<float>& y, size_t delay, float gain,
             const std::vector<float>& near, uint32_t rate, double tail_s, int hint_ms) {
    size_t block = rate / 100;
    std::vector<float> mic(y.size(), 0.0f);
    // The first `delay` samples stay silent because no echo has arrived yet.
    for (size_t i = delay; i < y.size(); ++i)
        mic[i] = gain * y[i - delay];
    for (size_t i = 0; i < std::min(near.size(), mic.size()); ++i)
        mic[i] += near[i];
    Run r;
    std::vector<float> out;
    out.reserve(8192);
    echo.set_delay(hint_ms);
    // A remainder shorter than one block is dropped, so the output matches the input in length
    // only when the input is a whole number of blocks.
    for (size_t at = 0; at + block <= y.size(); at += block) {
        // Render comes first: the canceller must know what was played before it meets the echo of
        // it.
        echo.render(std::span<const float>(y).subspan(at, block));
        echo.capture(std::span<const float>(mic).subspan(at, block), out);
        // Capture replaces the contents of `out` on each call, so each frame is appended here
        // once.
        r.out.insert(r.out.end(), out.begin(), out.end());
    }
    // The output must hold at least `tail_s` seconds, or this unsigned subtraction wraps round.
    // Leaving out the start keeps the convergence phase out of the measurement.
    size_t from = r.out.size() - static_cast<size_t>(tail_s * rate);
    double in_e = 0, out_e = 0;
    for (size_t i = from; i < r.out.size(); ++i) {
        // The microphone energy includes `near`, so the ratio is pure echo reduction only when
        // `near` is empty. Using the same index for both signals relies on capture returning a
        // full block for each block it gets.
        in_e += double(mic[i]) * mic[i];
        out_e += double(r.out[i]) * r.out[i];
    }
    // The floor keeps a silent output from dividing by zero. An output with a hundredth of the
    // input energy gives 20 dB.
    r.erle_db = 10.0 * std::log10(in_e / std::max(out_e, 1e-20));
    r.delay_ms = echo.metrics().delay_ms;
    return r;
}

} // namespace

TEST(AecTuning, ReadsAndWritesTheRecord) {
    struct Case {
        const char* json;
        const char* want;
    };
    // An array fills the fields by position and leaves the rest at their defaults, while an object
    // may carry unknown keys. Reading does not limit values: 7 and -3 come back as they are, and
    // the limits are applied later, when the tuning is used.
    const Case cases[] = {
        {"{}", R"({"suppression":0.6,"talkOver":true,"amount":1.0,"delayMs":0.0,"highPass":true})"},
        {"[0.8]",
         R"({"suppression":0.8,"talkOver":true,"amount":1.0,"delayMs":0.0,"highPass":true})"},
        {"[0.25, false, 0.5, 40, false]",
         R"({"suppression":0.25,"talkOver":false,"amount":0.5,"delayMs":40.0,"highPass":false})"},
        {R"({"delayMs": -3, "amount": 7, "other": "x"})",
         R"({"suppression":0.6,"talkOver":true,"amount":7.0,"delayMs":-3.0,"highPass":true})"},
        {"[1, true, 1, 0, true, 9]", "error: invalid length 6, expected fewer elements in array"},
        {R"({"amount": "x"})", "error: invalid type: string \"x\", expected f32"},
        {R"({"talkOver": 1})", "error: invalid type: integer `1`, expected a boolean"},
        {R"({"amount": 1, "amount": 0})", "error: duplicate field `amount`"},
        {"true", "error: invalid type: boolean `true`, expected struct Tuning"},
        {"null", "error: invalid type: null, expected struct Tuning"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.json), c.want) << c.json;
}

TEST(AecTuning, StartSwitchNeedsTheWebrtcEngineExactly) {
    EXPECT_TRUE(aec::wanted_at_start(true, "webrtc"));
    EXPECT_FALSE(aec::wanted_at_start(true, std::nullopt));
    EXPECT_FALSE(aec::wanted_at_start(true, "WebRTC"));
    EXPECT_FALSE(aec::wanted_at_start(false, "webrtc"));
}

TEST(AecConfig, SuppressionScalesTheMaskingThresholds) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float suppression;
        float p;
        float dec;
    };
    // The factor p follows 10^(3 * (1 - suppression)): 0.9 gives 10^0.3 = 1.995 and 0.6 gives
    // 10^1.2 = 15.85. A value above 1 counts as 1, and NaN falls back to the default 0.6. The
    // faster decrease of 0.25 belongs to full suppression alone; 0.99 still has 0.5.
    const Case cases[] = {
        {1.0f, 1.0f, 0.25f}, {0.6f, 15.848932f, 0.5f}, {nan, 15.848932f, 0.5f},
        {2.0f, 1.0f, 0.25f}, {0.9f, 1.9952623f, 0.5f}, {0.99f, 1.0715193f, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suppression);
        auto cfg = aec::configure({.suppression = c.suppression});
        EXPECT_NEAR(cfg.normal.lf.enr_transparent, 0.3f * c.p, 1e-4f);
        EXPECT_NEAR(cfg.normal.lf.enr_suppress, 0.4f * c.p, 1e-4f);
        // This threshold is not scaled by p, unlike the two around it.
        EXPECT_EQ(cfg.normal.lf.emr_transparent, 0.3f);
        // The high band carries a further factor of 1.5 on top of p.
        EXPECT_NEAR(cfg.normal.hf.enr_transparent, 0.07f * 1.5f * c.p, 1e-4f);
        EXPECT_NEAR(cfg.normal.hf.enr_suppress, 0.1f * 1.5f * c.p, 1e-4f);
        EXPECT_NEAR(cfg.nearend.lf.enr_transparent, 1.09f * c.p, 1e-4f);
        EXPECT_NEAR(cfg.nearend.lf.enr_suppress, 1.1f * c.p, 1e-4f);
        EXPECT_NEAR(cfg.nearend.hf.enr_transparent, 0.1f * 1.5f * c.p, 1e-4f);
        EXPECT_NEAR(cfg.nearend.hf.enr_suppress, 0.3f * 1.5f * c.p, 1e-4f);
        EXPECT_EQ(cfg.normal.max_inc_factor, 2.0f);
        EXPECT_EQ(cfg.normal.max_dec_factor_lf, c.dec);
        EXPECT_EQ(cfg.nearend.max_dec_factor_lf, c.dec);
    }
}

TEST(AecConfig, StrongScalingStaysInRangeAndInOrder) {
    // Below suppression ~0.35 the module's validation clamps thresholds at 100; each pair must
    // still have its transparent threshold below its suppress threshold.
    for (float s : {0.0f, 0.1f, 0.3f, 0.34f, 0.345f, 0.35f, 0.5f, -1.0f}) {
        SCOPED_TRACE(s);
        auto cfg = aec::configure({.suppression = s});
        for (const auto* t : {&cfg.normal, &cfg.nearend})
            for (const auto* m : {&t->lf, &t->hf}) {
                EXPECT_LT(m->enr_transparent, m->enr_suppress);
                EXPECT_LE(m->enr_suppress, 100.0f);
                EXPECT_GE(m->enr_transparent, 0.0f);
            }
    }
    // Here p is 1000, so the pair would be 300 and 400. Clamping both separately would make them
    // equal; instead both shrink by the same ratio, to 75 and 100.
    auto zero = aec::configure({.suppression = 0.0f});
    EXPECT_EQ(zero.normal.lf.enr_suppress, 100.0f);
    EXPECT_NEAR(zero.normal.lf.enr_transparent, 75.0f, 1e-3f); // the tuning's 0.3 : 0.4
}

TEST(AecConfig, TalkOverSelectsTheNearEndDetection) {
    // With talk-over the near end is detected sooner, with a trigger of 6 against 12, and held
    // longer, 100 against 50.
    auto on = aec::configure({.talkOver = true}).dominant_nearend;
    EXPECT_EQ(on.enr_threshold, 1.0f);
    EXPECT_EQ(on.enr_exit_threshold, 10.0f);
    EXPECT_EQ(on.snr_threshold, 10.0f);
    EXPECT_EQ(on.hold_duration, 100);
    EXPECT_EQ(on.trigger_threshold, 6);
    EXPECT_TRUE(on.use_during_initial_phase && on.use_unbounded_echo_spectrum);
    auto off = aec::configure({.talkOver = false}).dominant_nearend;
    EXPECT_EQ(off.enr_threshold, 0.25f);
    EXPECT_EQ(off.enr_exit_threshold, 10.0f);
    EXPECT_EQ(off.snr_threshold, 30.0f);
    EXPECT_EQ(off.hold_duration, 50);
    EXPECT_EQ(off.trigger_threshold, 12);
    EXPECT_TRUE(off.use_during_initial_phase && off.use_unbounded_echo_spectrum);

    // The mix share is held within 0 to 1, and NaN means the full effect.
    EXPECT_EQ(aec::configure({.amount = -2.0f}).amount, 0.0f);
    EXPECT_EQ(aec::configure({.amount = 3.0f}).amount, 1.0f);
    EXPECT_EQ(aec::configure({.amount = std::numeric_limits<float>::quiet_NaN()}).amount, 1.0f);
}

// Each tuning runs at each pair of rates, with NaN, infinities and values far out of range among
// them. Output must stay finite, since one NaN sample could spread through any later mixing.
TEST(AecEcho, ExtremeTuningsNeverAbort) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const aec::Tuning tunings[] = {
        {0.0f, true, 1.0f, 0.0f, true},   {0.0f, false, 0.0f, 0.0f, false},
        {0.3f, true, 0.5f, 750.0f, true}, {0.35f, false, 1.0f, -4.0f, true},
        {-5.0f, true, -1.0f, nan, false}, {nan, false, nan, inf, true},
        {inf, true, inf, -inf, true},     {-inf, false, 2.0f, 1e9f, false},
        {1.0f, true, 1.0f, 0.0f, true},
    };
    // Capture rate first, render rate second; they need not be equal.
    const std::pair<uint32_t, uint32_t> rates[] = {
        {48000, 48000}, {44100, 48000}, {16000, 44100}, {96000, 8000}, {22050, 32000}};
    auto y = far_end(48000, 48000, 1);
    std::vector<float> out;
    out.reserve(8192);
    for (const auto& t : tunings)
        for (auto [in, outr] : rates) {
            auto echo = aec::Echo::create(t, in, outr);
            echo.set_delay(aec::delay_hint(t.delayMs, 576, 256, 256, in, outr));
            for (int pass = 0; pass < 60; ++pass) {
                echo.render(std::span<const float>(y).subspan(pass * outr / 100, outr / 100));
                // Seven samples more than 10 ms keep the blocks off the frame boundaries, so a
                // remainder is carried between calls. The furthest read, 59 * 480 + 967 = 29287 at
                // 96000 Hz, stays within the 48000 samples of `y`.
                echo.capture(std::span<const float>(y).subspan(pass * 480, in / 100 + 7), out);
                for (float v : out)
                    ASSERT_TRUE(std::isfinite(v));
            }
            (void)echo.metrics();
        }
}

TEST(AecEcho, CutsBlocksIntoWholeFrames) {
    auto echo = aec::Echo::create({}, 48000, 48000);
    EXPECT_EQ(echo.capture_frame(), 480u);
    EXPECT_EQ(echo.render_frame(), 480u);
    std::vector<float> x(2000, 0.01f), out;
    echo.capture(std::span<const float>(x).first(192), out); // 4 ms
    EXPECT_EQ(out.size(), 0u);
    echo.capture(std::span<const float>(x).first(288), out); // 6 ms more
    EXPECT_EQ(out.size(), 480u);
    // The 1000 samples make two frames of 480 and leave 40 waiting for the next call.
    echo.capture(std::span<const float>(x).first(1000), out);
    EXPECT_EQ(out.size(), 960u);
    echo.capture(std::span<const float>(x).first(440), out); // 40 + 440 = 480
    EXPECT_EQ(out.size(), 480u);

    // A frame is 10 ms rounded down to whole samples: 22050 / 100 = 220.5 becomes 220.
    auto odd = aec::Echo::create({}, 44100, 22050);
    EXPECT_EQ(odd.capture_frame(), 441u);
    EXPECT_EQ(odd.render_frame(), 220u);
}

TEST(AecEcho, AmountMixesProcessedAndUntouchedSignal) {
    auto y = far_end(48000 * 3, 48000, 2);
    // Each amount gets a fresh canceller, so the runs differ only in the mix and can be compared
    // sample by sample.
    auto run = [&](float amount) {
        auto echo = aec::Echo::create({.amount = amount}, 48000, 48000);
        return simulate(echo, y, 960, 0.5f, {}, 48000, 1.0, 20);
    };
    auto none = run(0.0f), half = run(0.5f), full = run(1.0f);
    // Rebuilds the microphone signal that simulate made: the far end 960 samples (20 ms) late at
    // half level.
    std::vector<float> mic(y.size(), 0.0f);
    for (size_t i = 960; i < y.size(); ++i)
        mic[i] = 0.5f * y[i - 960];
    ASSERT_EQ(none.out.size(), y.size());
    // Amount 0 must return the microphone bit for bit and without delay.
    for (size_t i = 0; i < none.out.size(); ++i)
        ASSERT_EQ(none.out[i], mic[i]) << i;
    // The half mix can be predicted from the full run only because the amount does not affect the
    // cancelling itself; the tolerance covers rounding.
    for (size_t i = 0; i < half.out.size(); ++i)
        ASSERT_NEAR(half.out[i], 0.5f * full.out[i] + 0.5f * mic[i], 1e-6f) << i;
    EXPECT_GT(full.erle_db, half.erle_db);
}

TEST(AecEcho, CancelsADelayedEchoOfSpeechAfterConvergence) {
    const uint32_t rate = 48000;
    auto y = speech_48k(16.0);
    // Stops here when no speech could be made; simulate would otherwise look for its 8-second tail
    // in an empty output.
    ASSERT_GT(y.size(), rate * 10u);
    struct Case {
        float suppression;
        int delay_ms;
        float gain;
    };
    for (auto c : {Case{0.6f, 60, 0.5f}, Case{1.0f, 120, 0.2f}, Case{0.6f, 30, 1.0f}}) {
        SCOPED_TRACE(c.delay_ms);
        auto echo = aec::Echo::create({.suppression = c.suppression}, rate, rate);
        // The hint is 0 ms, so the canceller has to find the delay by itself. At 60 ms the echo is
        // 2880 samples late.
        auto r = simulate(echo, y, rate * c.delay_ms / 1000, c.gain, {}, rate, 8.0, 0);
        EXPECT_GE(r.erle_db, 20.0);
        ASSERT_TRUE(r.delay_ms.has_value());
        EXPECT_NEAR(*r.delay_ms, c.delay_ms, 12);
        auto m = echo.metrics();
        EXPECT_NE(aec::tenths(m.erle_db), std::numeric_limits<int32_t>::min());
        std::printf("suppression %.1f, echo %d ms at %.1f: measured ERLE %.1f dB, module ERLE "
                    "%.1f dB, delay estimate %d ms\n",
                    c.suppression, c.delay_ms, c.gain, r.erle_db, m.erle_db.value_or(-99),
                    r.delay_ms.value_or(-1));
    }
}

TEST(AecEcho, ReportsNothingBeforeItHasStatistics) {
    auto echo = aec::Echo::create({}, 48000, 48000);
    auto m = echo.metrics();
    // The lowest int32 stands for "no value", so a missing figure cannot be taken for 0 dB.
    EXPECT_EQ(aec::tenths(m.erl_db), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(aec::tenths(m.erle_db), std::numeric_limits<int32_t>::min());
    EXPECT_FALSE(m.delay_ms.has_value());
}

TEST(AecEcho, DelayHintAndFigures) {
    struct Case {
        std::optional<float> tuned;
        uint32_t out_queue, out_block, in_block, in_rate, out_rate;
        int32_t want;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Without a usable tuned delay (null, zero, negative or NaN) the hint is (out_queue +
    // out_block) / out_rate + in_block / in_rate, rounded to milliseconds. At 44100 Hz, 882
    // samples give 20 ms and 441 give 10, so 30. A positive tuned value replaces the sum, and both
    // ways end at 500 ms.
    const Case cases[] = {
        {0.0f, 576, 256, 256, 48000, 48000, 23}, // (832/48000 + 256/48000) s = 22.67 ms
        {-5.0f, 576, 256, 256, 48000, 48000, 23},
        {std::nullopt, 576, 256, 256, 48000, 48000, 23},
        {nan, 576, 256, 256, 48000, 48000, 23},
        {40.4f, 576, 256, 256, 48000, 48000, 40},
        {40.5f, 576, 256, 256, 48000, 48000, 41}, // halves away from zero
        {750.0f, 576, 256, 256, 48000, 48000, 500},
        {std::nullopt, 48000 * 2, 0, 0, 48000, 48000, 500},
        {std::nullopt, 0xFFFFFFFFu, 2, 0, 48000, 48000, 0}, // the sum wraps to 1 sample
        {std::nullopt, 441, 441, 441, 44100, 44100, 30},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            aec::delay_hint(c.tuned, c.out_queue, c.out_block, c.in_block, c.in_rate, c.out_rate),
            c.want)
            << c.tuned.value_or(-99) << " " << c.out_queue;

    EXPECT_EQ(aec::tenths(12.34), 123);
    EXPECT_EQ(aec::tenths(-0.25), -3); // halves away from zero
    // A finite value too large for int32 stops at the maximum, but infinity counts as no value.
    EXPECT_EQ(aec::tenths(1e12), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(aec::tenths(std::numeric_limits<double>::infinity()),
              std::numeric_limits<int32_t>::min());
    EXPECT_EQ(aec::tenths(std::nullopt), std::numeric_limits<int32_t>::min());
}

TEST(AecEcho, FramePathAllocatesNothing) {
    const uint32_t rate = 48000;
    auto y = far_end(rate * 3, rate, 5);
    auto echo = aec::Echo::create({.amount = 0.7f}, rate, rate);
    std::vector<float> out;
    // Reserved before counting starts, so that growth of this buffer does not show up as an
    // allocation of the frame path.
    out.reserve(8192);
    size_t at = 0;
    // None of these is a multiple of 480, so a call may complete no frame, one or two, and the
    // carrying of remainders is covered as well.
    const size_t blocks[] = {256, 256, 200, 700};
    for (int i = 0; i < 50; ++i, at += 256) { // warm up
        echo.render(std::span<const float>(y).subspan(at, 256));
        echo.capture(std::span<const float>(y).subspan(at, 256), out);
    }
    uint64_t before = ALLOCS.load();
    for (int i = 0; i < 200; ++i) {
        size_t n = blocks[i % 4];
        echo.render(std::span<const float>(y).subspan(at, n));
        echo.capture(std::span<const float>(y).subspan(at, n), out);
        // Setting the delay and reading the metrics must not allocate either; this happens at
        // rounds 1, 65, 129 and 193.
        if (i % 64 == 1) {
            echo.set_delay(30);
            (void)echo.metrics();
        }
        at += n;
    }
    EXPECT_EQ(ALLOCS.load() - before, 0u);
}
