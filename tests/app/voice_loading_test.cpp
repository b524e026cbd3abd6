// Loading voices from the application state: what each kind of voice gives, the failure texts
// the callers match, the pitch class, and the two voice commands.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/voice_commands.hpp"
#include "app/voice_loading.hpp"
#include "tests/voice/nets.hpp"
#include "voice/load.hpp"
#include "voice/model_file.hpp"

using namespace voice;
using namespace app;
namespace fs = std::filesystem;
using platform::json::Json;

namespace {

// Gives each test its own folder of voices and an application state that lists them. Each voice is
// built to take one path through the loader: effects only, neural networks plain or sealed, a
// streaming model, or one particular failure.
class Voices : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(nets::dir().empty());
        // The test's name keeps tests from sharing a folder. With the same seed a later run gets
        // the same path again, so the steps below have to cope with files that already exist.
        root = nets::dir() /
               ("voices-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root);
        add("robot", R"({"id":"robot","name":"Robot","description":"d","color":"#111",
                         "effects":[{"type":"gain","db":6}]})");
        // Has no effects, no networks and no models, which makes it the case for "has no model".
        add("plain", R"({"id":"plain","name":"Plain","description":"d","color":"#111"})");
        // One JSON value is changed step by step and written out after each change, so a voice
        // also carries the edits made for those before it. The order of these blocks matters.
        Json tone = nets::voice_file().raw;
        add("tone", tone.dump(), true);
        tone["id"] = "low";
        tone["name"] = "Low";
        // 165.0 is still on the low side and the 165.5 used for the next voice is on the high
        // side; the two pin down the limit of the pitch class.
        tone["neural"]["target_f0"] = 165.0;
        add("low", tone.dump(), true);
        tone["id"] = "edge";
        tone["name"] = "Edge";
        tone["neural"]["target_f0"] = 165.5;
        add("edge", tone.dump(), true);
        tone["id"] = "nofiles";
        tone["name"] = "No Files";
        // Written without its network files, so the voice is listed in the state but counts as not
        // downloaded.
        add("nofiles", tone.dump());
        tone["id"] = "sneaky";
        tone["name"] = "Sneaky";
        // Points out of the voice's own folder at a file that really exists. The files are copied
        // too, so the load can fail only because of the name.
        tone["neural"]["phone"] = "../tone/phone_step.onnx";
        add("sneaky", tone.dump(), true);
        // The same networks sealed, as the service delivers them.
        tone["id"] = "sealed";
        tone["name"] = "Sealed";
        // Undoes the edit made for the previous voice, which would otherwise make this one fail as
        // well.
        tone["neural"]["phone"] = "phone_step.onnx";
        // Must come before the loop, because add creates the folder the sealed files are written
        // into.
        add("sealed", tone.dump());
        for (auto f : {"phone_step.onnx", "pitch_step.onnx", "decoder_step.onnx"}) {
            auto plain = *platform::json::read_file((nets::dir() / f).string());
            // The file name goes into the sealing together with the bytes, so each network is
            // sealed under the name it is stored by.
            auto sealed = seal_model(
                std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), f);
            std::ofstream(root / "sealed" / f, std::ios::binary)
                .write(reinterpret_cast<const char*>(sealed.data()),
                       static_cast<std::streamsize>(sealed.size()));
        }
        // Starts again from the unchanged voice, so the missing pitch_bins is its only defect.
        tone = nets::voice_file().raw;
        tone["id"] = "nolayout";
        tone["name"] = "No Layout";
        tone["neural"]["spec"].erase("pitch_bins");
        add("nolayout", tone.dump(), true);
        // Has a model for setting 1 alone, so asking for setting 2 must fail.
        add("stream", R"({"id":"stream","name":"Stream","description":"d","color":"#111",
                          "meta":{"hop":320,"out_rate":48000,"states":[1]},"models":{"1":"stream_q1.onnx"}})",
            true);
    }

    // Writes the voice to disk and lists it in the state, as if it were installed. The JSON must
    // be one the voice reader accepts, because the result is used without a check. With files, the
    // same four networks are copied whichever of them the voice names.
    void add(const std::string& id, const std::string& json, bool with_files = false) {
        fs::path d = root / id;
        fs::create_directories(d);
        std::ofstream(d / "voice.json") << json;
        if (with_files)
            for (auto f :
                 {"phone_step.onnx", "pitch_step.onnx", "decoder_step.onnx", "stream_q1.onnx"})
                fs::copy_file(nets::dir() / f, d / f, fs::copy_options::overwrite_existing);
        auto st = state.lock();
        st->voices.push_back({*voice::VoiceFile::deserialize(json), d});
    }

    fs::path root;
    app::SharedState state;
};

