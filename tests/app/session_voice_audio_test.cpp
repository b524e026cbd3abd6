// A whole voice session with shipped voices, through the commands alone: an effect voice to
// begin with, then a switch to the AI voice while it runs, on the private PulseAudio server,
// with the usage events checked where they arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/voice_commands.hpp"
#include "library/installed.hpp"
#include "tests/app/session_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pj = platform::json;
using session_support::call;
using session_support::text;
using namespace session_fixture;

class VoiceEnv : public Env {
public:
    void SetUp() override {
        Env::SetUp();
        app::register_voice_commands(app::commands()); // set_voice
    }
};
const auto* ENV = ::testing::AddGlobalTestEnvironment(new VoiceEnv);

// A radio voice: its high-pass, drive and cut leave a steady tone at a steady level clearly
// below the tone's own 0.5, so its chain is heard to run.
const std::string EFFECT_VOICE = "megaphone";
const std::string AI_VOICE = "wren";

std::vector<std::string> ids(const app::AppState& st) {
    std::vector<std::string> out;
    for (const auto& [file, folder] : st.voices)
        out.push_back(file.id);
    return out;
}

// The converter's own latency as the running engine reports it (0 without an engine).
uint32_t extra_latency_us() {
    auto st = app::app_handle().state->lock();
    return st->engine ? st->engine->shared().extra_latency_us.load() : 0;
}

TEST_F(Voice, AnEffectVoiceThenTheAiVoiceThroughTheCommands) {
    // Start-up puts the installed voices into the state.
    {
        auto st = app::app_handle().state->lock();
        st->voices = library::installed_voices();
        auto have = ids(*st);
        ASSERT_NE(std::ranges::find(have, EFFECT_VOICE), have.end());
        ASSERT_NE(std::ranges::find(have, AI_VOICE), have.end());
    }
    support::Capture spk("spk.monitor");
    ASSERT_EQ(spk.error(), "");

    ASSERT_EQ(text(call("start", start_args(EFFECT_VOICE))), "null");
    ASSERT_TRUE(W->events.wait_until([&] { return count_stats(true) >= 3; })) << "stats flow";
    EXPECT_EQ(W->events.of("stats").front()["outputName"], "Speakers");
    EXPECT_TRUE(heard(spk, [](float p) { return p > 0.05f; })) << "the effect voice plays";
    {
        auto s = spk.samples();
        float p = peak_of(s, s.size() - spk.rate() / 10, s.size());
        EXPECT_LT(p, 0.4f) << "the tone is changed, not passed through";
    }
    EXPECT_EQ(extra_latency_us(), 0u) << "an effect chain adds no latency of its own";

    ASSERT_EQ(text(call("set_gain", R"({"gain":0})")), "null");
    EXPECT_TRUE(heard(spk, [](float p) { return p < 0.0005f; })) << "gain 0 silences the output";
    ASSERT_EQ(text(call("set_gain", R"({"gain":1})")), "null");
    EXPECT_TRUE(heard(spk, [](float p) { return p > 0.05f; })) << "gain 1 brings it back";

    // The switch goes to the running engine: the engine stays and its next chunks run the
    // network voice, which reports its own latency.
    const void* engine_before = &app::app_handle().state->lock()->engine->shared();
    ASSERT_EQ(text(call("set_voice", R"({"voiceId":")" + AI_VOICE + R"(","quality":1})")), "null");
    {
        auto st = app::app_handle().state->lock();
        ASSERT_TRUE(st->engine && st->session);
        EXPECT_EQ(&st->engine->shared(), engine_before) << "the engine was not restarted";
        EXPECT_EQ(st->session->voice_id, AI_VOICE);
    }
    bool switched = false;
    const size_t from = spk.samples().size(), window = spk.rate() / 10;
    for (size_t want = from + window; !switched && want < from + 60 * window; want += window) {
        if (!spk.wait_for(want)) break;
        switched = extra_latency_us() > 0;
    }
    ASSERT_TRUE(switched) << "the AI voice runs in the engine";
    // Past the output queue, what plays is the AI voice's alone.
    ASSERT_TRUE(spk.wait_for(spk.samples().size() + spk.rate() / 2));
    EXPECT_TRUE(heard(spk, [](float p) { return p > 0.02f; })) << "the AI voice plays";

    ASSERT_EQ(text(call("stop")), "null");
    EXPECT_EQ(count_stats(false), 1u) << "the final record is sent";
    spk.close();
    EXPECT_EQ(streams(), 0u) << "no stream stays open";

    auto started = received("voice_started", baseline);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["voice"], EFFECT_VOICE);
    EXPECT_EQ(started[0]["voice_kind"], "effect");
    auto changed = received("voice_changed", baseline);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["voice"], AI_VOICE);
    EXPECT_EQ(changed[0]["voice_kind"], "ai");
    // One voice_used for the voice left at the switch, one for the voice that ends the session.
    auto used = received("voice_used", baseline);
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(used[0]["voice"], EFFECT_VOICE) << used[0].dump();
    EXPECT_EQ(used[0]["voice_kind"], "effect");
    EXPECT_EQ(used[1]["voice"], AI_VOICE) << used[1].dump();
    EXPECT_EQ(used[1]["voice_kind"], "ai");
    EXPECT_TRUE(used[1]["seconds"].is_number());
    auto stopped = received("voice_stopped", baseline);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["voice"], AI_VOICE) << stopped[0].dump();
    EXPECT_EQ(stopped[0]["quality"], 1);
    EXPECT_TRUE(stopped[0]["latency_ms"].get<double>() > 0) << stopped[0].dump();
    EXPECT_TRUE(received("voice_switch_failed", baseline).empty());
}

