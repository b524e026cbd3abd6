// The worker's chunk pipeline, driven pass by pass through its rings with a real Shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <numeric>
#include <random>
#include <thread>

#include "app/error_log.hpp"
#include "app/lib.hpp"
#include "tests/engine/worker_support.hpp"

namespace {

using namespace worker_test;
using Kind = Converter::Kind;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The defaults stand for the middle setting: sensitivity 0.5 opens the gate at 0.5 and closes it
// below 0.35, and a hold of 100 ms is 1600 samples at 16 kHz. Tests that rely on a script value of
// 0.9 opening the gate, or 0.0 closing it, depend on these thresholds.
GateSettings gate_settings(bool enabled, float sensitivity = 0.5f, uint32_t hold = 100) {
    GateSettings g;
    g.enabled = enabled;
    g.sensitivity = sensitivity;
    g.holdMs = hold;
    return g;
}

// --- Chunk lengths, rates and the limiter -------------------------------------------------

TEST(WorkerChunks, LengthAndOutputFollowTheConverterKind) {
    // The device rate equals the rate at which each case's output is produced, so no resampler
    // rounds or delays the output and the sizes can be compared exactly. A 160-sample neural chunk
    // is 10 ms and gives 240 samples at 24 kHz; 320 samples are 20 ms and give 441 at 22.05 kHz.
    // An effects chunk of 256 samples at 48 kHz counts as 256 / 3 = 85 samples at 16 kHz, rounded
    // down.
    struct Case {
        const char* name;
        std::optional<TestConverter::Spec> conv; // none: pass-through
        uint32_t in_rate, out_rate;
        size_t chunk;           // converter input per call, at the model rate
        uint32_t chunk_samples; // the figure, in 16 kHz samples
        size_t out_per_chunk;   // device samples per chunk (device rate = stage rate)
    };
    TestConverter::Spec effects;
    effects.kind = Kind::effects;
    effects.chunk = 256;
    effects.out_rate = 48000;
    effects.per_call = 256;
    const Case cases[] = {
        {"none", std::nullopt, 16000, 16000, 208, 208, 208},
        {"neural", neural_spec(), 16000, 24000, 160, 160, 240},
        {"model", model_spec(320, 22050), 16000, 22050, 320, 320, 441},
        {"effects", effects, 48000, 48000, 256, 85, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({.in_rate = c.in_rate, .out_rate = c.out_rate});
        // The log is shared with the converter, so its counts can still be read here after the
        // converter has been replaced or destroyed.
        auto log = std::make_shared<Log>();
        if (c.conv) rig.install(*c.conv, log);
        // Two chunks and a bit, at the model rate (the device rate equals it here).
        rig.say(2 * c.chunk + 7, 0.1f);
        // A single pass works off every whole chunk that waits, not just one. For the neural case
        // 2 * 160 + 7 = 327 samples go in, two chunks of 160 are converted and 7 samples stay
        // pending.
        EXPECT_EQ(rig.p->pass(), Pipeline::Pass::worked);
        EXPECT_EQ(rig.sh().chunk_samples.load(), c.chunk_samples);
        EXPECT_EQ(rig.p->pending(), 7u);
        EXPECT_EQ(rig.heard().size(), 2 * c.out_per_chunk);
        if (c.conv) {
            EXPECT_EQ(log->lengths, (std::vector<size_t>{c.chunk, c.chunk}));
        }
        // The rest is less than a chunk: the next pass idles.
        EXPECT_EQ(rig.p->pass(), Pipeline::Pass::idle);
    }
}

// Without a converter neither the speech gate nor the AI voice's soft knee may touch the signal.
// The tone peaks near 0.6, so a gain of 2 takes it to about 1.2 and the clamp is exercised as well
// as the plain multiplication.
TEST(WorkerChunks, NoConverterPassesTheMicrophoneWithGainAndClampOnly) {
    Rig rig({.gate = true});
    rig.script->p = 0.0f; // a closed gate must not matter without a converter
    rig.sh().set_gain(2.0f);
    // Planted values: only a pass that actively clears the figures can bring them to the zeros
    // expected below, so numbers from an earlier converter do not linger in pass-through.
    rig.sh().compute_p50_us.store(1234);
    rig.sh().extra_latency_us.store(5678);
    // 208 samples are exactly one pass-through chunk, so one pass must emit all of them.
    std::vector<float> x(208);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.6f * std::sin(float(i) * 0.1f);
    rig.say(x);
    rig.p->pass();
    auto y = rig.heard();
    ASSERT_EQ(y.size(), 208u);
    for (size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ(y[i], std::clamp(x[i] * 2.0f, -1.0f, 1.0f));
    EXPECT_EQ(rig.sh().compute_p50_us.load(), 0u);
    EXPECT_EQ(rig.sh().extra_latency_us.load(), 0u);
    EXPECT_EQ(rig.sh().gate_frames.load(), 0u) << "no gate without a converter";
}

TEST(WorkerLimiter, SoftKneeForTheAiVoiceClampForTheRest) {
    // The AI voice is doubled before the knee at 0.8, so 0.3 becomes 0.6 and 0.4 lands on the
    // knee. An input of 0.5 is doubled to 1.0, and the expected 0.95231885 equals 0.8 + 0.2 *
    // tanh((1.0 - 0.8) / 0.2). The other kinds only get gain and clamp: 2 * 0.6 = 1.2 becomes 1. A
    // sample that is not finite after the gain becomes 0 for every kind, while a finite one,
    // however loud, saturates at 1.
    struct Case {
        Kind kind;
        float gain, x, want;
        float tolerance;
    };
    const Case cases[] = {
        {Kind::neural, 1.0f, 0.3f, 0.6f, 0.0f},
        {Kind::neural, 1.0f, 0.4f, 0.8f, 0.0f}, // the knee itself is still linear
        {Kind::neural, 1.0f, 0.5f, 0.95231885f, 2e-7f},
        {Kind::neural, 1.0f, 1.0f, 0.99999756f, 2e-7f},
        {Kind::neural, 1.0f, -0.5f, -0.95231885f, 2e-7f},
        {Kind::neural, 1.0f, 50.0f, 1.0f, 0.0f}, // loud input saturates at, never above, 1
        {Kind::neural, 1.0f, NaN, 0.0f, 0.0f},
        {Kind::neural, INF, 0.1f, 0.0f, 0.0f},
        {Kind::model, 2.0f, 0.6f, 1.0f, 0.0f},
        {Kind::model, 2.0f, -0.6f, -1.0f, 0.0f},
        {Kind::model, 2.0f, 0.3f, 0.6f, 0.0f},
        {Kind::model, 1.0f, NaN, 0.0f, 0.0f},
        {Kind::effects, 2.0f, 0.6f, 1.0f, 0.0f},
        {Kind::effects, 1.0f, INF, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.kind) << " g=" << c.gain << " x=" << c.x);
        // The value under test is what the converter puts out, not what the microphone says. The
        // microphone is fed zeros below, so anything heard comes from the converter's constant
        // output.
        TestConverter::Spec s = neural_spec(c.x);
        uint32_t in_rate = 16000, out_rate = 24000;
        // Each kind needs its own pair of rates so that its output reaches the speaker ring
        // without resampling. A resampler would smear the constant, and the zero tolerances in the
        // table could not hold.
        if (c.kind == Kind::model) {
            s = model_spec(160, 16000, c.x);
            out_rate = 16000;
        }
        if (c.kind == Kind::effects) {
            s.kind = Kind::effects;
            s.chunk = s.per_call = 256;
            s.out_rate = 48000;
            in_rate = out_rate = 48000;
        }
        Rig rig({.in_rate = in_rate, .out_rate = out_rate});
        auto log = std::make_shared<Log>();
        rig.install(s, log);
        rig.sh().set_gain(c.gain);
        rig.say(s.chunk, 0.0f);
        rig.p->pass();
        auto y = rig.heard();
        ASSERT_EQ(y.size(), s.per_call);
        for (float v : y) {
            EXPECT_NEAR(v, c.want, c.tolerance);
            EXPECT_LE(std::fabs(v), 1.0f);
        }
    }
}

// Steps of 0.001 up to 4.0 cover the linear part, the knee at 0.4 and the region where the curve
// flattens out. There neighbouring results may round to the same float, so the curve is only
// required not to fall. The negative side must mirror the positive one bit for bit.
TEST(WorkerLimiter, KneeFunctionIsContinuousAndBounded) {
    float prev = limit_soft(0.0f, 1.0f);
    for (int i = 1; i <= 4000; ++i) {
        float x = float(i) / 1000.0f;
        float y = limit_soft(x, 1.0f);
        EXPECT_GE(y, prev) << x;
        EXPECT_LE(y, 1.0f) << x;
        EXPECT_EQ(limit_soft(-x, 1.0f), -y) << x;
        prev = y;
    }
    EXPECT_EQ(limit_soft(0.4f, 1.0f), 0.8f);
    // Just past the knee the result must already exceed 0.8: the curve goes on rising there and
    // has no flat step.
    EXPECT_GT(limit_soft(0.40001f, 1.0f), 0.8f);
}

// --- Speech gate settings, fade and figures ---------------------------------------------

TEST(WorkerGate, SettingsMapToThresholdsAndHold) {
    // The expected values follow open_at = 0.8 - 0.6 * sensitivity, with close_below 0.15 under
    // it. Finite sensitivities are clamped to 0..1, so -3 acts as 0 and 7 as 1, but NaN and
    // infinity fall back to 0.5. The hold is clamped to 20..2000 ms and counted in 16 kHz samples:
    // 0 ms gives 320, 250 ms gives 4000 and 5000 ms gives 32000.
    struct Case {
        float sensitivity;
        uint32_t hold_ms;
        float open_at, close_below;
        uint64_t hold;
    };
    const Case cases[] = {
        {NaN, 100, 0.5f, 0.35f, 1600}, {0.5f, 100, 0.5f, 0.35f, 1600},
        {0.0f, 0, 0.8f, 0.65f, 320},   {1.0f, 5000, 0.2f, 0.05f, 32000},
        {-3.0f, 20, 0.8f, 0.65f, 320}, {7.0f, 2000, 0.2f, 0.05f, 32000},
        {INF, 250, 0.5f, 0.35f, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sensitivity << " " << c.hold_ms);
        Rig rig({.gate = true});
        // Pretends that a long hold is already running. A new, shorter hold must cut it down
        // (30000 becomes 1600 for 100 ms), while a longer one must not extend it (30000 stays
        // under 32000). This has to be planted before the pass that takes up the new settings.
        rig.p->gate()->hold_left = 30000;
        rig.sh().set_gate(gate_settings(true, c.sensitivity, c.hold_ms));
        rig.p->pass();
        Gate& g = *rig.p->gate();
        EXPECT_NEAR(g.open_at, c.open_at, 1e-6);
        EXPECT_NEAR(g.close_below, c.close_below, 1e-6);
        EXPECT_EQ(g.hold, c.hold);
        EXPECT_EQ(g.hold_left, std::min<uint64_t>(30000, c.hold));
    }
}

// The gate's state is reset on the change from off to on, and at no other change of settings.
// Resetting on every change would cut off a speaker who merely moves the sensitivity while
// talking.
TEST(WorkerGate, SwitchingOnFromOffResetsOnToOnDoesNot) {
    Rig rig({.gate = true});
    Gate& g = *rig.p->gate();
    rig.p->pass(); // the settings of the start: enabled
    // State that no reset would leave behind. It is planted after the first pass, so that only the
    // changes made below can alter it.
    g.open = true;
    g.fade = 0.7f;
    rig.sh().set_gate(gate_settings(true, 0.2f));
    rig.p->pass();
    EXPECT_TRUE(g.open) << "on -> on keeps the gate's state";
    EXPECT_EQ(g.fade, 0.7f);

    rig.sh().set_gate(gate_settings(false));
    rig.p->pass();
    EXPECT_TRUE(g.open) << "switching off leaves the state alone";
    rig.sh().set_gate(gate_settings(true));
    rig.p->pass();
    EXPECT_FALSE(g.open);
    EXPECT_EQ(g.fade, 0.0f);
    // The peak restarts from a small positive floor, not from zero.
    EXPECT_EQ(g.peak, 0.00001f);
}

TEST(WorkerGate, FadeRampsAtTheStageRate) {
    // The AI voice is faded after the limiter at 24 kHz (5 ms = 120 samples); an effect chain
    // used as converter is faded before it runs, at 48 kHz (240 samples).
    struct Case {
        Kind kind;
        size_t ramp;
    };
    for (const Case c : {Case{Kind::neural, 120}, Case{Kind::effects, 240}}) {
        SCOPED_TRACE(int(c.kind));
        // The AI voice's limiter doubles 0.25 to 0.5, which is below the knee, so the full level
        // is exact and the ramp can be read as a plain fraction of it.
        TestConverter::Spec s = neural_spec(0.25f); // after the limiter 0.5
        uint32_t rate = 24000;
        float level = 0.5f;
        if (c.kind == Kind::effects) {
            s.kind = Kind::effects;
            s.chunk = s.per_call = 256;
            s.out_rate = 48000;
            // The chain hands its input on. As the fade is applied before an effect chain runs, a
            // constant output would hide it; only an echoed input shows the ramp.
            s.echo_input = true;
            rate = 48000;
            level = 0.5f; // the microphone level, passed on by the chain
        }
        Rig rig(
            {.in_rate = c.kind == Kind::effects ? 48000u : 16000u, .out_rate = rate, .gate = true});
        auto log = std::make_shared<Log>();
        rig.install(s, log);
        rig.script->p = 0.9f;
        // Enough input for the gate's first frame (512 samples at 16 kHz) to open it.
        const size_t n = c.kind == Kind::effects ? 256 * 12 : 160 * 4;
        // For the AI voice 4 * 160 = 640 samples complete the first gate frame of 512 during the
        // fourth chunk, whose 240 output samples leave room for the 120-sample ramp. For effects
        // 3072 samples at 48 kHz are about 1024 at 16 kHz, so the gate again opens before the
        // input ends.
        rig.say(n, 0.5f);
        rig.run();
        auto y = rig.heard();
        ASSERT_TRUE(rig.p->gate()->open);
        // Silent until the gate opened, then a 5 ms ramp to the full level.
        auto first = std::find_if(y.begin(), y.end(), [](float v) { return v != 0.0f; });
        ASSERT_NE(first, y.end());
        size_t at = size_t(first - y.begin());
        // Guards the indexing below, and makes sure that some samples at full level follow the
        // ramp.
        ASSERT_GE(y.size(), at + c.ramp + 10);
        // The first audible sample is already one step up, not zero: 0.5 / 120 is about 0.0042 for
        // the AI voice. Sample n of the ramp (counted from 1) is n / ramp of the level, so the
        // 60th of 120 is at half and the 120th at the full level.
        EXPECT_NEAR(y[at], level / float(c.ramp), 1e-6);
        EXPECT_NEAR(y[at + c.ramp / 2 - 1], level * 0.5f, 1e-4);
        EXPECT_NEAR(y[at + c.ramp - 1], level, 1e-4);
        // Once the ramp is over the level must be exact, so the fade has to stop at 1 and not
        // merely come close to it. The check starts a little after the nominal end, because a step
        // of 1/120 has no exact float form.
        for (size_t i = at + c.ramp + 1; i < y.size(); ++i)
            ASSERT_EQ(y[i], level) << i;
    }
}

// Closing is much slower than opening, 60 ms against 5 ms. The detector alone is scripted to
// report silence; the microphone stays loud, so what is heard to fall is the fade and not the
// input.
TEST(WorkerGate, ClosedGateFadesOutOverSixtyMilliseconds) {
    Rig rig({.out_rate = 24000, .gate = true});
    auto log = std::make_shared<Log>();
    rig.install(neural_spec(0.25f), log);
    rig.sh().set_gate(gate_settings(true, 0.5f, 20)); // hold 320: the next quiet frame closes
    rig.script->p = 0.9f;
    // 1280 samples complete two frames of 512, enough to open the gate and to finish the opening
    // ramp before the script changes.
    rig.say(160 * 8, 0.5f);
    rig.run();
    ASSERT_TRUE(rig.p->gate()->open);
    // Discards the opening ramp. Its samples are below 0.5 too, and the search for the first
    // quieter sample would otherwise find them instead of the start of the fade-out.
    rig.heard();
    rig.script->p = 0.0f;
    // 6400 samples are 9600 at 24 kHz, which leaves plenty of silence after a fade of 1440 samples
    // even though the gate closes only when a frame is complete.
    rig.say(160 * 40, 0.5f);
    rig.run();
    ASSERT_FALSE(rig.p->gate()->open);
    auto y = rig.heard();
    auto start = std::find_if(y.begin(), y.end(), [](float v) { return v < 0.5f; });
    ASSERT_NE(start, y.end());
    size_t at = size_t(start - y.begin());
    // 60 ms at 24 kHz: 1440 samples from full level to silence.
    ASSERT_GT(y.size(), at + 1450);
    // The 720th sample of 1440 is half way: 0.5 * (1 - 720 / 1440) = 0.25. Close to the end a
    // small tolerance allows for rounding of the steps, and a few samples later the output must be
    // exactly zero.
    EXPECT_NEAR(y[at + 719], 0.25f, 1e-3);
    EXPECT_NEAR(y[at + 1438], 0.0f, 1e-3);
    for (size_t i = at + 1445; i < y.size(); ++i)
        ASSERT_EQ(y[i], 0.0f) << i;
}

// A disabled gate keeps running its detector so that the figures stay alive, but its verdict has
// no effect on the sound or on the idle skipper. A hundred quiet chunks are twice what brings rest
// behind an enabled gate, so a skipper that ignored the switch would show up in the call count.
TEST(WorkerGate, DisabledGateStillCountsButNeitherFadesNorRests) {
    Rig rig({.out_rate = 24000, .gate = true});
    auto log = std::make_shared<Log>();
    rig.install(neural_spec(0.25f), log);
    rig.sh().set_gate(gate_settings(false));
    rig.script->p = 0.0f;
    rig.say(160 * 100, 0.0f); // 16000 samples: 31 frames
    rig.run();
    auto y = rig.heard();
    ASSERT_EQ(y.size(), 240u * 100);
    for (float v : y)
        ASSERT_EQ(v, 0.5f);
    EXPECT_EQ(log->calls, 100) << "the idle skipper rests only behind an enabled gate";
    // 16000 / 512 = 31.25: the incomplete last frame is not counted.
    EXPECT_EQ(rig.sh().gate_frames.load(), 31u);
    EXPECT_EQ(rig.sh().gate_open_frames.load(), 0u);
    EXPECT_EQ(rig.sh().nap_chunks.load(), 0u);
    EXPECT_EQ(rig.p->gate()->frames, 0u) << "the gate's counters are drained every chunk";
}

TEST(WorkerGate, FramesSpentOpenAndNearReachShared) {
    Rig rig({.out_rate = 24000, .gate = true});
    auto log = std::make_shared<Log>();
    rig.install(neural_spec(), log);
    // 16 chunks of 160 are exactly 5 frames of 512; the first 7 chunks complete two frames.
    rig.script->p = 0.3f; // likely speech, below the open threshold: near
    rig.say(160 * 7, 0.1f);
    rig.run();
    // The first 1120 samples hold two frames and 96 samples over. Those 96 join the 1440 that
    // follow to make 1536, exactly three more frames. The detector is asked when a frame is
    // complete, so the mixed frame already gets the new value and counts as open.
    rig.script->p = 0.9f;
    rig.say(160 * 9, 0.1f);
    rig.run();
    EXPECT_EQ(rig.sh().gate_frames.load(), 5u);
    EXPECT_EQ(rig.sh().gate_near_frames.load(), 2u);
    EXPECT_EQ(rig.sh().gate_open_frames.load(), 3u);
}

TEST(WorkerGate, DetectorFailuresArePostedToTheMailbox) {
    Rig rig({.out_rate = 24000, .gate = true});
    auto log = std::make_shared<Log>();
    rig.install(neural_spec(), log);
    // The converter is taken over before the detector starts to fail, so the captured output and
    // the posts below belong to the failures alone.
    rig.p->pass(); // install
    rig.script->fail = true;
    ::testing::internal::CaptureStderr();
    rig.say(160 * 7, 0.1f); // two frames of 512
    rig.run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing is logged on the worker";
    EXPECT_TRUE(rig.p->gate()->open) << "a failing detector lets speech through";
    std::vector<std::string> posted;
    rig.sh().errors.deliver([&](std::string_view k, std::string_view a, std::string_view m) {
        posted.push_back(std::string(k) + "|" + std::string(a) + "|" + std::string(m));
    });
    // One post for each failing frame: the mailbox itself does not merge equal messages. Merging
    // is left to the error log behind it.
    EXPECT_EQ(posted, std::vector<std::string>(2, "background|speech_detector|scripted failure"));
}

// --- Idle skipper -------------------------------------------------------------------------

TEST(WorkerNap, RestEmitsOneHopOfSilenceWakeWarmsUpReplayConverts) {
    Rig rig({.out_rate = 24000, .gate = true});
    auto log = std::make_shared<Log>();
    rig.install(neural_spec(0.25f), log);
    rig.script->p = 0.0f;

    // Quiet and closed: the 50th chunk and every one after it rest.
    rig.say(160 * 60, 0.0f);
    rig.run();
    // 49 chunks are converted although the gate is closed; the fade mutes them, so the converter's
    // constant output is not heard. Chunks 50 to 60 are not converted at all, which makes the 11
    // resting chunks.
    EXPECT_EQ(log->calls, 49);
    EXPECT_TRUE(rig.p->nap().asleep);
    auto y = rig.heard();
    EXPECT_EQ(y.size(), 240u * 60) << "every resting chunk is one hop of silence at 24 kHz";
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(rig.sh().rest_chunks.load(), 11u);
    // This figure counts every chunk the skipper judged, resting or not, so it can serve as the
    // whole against which the resting chunks are compared.
    EXPECT_EQ(rig.sh().nap_chunks.load(), 60u);

    // Louder but still closed: Wake. Silence for this chunk, then three warm-up conversions.
    rig.say(160, 0.3f);
    rig.run();
    // The warm-up conversions feed the converter's memory and their output is thrown away: three
    // calls, yet only one hop of 240 samples is emitted. The output therefore keeps pace with the
    // microphone, and the waking chunk itself still counts as resting.
    EXPECT_EQ(log->calls, 49 + 3);
    EXPECT_EQ(rig.heard().size(), 240u);
    EXPECT_FALSE(rig.p->nap().asleep);
    EXPECT_EQ(rig.sh().rest_chunks.load(), 12u);

    // Asleep again, then the gate is switched off: the buffered chunks are replayed (the cost
    // estimate is low, so all five), and the last conversion is heard, unfaded.
    rig.say(160 * 60, 0.0f);
    rig.run();
    ASSERT_TRUE(rig.p->nap().asleep);
    rig.heard();
    int before = log->calls;
    rig.sh().set_gate(gate_settings(false));
    rig.say(160, 0.0f);
    rig.run();
    // Five conversions are made in one go, but again just one hop is heard. Emitting all five
    // would put 40 ms of extra delay into the speaker ring.
    EXPECT_EQ(log->calls - before, 5);
    auto z = rig.heard();
    ASSERT_EQ(z.size(), 240u);
    for (float v : z)
        EXPECT_EQ(v, 0.5f);
}

// --- Converter errors --------------------------------------------------------------------

TEST(WorkerErrors, FailingConverterPassesTheChunkThroughAndReportsEachChunk) {
    // The closed gate would silence converted audio; a failed chunk goes out unfaded, at the
    // model input rate, through the clamp (not the AI voice's doubled soft knee).
    Rig rig({.out_rate = 16000, .gate = true});
    auto log = std::make_shared<Log>();
    TestConverter* c = rig.install(neural_spec(), log);
    // Installation happens on a pass of its own, so the switch to failing below is seen by a
    // converter that is already in place. The raw pointer stays usable because nothing replaces
    // the converter in this test.
    rig.p->pass(); // install
    c->fail = true;
    rig.script->p = 0.0f;
    rig.sh().set_gain(2.0f);
    // Planted figures: a failed conversion has no meaningful duration, so the percentiles must
    // keep their last values and the chunk must not be counted.
    rig.sh().compute_p50_us.store(777);
    rig.sh().compute_p95_us.store(888);
    rig.say(160 * 5, 0.3f);
    rig.run();
    // 0.3 with gain 2 is 0.6 exactly. Had the AI voice's limiter been applied, the doubled value
    // of 1.2 would have gone into the soft knee; had the gate been applied, the result would be
    // silence.
    auto y = rig.heard();
    ASSERT_EQ(y.size(), 160u * 5);
    for (float v : y)
        ASSERT_EQ(v, 0.6f);
    EXPECT_EQ(rig.sh().chunks.load(), 0u);
    EXPECT_EQ(rig.sh().compute_p50_us.load(), 777u);
    EXPECT_EQ(rig.sh().compute_p95_us.load(), 888u);
    EXPECT_EQ(rig.p->nap().buffered_samples(), 0u) << "the idle skipper is reset";

    std::vector<std::string> posted;
    rig.sh().errors.deliver([&](std::string_view k, std::string_view a, std::string_view m) {
        posted.push_back(std::string(k) + "|" + std::string(a) + "|" + std::string(m));
    });
    // Five failed chunks give five posts; the worker reports each one and does no filtering of its
    // own.
    EXPECT_EQ(posted, std::vector<std::string>(5, "background|voice_model|the test voice failed"));

    // The converter stays installed and is tried again: once it recovers, audio is converted.
    c->fail = false;
    rig.script->p = 0.9f;
    rig.say(160 * 4, 0.3f);
    rig.run();
    EXPECT_GT(rig.sh().chunks.load(), 0u);
}

TEST(WorkerErrors, ReportsReachTheErrorLogOnceThroughItsDeduplication) {
    app::install_reporting();
    // Starts from an empty log, so that an equal error remembered from an earlier test cannot
    // swallow the single report expected here.
    app::reset_error_log();
    std::atomic<int> reports{0};
    app::ErrorLogSeams seams;
    // Stands in for the start of the reporting thread: it counts the attempt and claims success
    // without running the function, so no report leaves the test.
    seams.start_thread = [&](std::function<void()>) {
        ++reports;
        return true;
    };
    app::set_error_log_seams(seams);

    Rig rig({.out_rate = 24000});
    auto log = std::make_shared<Log>();
    TestConverter* c = rig.install(neural_spec(), log);
    rig.p->pass();
    c->fail = true;
    rig.say(160 * 20, 0.1f);
    rig.run();
    // All 20 posts leave the mailbox, but the log recognises them as the same error and starts one
    // report.
    EXPECT_EQ(rig.sh().errors.deliver(), 20u);
    EXPECT_EQ(reports.load(), 1);
    // The installed seam refers to a local counter, so it must be removed before this test
    // returns.
    app::set_error_log_seams({});
    app::reset_error_log();
}

TEST(WorkerErrors, MailboxKeepsOrderCutsLongTextsAndCountsOverflow) {
    ErrorPost post;
    std::string long_text(1000, 'x');
    // The character occupies bytes TEXT - 1 and TEXT, so a plain cut after TEXT bytes would leave
    // half of it and make the text invalid UTF-8. The post has to back off by one byte, to TEXT -
    // 1. Two bytes replace two, so the length stays 1000.
    long_text.replace(ErrorPost::TEXT - 1, 2, "\xc3\xa9"); // a two-byte character on the edge
    EXPECT_TRUE(post.post("background", "voice_model", "first"));
    EXPECT_TRUE(post.post("background", "voice_model", long_text));
    for (size_t i = 2; i < ErrorPost::SLOTS; ++i)
        EXPECT_TRUE(post.post("k", "a", "m"));
    // When all slots are taken the new post is refused and counted; posts already waiting are not
    // overwritten. The worker thus never has to wait for the reader.
    EXPECT_FALSE(post.post("k", "a", "lost"));
    EXPECT_EQ(post.dropped(), 1u);
    std::vector<std::string> got;
    // The texts are copied into strings, because a view into a slot must not be used once delivery
    // has freed the slot for the next post.
    EXPECT_EQ(post.deliver([&](auto, auto, std::string_view m) { got.emplace_back(m); }),
              ErrorPost::SLOTS);
    ASSERT_EQ(got.size(), ErrorPost::SLOTS);
    EXPECT_EQ(got[0], "first");
    EXPECT_EQ(got[1], std::string(ErrorPost::TEXT - 1, 'x')) << "cut before the character";
    EXPECT_TRUE(post.post("k", "a", "again")) << "delivered slots are free again";
}

// --- Hand-over of converter and post chain -----------------------------------------------

TEST(WorkerHandover, OnlyTheLastPendingConverterIsInstalledAndReset) {
    Rig rig({.out_rate = 24000});
    auto first = std::make_shared<Log>(), second = std::make_shared<Log>();
    rig.install(neural_spec(), first);
    rig.install(neural_spec(), second);
    // A converter that is still in the slot has not been seen by the worker, so the setter's own
    // thread can destroy it at once, without the retire queue.
    EXPECT_EQ(first->destroyed, 1) << "replaced in the slot before it ever ran";
    rig.say(160, 0.1f);
    rig.p->pass();
    EXPECT_EQ(first->calls, 0);
    EXPECT_EQ(second->calls, 1);
    EXPECT_EQ(second->resets, 1) << "reset before its first chunk";
    rig.say(160, 0.1f);
    rig.p->pass();
    EXPECT_EQ(second->resets, 1);

    // Removing it passes the microphone through; the worker retires the converter and the
    // control side destroys it.
    rig.sh().set_model(nullptr);
    // The hand-over is done at the start of a pass and needs no microphone input, so a removal
    // takes effect even in silence.
    rig.p->pass();
    EXPECT_EQ(rig.p->converter(), nullptr);
    EXPECT_EQ(second->destroyed, 0) << "never destroyed on the worker";
    // The count may include other things the worker retired along with the converter, hence a
    // lower bound.
    EXPECT_GE(rig.sh().collect(), 1u);
    EXPECT_EQ(second->destroyed, 1);
}

// The worker must not wait for a setter. If the slot's lock is taken, the pass goes on with what
// it has, and the converter stays in the slot for a later pass.
TEST(WorkerHandover, BusySlotIsSkippedUntilTheNextPass) {
    Rig rig({.out_rate = 24000});
    auto log = std::make_shared<Log>();
    rig.install(neural_spec(), log);
    // Another thread holds the slot's lock, as a setter would.
    std::promise<void> locked, release;
    // The lock has to be held by a different thread: a std::mutex may not be tried again by the
    // thread that already owns it. The first promise makes sure that it is really held before the
    // pass runs.
    std::thread holder([&] {
        std::lock_guard held(SharedTestAccess::model_lock(rig.sh()));
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    rig.say(160, 0.1f);
    EXPECT_EQ(rig.p->pass(), Pipeline::Pass::idle) << "208-sample pass-through chunks";
    EXPECT_EQ(rig.p->converter(), nullptr);
    release.set_value();
    holder.join();
    // No new input is given. The 160 samples were too few for a pass-through chunk of 208 and
    // stayed pending; once the neural converter is in, they are exactly one of its chunks.
    rig.p->pass();
    EXPECT_NE(rig.p->converter(), nullptr);
    EXPECT_EQ(log->calls, 1);
}

TEST(WorkerHandover, PostChainIsResetAtHandOverAndWithEveryConverterReset) {
    Rig rig({.out_rate = 48000});
    auto stage = std::make_shared<StageLog>();
    rig.sh().set_post(chain_of(stage, 0.5f));
    // 208 samples are a full pass-through chunk, so audio does flow here and the chain's count of
    // zero is not just a lack of input.
    rig.say(208, 0.2f);
    rig.p->pass();
    EXPECT_EQ(stage->resets, 1);
    EXPECT_EQ(stage->processed, 0) << "no post chain without a converter";

    auto log = std::make_shared<Log>();
    rig.install(neural_spec(0.25f), log);
    rig.say(160, 0.2f);
    rig.p->pass();
    EXPECT_EQ(stage->resets, 2) << "the converter reset resets the post chain too";
    // 240 samples at 24 kHz become 480 at 48 kHz (less the resampler's look-ahead), in blocks
    // of at most 256.
    EXPECT_GE(stage->processed, 1);
    EXPECT_LE(stage->samples, 480u);
    auto y = rig.heard();
    ASSERT_FALSE(y.empty());
    EXPECT_NEAR(y.back(), 0.25f, 0.01f) << "0.5 after the limiter, halved by the chain";

    // A pending removal takes the chain away.
    rig.sh().set_post(std::nullopt);
    rig.p->pass();
    EXPECT_EQ(rig.p->post(), nullptr);
}

// Waiting samples are worth keeping only as long as they are at the rate the next converter reads.
// After a change of the model input rate the same numbers would play at the wrong pitch, so they
// are dropped.
TEST(WorkerHandover, RateSwitchKeepsOrDropsWaitingSamples) {
    auto effects = [] {
        TestConverter::Spec s;
        s.kind = Kind::effects;
        s.chunk = s.per_call = 256;
        s.out_rate = 48000;
        return s;
    };
    Rig rig({.out_rate = 48000});
    auto log = std::make_shared<Log>();
    rig.install(neural_spec(), log);
    // Fewer than the 160 samples of a neural chunk and fewer than the 320 of the next converter,
    // so neither converts them and the pending count shows whether they survived.
    rig.say(100, 0.1f);
    rig.p->pass();
    EXPECT_EQ(rig.p->pending(), 100u);

    rig.install(model_spec(320, 16000), log); // 16 kHz to 16 kHz: the samples wait on
    rig.p->pass();
    EXPECT_EQ(rig.p->pending(), 100u);

    rig.install(effects(), log); // 48 kHz input: what waited is dropped
    rig.p->pass();
    EXPECT_EQ(rig.p->model_rate(), 48000u);
    EXPECT_EQ(rig.p->pending(), 0u);

    // The microphone still runs at 16 kHz, so 100 samples become up to 300 at 48 kHz. That may
    // already contain a chunk of 256, so only some remainder is required, not an exact number.
    rig.say(100, 0.1f);
    rig.p->pass();
    EXPECT_GT(rig.p->pending(), 0u);
    rig.install(neural_spec(), log);
    rig.p->pass();
    EXPECT_EQ(rig.p->model_rate(), 16000u);
    EXPECT_EQ(rig.p->pending(), 0u);
}

TEST(WorkerHandover, SettersRacingTheWorkerNeverLoseOrMisplaceAConverter) {
    // Converters that ran are never destroyed on the worker's thread (they are retired and the
    // control side destroys them); the last one set is the one installed; every converter made
    // is destroyed exactly once.
    struct Seen {
        std::mutex mu;
        int made = 0, destroyed = 0, destroyed_where_it_ran = 0;
        std::atomic<bool> last_ran{false};
    };
    auto seen = std::make_shared<Seen>();
    class Tracked final : public Converter {
    public:
        Tracked(std::shared_ptr<Seen> s, bool last)
            : s_(std::move(s)), last_(last), out_(240, 0.1f) {
            std::lock_guard lk(s_->mu);
            ++s_->made;
        }
        // Only a converter that has run can break the rule: it remembers its thread, and being
        // destroyed on that same thread is counted. One replaced before it ran may go anywhere.
        ~Tracked() override {
            std::lock_guard lk(s_->mu);
            ++s_->destroyed;
            if (ran_ && ran_on_ == std::this_thread::get_id()) ++s_->destroyed_where_it_ran;
        }
        Kind kind() const noexcept override { return Kind::neural; }
        size_t chunk() const noexcept override { return 160; }
        uint32_t output_rate() const noexcept override { return 24000; }
        // Does next to no work, so that the passes, and with them the hand-overs, come as densely
        // as possible.
        std::expected<void, std::string> process(std::span<const float>) override {
            ran_ = true;
            ran_on_ = std::this_thread::get_id();
            if (last_) s_->last_ran.store(true);
            return {};
        }
        void reset() override {}
        std::span<const float> output() const noexcept override { return out_; }

    private:
        std::shared_ptr<Seen> s_;
        bool last_;
        bool ran_ = false;
        std::thread::id ran_on_;
        std::vector<float> out_;
    };

    Rig rig({.out_rate = 24000, .gate = true});
    // This thread plays the audio device as well: it refills the microphone ring after each pass
    // so there is always a chunk to convert, and empties the speaker ring so that it does not fill
    // up.
    std::thread worker([&] {
        std::vector<float> block(160, 0.05f), drain(4096);
        while (rig.p->pass() != Pipeline::Pass::stop) {
            rig.mic.push(block);
            while (rig.speaker.pop(drain) > 0) {
            }
        }
    });
    constexpr int N = 2000;
    for (int i = 1; i <= N; ++i) {
        // Only the last converter carries the mark, so the wait below ends when, and only when,
        // that very one has converted a chunk.
        rig.sh().set_model(std::make_unique<Tracked>(seen, i == N));
        // The strides 3, 5, 7 and 11 share no factor, so the changes fall together in ever new
        // combinations. The gate and the echo switch alternate: the gate goes off at 5 and on at
        // 10, echo off at 11 and on at 22.
        if (i % 3 == 0) rig.sh().set_post(chain_of(std::make_shared<StageLog>()));
        if (i % 5 == 0) rig.sh().set_gate(gate_settings(i % 10 == 0, float(i % 7) / 7.0f));
        if (i % 7 == 0) rig.sh().set_echo_tuning(aec::Tuning{});
        if (i % 11 == 0) rig.sh().set_echo(i % 22 == 0);
        rig.sh().collect(); // as the control thread's tick does
    }
    // Collecting has to go on while waiting. With a full retire queue the worker defers its
    // switch, and the last converter would never be installed.
    while (!seen->last_ran.load()) { // the worker runs the last one
        rig.sh().collect();
        std::this_thread::yield();
    }
    // The order matters: the worker is stopped and joined before the pipeline it runs is
    // destroyed, and the final collect comes after that, to destroy what is still waiting in the
    // retire queue. Only then can the number destroyed equal the number made.
    rig.sh().request_stop();
    worker.join();
    rig.p.reset();
    rig.sh().collect();
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->made, N);
    EXPECT_EQ(seen->destroyed, N);
    EXPECT_EQ(seen->destroyed_where_it_ran, 0);
}

// Holds a mutex on another thread, as a setter or the statistics copy would, until released.
class Holder {
public:
    // Returns only when the other thread really owns the mutex, so whatever the test does next is
    // sure to find it busy.
    explicit Holder(std::mutex& m)
        : t_([&m, this] {
              std::lock_guard lk(m);
              locked_.set_value();
              release_.get_future().wait();
          }) {
        locked_.get_future().wait();
    }
    // Releases first and joins second; the other way round would wait for ever. The join also
    // guarantees that the mutex is free when the enclosing block ends.
    ~Holder() {
        release_.set_value();
        t_.join();
    }

private:
    // The promises must stay declared before the thread: members are built in this order, and the
    // thread uses both as soon as it starts.
    std::promise<void> locked_, release_;
    std::thread t_;
};

TEST(WorkerHandover, BusySettingsAndHistoriesAreTakenOnALaterPass) {
    Rig rig({.out_rate = 24000, .gate = true});
    auto log = std::make_shared<Log>();
    rig.install(neural_spec(), log);
    rig.sh().set_echo(true);
    rig.p->pass();
    ASSERT_EQ(rig.p->echo_builds(), 1u);

    rig.sh().set_gate(gate_settings(true, 1.0f));
    // The default tuning again, yet setting it counts as a change and leads to a rebuild.
    rig.sh().set_echo_tuning(aec::Tuning{});
    {
        // With both locks busy the pass must still convert its four chunks. It keeps the old
        // settings and canceller, and holds on to the four levels it could not store.
        Holder settings(SharedTestAccess::settings_lock(rig.sh())),
            history(SharedTestAccess::history_lock(rig.sh()));
        rig.say(160 * 4, 0.2f);
        rig.p->pass();
        EXPECT_EQ(rig.p->gate()->open_at, 0.5f) << "not yet";
        EXPECT_TRUE(rig.p->echo_running());
        EXPECT_EQ(SharedTestAccess::in_history(rig.sh()).size(), 0u);
    }
    rig.say(160, 0.2f);
    rig.p->pass();
    EXPECT_NEAR(rig.p->gate()->open_at, 0.2f, 1e-6);
    EXPECT_EQ(rig.p->echo_builds(), 2u);
    std::lock_guard lk(SharedTestAccess::history_lock(rig.sh()));
    // Four levels kept back from the busy pass and one from this pass make five.
    EXPECT_EQ(SharedTestAccess::in_history(rig.sh()).size(), 5u)
        << "no level is lost while the copy held them";
}

// --- Latency and compute figures ---------------------------------------------------------

TEST(WorkerFigures, ExtraLatencyIsTheConverterPlusThePostChain) {
    // Whatever the kind, the converter's own delay counts, at its own output rate.
    struct Case {
        const char* name;
        Kind kind;
        size_t delay;               // the converter's delay in its output samples
        std::optional<size_t> post; // latency of the post chain
        uint32_t want_us;
    };
    const Case cases[] = {
        {"neural", Kind::neural, 660, std::nullopt, 27500},
        {"neural, threaded", Kind::neural, 900, std::nullopt, 37500},
        {"neural + post", Kind::neural, 660, 480, 37500},
        {"neural without delay", Kind::neural, 0, std::nullopt, 0},
        {"model", Kind::model, 0, std::nullopt, 0},
        {"model at 22.05 kHz", Kind::model, 441, std::nullopt, 20000},
        {"model + post", Kind::model, 0, 96, 2000},
        {"effects", Kind::effects, 144, std::nullopt, 3000},
        {"effects + post", Kind::effects, 144, 480, 13000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConverter::Spec s = neural_spec();
        uint32_t in_rate = 16000;
        if (c.kind == Kind::model) s = model_spec(160, c.delay ? 22050 : 16000);
        if (c.kind == Kind::effects) {
            s.kind = Kind::effects;
            s.chunk = s.per_call = 256;
            s.out_rate = 48000;
            in_rate = 48000;
        }
        s.delay = c.delay;
        Rig rig({.in_rate = in_rate, .out_rate = 48000});
        auto log = std::make_shared<Log>();
        rig.install(s, log);
        if (c.post) rig.sh().set_post(chain_of(std::make_shared<StageLog>(), 1.0f, *c.post));
        // A planted value, so that the cases expecting 0 prove that the figure was written and not
        // just left at its start.
        rig.sh().extra_latency_us.store(1);
        rig.say(s.chunk, 0.1f);
        rig.p->pass();
        EXPECT_EQ(rig.sh().extra_latency_us.load(), c.want_us);
    }
}

// A clock that advances by the next scripted step at every second reading, so each timed
// conversion takes exactly that long.
struct StepClock {
    std::vector<uint32_t> steps_us;
    size_t next = 0;
    int reads = 0;
    std::chrono::steady_clock::time_point t{};
    // Readings come in pairs, start and end. The first of a pair returns the time as it is, the
    // second moves it on by one step, so the difference is exactly that step; the list of steps
    // repeats when it runs out. The returned function points back at this object, which must
    // outlive it and stay where it is.
    Clock clock() {
        return [this] {
            if (reads++ % 2 == 1)
                t += std::chrono::microseconds(steps_us[next++ % steps_us.size()]);
            return t;
        };
    }
};

// Calls the timing step directly, without a pipeline, so that the length of each conversion and
// the content of the window are fully known.
TEST(WorkerFigures, ComputeWindowPercentilesAndLateChunks) {
    Shared sh{StartOptions{}};
    Nap nap;
    auto log = std::make_shared<Log>();
    TestConverter c(neural_spec(), log);
    std::vector<float> x(160, 0.0f);
    StepClock clk;

    // One entry: both percentiles are it; 10 000 us for 160 samples at 16 kHz is not late.
    ComputeWindow w;
    clk.steps_us = {10000};
    ASSERT_TRUE(run_chunk(c, x, 16000, sh, w, nap, clk.clock()));
    EXPECT_EQ(sh.compute_p50_us.load(), 10000u);
    EXPECT_EQ(sh.compute_p95_us.load(), 10000u);
    EXPECT_EQ(sh.chunks.load(), 1u);
    EXPECT_EQ(sh.late_chunks.load(), 0u);
    // The cost estimate starts at 2 ms and moves a tenth of the way to each new measurement: 2 +
    // (10 - 2) * 0.1 = 2.8 ms.
    EXPECT_FLOAT_EQ(nap.cost_ms, 2.0f + (10.0f - 2.0f) * 0.1f);
    // 160 samples at 16 kHz last 10000 us. A chunk is late only when it takes longer than it
    // lasts, so one microsecond more tips it over.
    clk.steps_us = {10001};
    ASSERT_TRUE(run_chunk(c, x, 16000, sh, w, nap, clk.clock()));
    EXPECT_EQ(sh.late_chunks.load(), 1u);

    // 63 entries, shuffled 1..63: sorted index 31 and 59; the 64th push drops the oldest.
    ComputeWindow full;
    std::vector<uint32_t> v(63);
    std::iota(v.begin(), v.end(), 1u);
    // Out of order, so the percentiles come out right only if the values are sorted. The seed is
    // fixed to make each run the same. Sorted, index 31 holds 32 and index 59 holds 60.
    std::shuffle(v.begin(), v.end(), std::mt19937(7));
    clk.steps_us = v;
    clk.next = 0;
    for (size_t i = 0; i < 63; ++i)
        ASSERT_TRUE(run_chunk(c, x, 16000, sh, full, nap, clk.clock()));
    EXPECT_EQ(full.size(), 63u);
    EXPECT_EQ(sh.compute_p50_us.load(), 32u);
    EXPECT_EQ(sh.compute_p95_us.load(), 60u);
    clk.steps_us = {1000};
    clk.next = 0;
    ASSERT_TRUE(run_chunk(c, x, 16000, sh, full, nap, clk.clock()));
    EXPECT_EQ(full.size(), 63u);

    // Four entries: the upper median, and the largest as p95.
    ComputeWindow two;
    clk.steps_us = {4, 1, 3, 2};
    clk.next = 0;
    // Sorted these are 1, 2, 3, 4. With an even count there is no middle entry; index 4 / 2 = 2
    // picks 3, the upper of the two.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(run_chunk(c, x, 16000, sh, two, nap, clk.clock()));
    EXPECT_EQ(sh.compute_p50_us.load(), 3u);
    EXPECT_EQ(sh.compute_p95_us.load(), 4u);

    // A failed call changes nothing.
    uint64_t chunks = sh.chunks.load();
    float cost = nap.cost_ms;
    c.fail = true;
    EXPECT_FALSE(run_chunk(c, x, 16000, sh, two, nap, clk.clock()));
    EXPECT_EQ(sh.chunks.load(), chunks);
    EXPECT_EQ(two.size(), 4u);
    EXPECT_EQ(nap.cost_ms, cost);

    // An effects chunk lasts 5333 us at 48 kHz. (The failed call read the clock once.)
    clk.reads = 0;
    clk.steps_us = {5334};
    uint64_t late = sh.late_chunks.load();
    c.fail = false;
    std::vector<float> e(256, 0.0f);
    // The same converter is used with a longer chunk at another rate: the time limit comes from
    // the length and rate passed in, 256 / 48000 s = 5333.3 us, not from the converter's kind.
    ASSERT_TRUE(run_chunk(c, e, 48000, sh, two, nap, clk.clock()));
    EXPECT_EQ(sh.late_chunks.load(), late + 1);
}

TEST(WorkerFigures, PipelineTimesEveryConversionWithItsClock) {
    // Declared before the rig, because the pipeline's clock refers to it until the rig is gone.
    StepClock clk;
    clk.steps_us = {3000};
    Rig rig({.out_rate = 24000, .clock = clk.clock()});
    auto log = std::make_shared<Log>();
    rig.install(neural_spec(), log);
    rig.say(160 * 10, 0.1f);
    rig.run();
    EXPECT_EQ(rig.sh().chunks.load(), 10u);
    EXPECT_EQ(rig.sh().compute_p50_us.load(), 3000u);
    EXPECT_EQ(rig.sh().late_chunks.load(), 0u);
}

// --- Histories ----------------------------------------------------------------------------

TEST(WorkerHistories, LevelsOfEveryChunkKeepTheLast96) {
    Rig rig({.out_rate = 24000, .gate = true});
    auto log = std::make_shared<Log>();
    rig.install(neural_spec(0.25f), log);
    rig.script->p = 0.0f; // closed: the output is silent, the input level is still seen
    // One sample in each chunk is a negative peak of 0.4 over a low floor, so the level must be
    // the largest absolute value; an average or a signed maximum would miss it. 150 chunks are
    // more than the 96 that are kept. The NaN in the last chunk must not spoil that chunk's level.
    std::vector<float> x(160 * 150);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (i % 160 == 7) ? -0.4f : 0.01f;
    x[x.size() - 100] = NaN; // in the last chunk
    rig.say(x);
    rig.run();
    std::vector<float> in, out;
    rig.sh().histories(in, out);
    ASSERT_EQ(in.size(), 96u);
    ASSERT_EQ(out.size(), 96u);
    for (float v : in)
        EXPECT_EQ(v, 0.4f);
    for (float v : out)
        EXPECT_EQ(v, 0.0f);
}

// --- Echo canceller lifetime -------------------------------------------------------------

TEST(WorkerEcho, ExistsOnlyWithAConverterAndTheSwitchAndRebuildsOncePerChange) {
    Rig rig({.in_rate = 48000, .out_rate = 48000});
    rig.sh().set_echo(true);
    rig.p->pass();
    EXPECT_FALSE(rig.p->echo_running()) << "no converter, no canceller";
    EXPECT_FALSE(rig.sh().aec_on.load());

    auto log = std::make_shared<Log>();
    rig.install(neural_spec(), log);
    rig.p->pass();
    EXPECT_TRUE(rig.p->echo_running());
    EXPECT_TRUE(rig.sh().aec_on.load());
    EXPECT_TRUE(rig.sh().aec_used.load());
    EXPECT_EQ(rig.p->echo_builds(), 1u);

    aec::Tuning t;
    t.amount = 0.5f;
    rig.sh().set_echo_tuning(t);
    t.amount = 0.25f;
    rig.sh().set_echo_tuning(t);
    // The first pass takes the newest tuning and rebuilds once; the second shows that a change
    // already taken up does not cause another build.
    rig.p->pass();
    rig.p->pass();
    EXPECT_EQ(rig.p->echo_builds(), 2u) << "two changes between passes: one rebuild";

    // Planted readings, so that switching off is seen to clear them. Figures of a canceller that
    // no longer exists would mislead whoever displays them.
    rig.sh().aec_erl_x10.store(55);
    rig.sh().aec_delay_ms.store(12);
    rig.sh().set_echo(false);
    rig.p->pass();
    EXPECT_FALSE(rig.p->echo_running());
    EXPECT_FALSE(rig.sh().aec_on.load());
    EXPECT_TRUE(rig.sh().aec_used.load()) << "never cleared";
    EXPECT_EQ(rig.sh().aec_erl_x10.load(), AEC_NONE);
    EXPECT_EQ(rig.sh().aec_erle_x10.load(), AEC_NONE);
    EXPECT_EQ(rig.sh().aec_delay_ms.load(), -1);

    // A change while it is not wanted builds nothing.
    rig.sh().set_echo_tuning(t);
    rig.p->pass();
    EXPECT_EQ(rig.p->echo_builds(), 2u);
    // Both changes are waiting when the pass runs: the switch is on, but the converter is gone, so
    // the canceller must not be running afterwards.
    rig.sh().set_echo(true);
    rig.sh().set_model(nullptr);
    rig.p->pass();
    EXPECT_FALSE(rig.p->echo_running());
}

// --- Waking on the microphone --------------------------------------------------------------

// An idle pass tells the input callback exactly how many microphone samples the next chunk
// still lacks: one fewer leaves the pass idle, that many makes the chunk. With the echo
// canceller, which holds input back in frames of its own, every block wakes the worker.
TEST(WorkerWake, IdlePassAsksForExactlyWhatTheNextChunkLacks) {
    TestConverter::Spec effects;
    effects.kind = Kind::effects;
    effects.chunk = 256;
    effects.out_rate = 48000;
    effects.per_call = 256;
    struct Case {
        const char* name;
        std::optional<TestConverter::Spec> conv;
        uint32_t in_rate;
    };
    const Case cases[] = {
        {"unchanged at 44.1 kHz", std::nullopt, 44100},
        {"AI voice at 48 kHz", neural_spec(), 48000},
        {"AI voice at 16 kHz", neural_spec(), 16000},
        {"effects at 48 kHz", effects, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({.in_rate = c.in_rate, .out_rate = 48000});
        auto log = std::make_shared<Log>();
        if (c.conv) rig.install(*c.conv, log);
        // The odd amounts leave the resampler and the pending samples in a different position each
        // round, and state carries over between the rounds. For the AI voice at 16 kHz the first
        // round lacks 160 - 37 = 123 samples, the second 159 and the third 59.
        for (size_t sliver : {37u, 1u, 101u}) {
            rig.say(sliver, 0.1f);
            ASSERT_EQ(rig.p->pass(), Pipeline::Pass::idle);
            // Counted in samples at the device's own rate, as the input callback sees them, so any
            // resampling must already be accounted for. Too high a number would leave a finished
            // chunk waiting, too low a one would wake the worker for nothing.
            const uint32_t want = rig.sh().input_wanted.load();
            ASSERT_GT(want, 0u);
            rig.say(want - 1, 0.1f);
            EXPECT_FALSE(rig.p->input_waiting());
            ASSERT_EQ(rig.p->pass(), Pipeline::Pass::idle) << "one sample short";
            EXPECT_EQ(rig.sh().input_wanted.load(), 1u);
            rig.say(1, 0.1f);
            EXPECT_TRUE(rig.p->input_waiting());
            EXPECT_EQ(rig.p->pass(), Pipeline::Pass::worked);
            EXPECT_EQ(rig.p->pass(), Pipeline::Pass::idle);
        }
    }

    Rig rig({.in_rate = 48000, .out_rate = 48000});
    auto log = std::make_shared<Log>();
    rig.install(neural_spec(), log);
    rig.sh().set_echo(true);
    rig.say(100, 0.1f);
    ASSERT_EQ(rig.p->pass(), Pipeline::Pass::idle);
    ASSERT_TRUE(rig.p->echo_running());
    // Zero means that no exact count is asked for and each block wakes the worker.
    EXPECT_EQ(rig.sh().input_wanted.load(), 0u);
}

} // namespace