// One effect, so it adds exactly one stage wherever tweaks are merged into a chain.
fx::FxList tweaks() { return *fx::read_list(Json::parse(R"([{"type":"gain","db":-3}])")); }

// Shows where tweaks end up. An effects voice takes them into its own chain: robot has 1 effect
// plus the limiter, 2 stages, and 3 with the tweak. A neural or streaming voice keeps its
// converter and gets a separate post chain. "natural" is never added to the state and still loads:
// it has no converter until there are tweaks, and then 1 effect plus the limiter.
TEST_F(Voices, LoadConverterTable) {
    bool ort = onnx_available();
    enum Kind { None, Neural, Model, Effects };
    struct Case {
        const char* id;
        uint32_t quality;
        bool with_tweaks;
        Kind converter;
        size_t stages; // of an effects converter, the limiter included
        bool post;
        const char* error;
        bool needs_ort;
    } cases[] = {
        {"robot", 1, false, Effects, 2, false, nullptr, false},
        {"robot", 1, true, Effects, 3, false, nullptr, false},
        {"natural", 1, false, None, 0, false, nullptr, false},
        {"natural", 1, true, Effects, 2, false, nullptr, false},
        {"tone", 1, false, Neural, 0, false, nullptr, true},
        {"tone", 1, true, Neural, 0, true, nullptr, true},
        {"sealed", 1, false, Neural, 0, false, nullptr, true},
        {"stream", 1, false, Model, 0, false, nullptr, true},
        {"stream", 1, true, Model, 0, true, nullptr, true},
        {"stream", 2, false, None, 0, false, "Stream has no model for this latency setting", false},
        {"ghost", 1, false, None, 0, false, "Voice ghost isn't installed", false},
        {"nofiles", 1, false, None, 0, false, "No Files isn't downloaded yet.", false},
        {"plain", 1, false, None, 0, false, "Plain has no model", false},
        {"sneaky", 1, false, None, 0, false, "Sneaky couldn't be loaded: bad model file name",
         false},
        {"nolayout", 1, false, None, 0, false,
         "No Layout couldn't be loaded: bad network layout (missing pitch_bins)", false},
    };
    for (const auto& c : cases) {
        // Only the rows that must really load a network depend on the runtime. The failing rows
        // run without it, so their errors have to be found before it is needed.
        if (c.needs_ort && !ort) continue;
        auto r =
            load_converter(state, c.id, c.quality, c.with_tweaks ? tweaks() : fx::FxList{}, false);
        std::string what = std::string(c.id) + (c.with_tweaks ? " with tweaks" : "");
        if (c.error) {
            ASSERT_FALSE(r) << what;
            EXPECT_EQ(r.error().text, c.error) << what;
            // The start command's reason code: a voice or file that is missing is
            // not_downloaded, everything else model_load.
            const bool missing =
                std::string_view(c.id) == "ghost" || std::string_view(c.id) == "nofiles";
            EXPECT_EQ(engine::reason_code(r.error().reason),
                      missing ? "not_downloaded" : "model_load")
                << what;
            // The remaining checks read the loaded value, which a failed load doesn't have.
            continue;
        }
        ASSERT_TRUE(r) << what << ": " << r.error();
        EXPECT_EQ(r->post.has_value(), c.post) << what;
        if (c.converter == None) {
            // No converter together with a successful load means the sound passes unchanged; it is
            // not an error.
            EXPECT_FALSE(r->converter) << what;
            continue;
        }
        ASSERT_TRUE(r->converter) << what;
        auto& conv = *r->converter;
        EXPECT_EQ(conv.is_neural(), c.converter == Neural) << what;
        EXPECT_EQ(conv.is_model(), c.converter == Model) << what;
        EXPECT_EQ(conv.is_effects(), c.converter == Effects) << what;
        if (c.converter == Effects) {
            EXPECT_EQ(std::get<Converter::Effects>(conv.kind).chain.stages.size(), c.stages)
                << what;
        }
    }
}