// A switch that cannot load leaves the running voice as it was and says why, as the user's
// error text and as the usage event's reason.
TEST_F(Voice, FailedSwitchesReportTheirReasonAndKeepTheVoice) {
    // An AI voice whose networks are not networks: it is there, but it cannot load.
    const auto broken = W->root / "broken";
    fs::create_directories(broken);
    auto desc =
        pj::read_file(std::string(BC_SOURCE_DIR) + "/resources/voices/" + AI_VOICE + "/voice.json");
    ASSERT_TRUE(desc);
    auto json = pj::parse_or_throw(*desc);
    json["id"] = "broken";
    json["name"] = "Broken";
    std::ofstream(broken / "voice.json") << json.dump();
    for (const char* f : {"phone_step.onnx", "pitch_step.onnx", "decoder_step.onnx"})
        std::ofstream(broken / f) << "not a network";
    {
        auto st = app::app_handle().state->lock();
        st->voices = library::installed_voices();
        st->voices.push_back({*voice::VoiceFile::deserialize(json.dump()), broken});
    }
    ASSERT_EQ(text(call("start", start_args(EFFECT_VOICE))), "null");

    struct Case {
        const char* voice;
        const char* reason;
        const char* error_start;
    } cases[] = {
        {"missing", "not_downloaded", "Voice missing isn't installed"},
        {"broken", "model_load", "Broken couldn't be loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.voice);
        auto r = call("set_voice", R"({"voiceId":")" + std::string(c.voice) + R"(","quality":1})");
        ASSERT_FALSE(r.ok) << text(r);
        EXPECT_TRUE(session_support::value(r).get<std::string>().starts_with(c.error_start))
            << text(r);
        auto st = app::app_handle().state->lock();
        ASSERT_TRUE(st->engine && st->session) << "the running voice goes on";
        EXPECT_EQ(st->session->voice_id, EFFECT_VOICE);
    }
    auto failed = received("voice_switch_failed", baseline);
    ASSERT_EQ(failed.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].voice);
        EXPECT_EQ(failed[i]["reason"], cases[i].reason) << failed[i].dump();
        EXPECT_EQ(failed[i]["source"], "switch");
        EXPECT_EQ(failed[i]["voice"], cases[i].voice);
        EXPECT_TRUE(failed[i]["error"].get<std::string>().starts_with(cases[i].error_start));
    }
    EXPECT_TRUE(received("voice_changed", baseline).empty());
}

} // namespace