// A gain of 6 dB multiplies by about 1.995, so 0.01 becomes about 0.01995. The level is so low
// that the limiter at the end of the chain must leave it alone.
TEST_F(Voices, EffectsConverterRunsTheChainInPlace) {
    auto r = load_converter(state, "robot", 1, {}, false);
    auto& c = *r->converter;
    EXPECT_EQ(c.input_rate(), 48000u);
    EXPECT_EQ(c.chunk(), 256u);
    std::vector<float> x(256, 0.01f);
    ASSERT_TRUE(c.process(x));
    ASSERT_EQ(c.output().size(), 256u);
    EXPECT_NEAR(c.output()[100], 0.01f * std::pow(10.0f, 6.0f / 20), 1e-4);
}

// Only voices with a target pitch have a class. An effects voice, a streaming voice and an unknown
// id all give no answer, which is different from "low".
TEST_F(Voices, PitchClass) {
    struct Case {
        const char* id;
        std::optional<bool> high;
    } cases[] = {{"low", false},          {"edge", true},          {"tone", true},
                 {"robot", std::nullopt}, {"ghost", std::nullopt}, {"stream", std::nullopt}};
    for (auto c : cases)
        EXPECT_EQ(voice_is_high(state, c.id), c.high) << c.id;
}

// Nothing is passed in for the tweaks: "natural" becomes an effects converter only because
// load_model reads the stored list. The tweaks are then inside the converter, so no post chain is
// made as well.
TEST_F(Voices, LoadModelUsesTheStoredTweaks) {
    state.lock()->tweaks = {*fx::read_spec(Json::parse(R"({"type":"gain","db":-3})"))};
    auto r = load_model(state, "natural", 1);
    ASSERT_TRUE(r && r->converter && r->converter->is_effects());
    EXPECT_FALSE(r->post);
}

// Counts what would have reached the engine. A post change may carry an empty value, which means
// the post chain is removed; post_empty tells that apart from a new chain.
struct Handed {
    int model = 0, post = 0;
    std::optional<Converter> last_model;
    bool post_empty = false;
};

class Commands : public Voices {
protected:
    // The voices must be in place first. The handover then stands in for the engine: it notes
    // which parts a change carries and keeps the last converter for inspection.
    void SetUp() override {
        Voices::SetUp();
        set_handover([this](AppState&, Change c) {
            if (c.model) ++handed.model, handed.last_model = std::move(*c.model);
            if (c.post) ++handed.post, handed.post_empty = !c.post->has_value();
            return true;
        });
    }
    // The handover is not part of the fixture object but points to it, so it has to be cleared
    // before the object is destroyed.
    void TearDown() override { set_handover(nullptr); }
    // Puts a session into the state without starting any sound. The start lies five seconds back,
    // so a later voice change gets a time that is certainly greater.
    void start_session(const std::string& id) {
        auto st = state.lock();
        app::Session s;
        s.voice_id = id;
        s.started = s.voice_since = std::chrono::steady_clock::now() - std::chrono::seconds(5);
        s.quality = 1;
        st->session = s;
    }
    Handed handed;
};

TEST_F(Commands, SetTweaksRebuildsWhatTheVoiceNeeds) {
    Json list = Json::parse(R"([{"type":"gain","db":-3}])");
    // An effect voice gets its converter rebuilt (its effects then the tweaks), no post chain.
    start_session("robot");
    ASSERT_TRUE(set_tweaks(state, list).ok);
    EXPECT_EQ(handed.model, 1);
    ASSERT_TRUE(handed.last_model && handed.last_model->is_effects());
    // The robot's own gain, the tweak and the limiter.
    EXPECT_EQ(std::get<Converter::Effects>(handed.last_model->kind).chain.stages.size(), 3u);
    // An empty post chain is handed over along with the converter, so a chain left from an earlier
    // voice can't apply the tweaks a second time.
    EXPECT_EQ(handed.post, 1);
    EXPECT_TRUE(handed.post_empty);
    // The same list again changes nothing.
    ASSERT_TRUE(set_tweaks(state, list).ok);
    EXPECT_EQ(handed.model, 1);
    EXPECT_EQ(handed.post, 1);
    // A model voice gets only a new post chain; an empty list removes it.
    start_session("stream");
    ASSERT_TRUE(set_tweaks(state, Json::parse(R"([{"type":"gain","db":2}])")).ok);
    // Still 1, because the streaming model keeps running and only the chain after it is exchanged.
    EXPECT_EQ(handed.model, 1);
    EXPECT_EQ(handed.post, 2);
    EXPECT_FALSE(handed.post_empty);
    ASSERT_TRUE(set_tweaks(state, Json::array()).ok);
    EXPECT_EQ(handed.post, 3);
    EXPECT_TRUE(handed.post_empty);
    EXPECT_TRUE(state.lock()->tweaks.empty());
}

// A tweak change has two steps: record_tweaks notes the new list, and build_tweaks builds it
// later. A build whose list is no longer the latest still reports success, but hands nothing over.
TEST_F(Commands, ATweakBuildOvertakenByALaterChangeIsDropped) {
    start_session("robot");
    auto first = record_tweaks(state, fx::list_from_text(R"([["gain",-3]])").value());
    auto second = record_tweaks(state, fx::list_from_text(R"([["gain",-6],["gain",1]])").value());
    ASSERT_TRUE(first && second);
    // Built in the other order, as two background jobs may finish.
    ASSERT_TRUE(build_tweaks(state, std::move(*second)));
    ASSERT_TRUE(build_tweaks(state, std::move(*first)));
    EXPECT_EQ(handed.model, 1) << "only the latest change reaches the engine";
    ASSERT_TRUE(handed.last_model && handed.last_model->is_effects());
    // The robot's gain, the two tweaks of the second list and the limiter; the first list would
    // have given 3.
    EXPECT_EQ(std::get<Converter::Effects>(handed.last_model->kind).chain.stages.size(), 4u);
    EXPECT_EQ(state.lock()->tweaks.size(), 2u);
}

TEST_F(Commands, SetVoiceSwitchesTheSession) {
    start_session("natural");
    // The lock taken here ends with the statement, which leaves the state free for set_voice on
    // the next line.
    auto before = state.lock()->session->voice_since;
    ASSERT_TRUE(set_voice(state, "robot", 1).ok);
    EXPECT_EQ(handed.model, 1);
    EXPECT_EQ(handed.post, 1);
    {
        auto st = state.lock();
        EXPECT_EQ(st->session->voice_id, "robot");
        EXPECT_GT(st->session->voice_since, before);
        before = st->session->voice_since;
    }
    // The same voice again: the converter is replaced, the voice's start stays.
    ASSERT_TRUE(set_voice(state, "robot", 2).ok);
    // voice_since marks when the voice was chosen, so changing only the quality must not restart
    // it.
    EXPECT_EQ(state.lock()->session->voice_since, before);
    EXPECT_EQ(state.lock()->session->quality, 2u);
    // A failure answers the text and changes nothing.
    auto bad = set_voice(state, "nofiles", 1);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(std::get<Json>(bad.value), Json("No Files isn't downloaded yet."));
    EXPECT_EQ(state.lock()->session->voice_id, "robot");
    // Two switches succeeded before this, so a count of 2 shows that the failed one never reached
    // the engine.
    EXPECT_EQ(handed.model, 2);
}

// In the third case the loads even finish in order, but the first is dropped all the same: it was
// overtaken when the second switch was recorded, not when that one finished.
TEST_F(Commands, ASwitchOvertakenByALaterOneIsDropped) {
    // Two switches in flight, the first load held back until the second has finished: the
    // engine and the session end on the second pick, whichever order the loads finish in.
    struct Case {
        const char* first;
        const char* second;
        bool first_finishes_last;
    } cases[] = {{"tone", "robot", true}, {"robot", "tone", true}, {"robot", "tone", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        start_session("natural");
        // Clears the counts and the converter of the previous case, as the handover keeps writing
        // to the same object.
        handed = Handed{};
        auto first = record_voice(state, c.first, 1);
        auto second = record_voice(state, c.second, 2);
        if (c.first_finishes_last) {
            ASSERT_TRUE(switch_voice(state, second).ok);
            // The overtaken switch answers ok, so its caller sees no error although nothing was
            // changed.
            ASSERT_TRUE(switch_voice(state, first).ok);
        } else {
            ASSERT_TRUE(switch_voice(state, first).ok);
            ASSERT_TRUE(switch_voice(state, second).ok);
        }
        EXPECT_EQ(handed.model, 1) << "only the latest switch reaches the engine";
        ASSERT_TRUE(handed.last_model);
        // The two voices give different kinds of converter, so the kind alone tells which switch
        // got through.
        EXPECT_EQ(handed.last_model->is_neural(), std::string(c.second) == "tone");
        auto st = state.lock();
        EXPECT_EQ(st->session->voice_id, c.second);
        // Setting 2 was recorded only with the second switch, so the session took both the voice
        // and the quality from it.
        EXPECT_EQ(st->session->quality, 2u);
    }
}

} // namespace
