// Session control without a sound server: reasons, the statistics sampling, hear-myself
// settings, and what the commands answer when no voice runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "app/session.hpp"
#include "app/voice_props.hpp"
#include "engine/mic_check.hpp"
#include "tests/app/session_support.hpp"
#include "tests/support/files.hpp"
#include "tests/support/full_disk.hpp"
#include "voice/speaker.hpp"

namespace {

namespace fs = std::filesystem;
namespace pj = platform::json;
using session_support::call;
using session_support::text;

// Runs commands through the real dispatcher against one application state and compares their
// answers, as text, with the exact JSON or error expected. The environment registers that state
// and the commands once per process, with the home and data folders inside a temporary directory.
// The state therefore outlives each test, and the Session fixture clears the session and
// hear-myself setting and records front-end and usage events in two logs. Some tests put a session
// or a pitch in place first, to reach code that otherwise needs a running voice. The sampler, the
// voice descriptions and the recorder's ending are called directly.
class Env : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/bc_session_XXXXXX";
        root = ::mkdtemp(tmpl);
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        app::register_managed_state();
        app::register_commands(app::commands());
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};
// Initialised before main runs, so the environment is registered in time for RUN_ALL_TESTS.
// GoogleTest returns the same pointer and owns the object; it must not be deleted here. The cast
// gives tests access to root.
Env* ENV = static_cast<Env*>(::testing::AddGlobalTestEnvironment(new Env));

class Session : public ::testing::Test {
protected:
    // Installed anew for each test, because the destructor of the previous test's Recorders
    // cleared the emitter and senders.
    void SetUp() override { rec.install(); }
    // Only the session and the hear-myself setting are reset, so a test that leaves anything else
    // in the state must undo it itself. The callbacks point into rec, which is a member and so is
    // still alive while this runs.
    void TearDown() override {
        auto st = app::app_handle().state->lock();
        st->session.reset();
        st->hear.reset();
    }
    session_support::Recorders rec;
};

TEST(Stats, WhileHiddenOnlyEveryThirtiethRecordIsSent) {
    bool visible = false;
    int asked = 0;
    std::vector<int> sent;
    int n = 0;
    // Both lambdas capture n by reference, so sent holds the index of each record that went out
    // and not a copy of the record.
    app::StatsSampler sampler(
        [&] {
            ++asked;
            return visible;
        },
        [&](const engine::Stats&) { sent.push_back(n); });
    engine::Stats running;
    // A record that is not running counts as the final one and is sent whatever the visibility, so
    // the flag must be set for the thinning to show.
    running.running = true;
    for (n = 0; n < 61; ++n)
        sampler(running);
    EXPECT_EQ(sent, (std::vector<int>{0, 30, 60}));
    // The five checks fall on records 0, 15, 30, 45 and 60.
    EXPECT_EQ(asked, 5) << "visibility is asked on every 15th record";
    // Shown again at record 61: the next visibility check (75) resumes full rate.
    visible = true;
    sent.clear();
    for (; n < 80; ++n)
        sampler(running);
    EXPECT_EQ(sent, (std::vector<int>{75, 76, 77, 78, 79}));
    // Hidden at record 80: the cached flag holds until record 90 asks; the final record
    // always goes out.
    visible = false;
    sent.clear();
    for (; n < 95; ++n)
        sampler(running);
    // n is 95 here, which is neither a 15th nor a 30th record, and the cached flag says hidden.
    // The record goes out only because running is not set in it.
    sampler(engine::Stats{});
    EXPECT_EQ(sent, (std::vector<int>{80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 95}));
}

TEST_F(Session, HearMyselfWithoutAVoiceStoresTheSettings) {
    // The steps build on each other: an event is expected only when the setting goes from off to
    // on or back. The array form is accepted too, but sends nothing because hear-myself is already
    // on, and the rejected volume leaves it on, so the last step still reports a change.
    struct Step {
        const char* args;
        const char* answer;
        std::vector<std::string> events;
    } steps[] = {
        {R"({"hear":null})", "null", {}},
        {R"({})", "null", {}},
        {R"({"hear":{"deviceId":"pulseaudio:phones","volume":0.5}})", "null", {"hear_myself"}},
        {R"({"hear":["pulseaudio:phones",0.8]})", "null", {}},
        {R"({"hear":{"volume":"loud"}})",
         R"(error: "invalid args `hear` for command `hear_myself`: invalid type: string \"loud\", expected f32")",
         {}},
        {R"({"hear":{"volume":1,"volume":2}})", "", {}},
        {R"({"hear":null})", "null", {"hear_myself"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.args);
        // The duplicate key already fails in the JSON parser, and call would throw on it, so that
        // step ends here and its empty answer is never compared.
        auto parsed = pj::parse(s.args);
        if (!parsed) {
            EXPECT_EQ(parsed.error(), "duplicate field `volume`") << "refused before the body";
            continue;
        }
        rec.usage.clear();
        EXPECT_EQ(text(call("hear_myself", s.args)), s.answer);
        EXPECT_EQ(rec.usage.names(), s.events);
    }
    auto on = rec.usage.of("hear_myself");
    // The lock is a temporary released at the end of the statement, so the next line can take it
    // again.
    EXPECT_EQ(app::app_handle().state->lock()->hear, std::nullopt);
    EXPECT_FALSE(app::app_handle().state->lock()->monitor.has_value());
}

TEST_F(Session, HearMyselfEventSaysWhetherItIsOn) {
    // A device is not required: a volume alone turns hear-myself on, and the event carries only
    // the on flag, not the volume.
    call("hear_myself", R"({"hear":{"volume":1}})");
    call("hear_myself", R"({"hear":null})");
    auto ev = rec.usage.of("hear_myself");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].dump(), R"({"on":true})");
    EXPECT_EQ(ev[1].dump(), R"({"on":false})");
}

TEST_F(Session, WithoutAVoiceNothingRecordsAndStopSendsNothing) {
    // Starting a recording needs a running voice and is an error without one, while both stops
    // answer null when there is nothing to stop.
    EXPECT_EQ(text(call("recording_start", R"({"label":"x"})")),
              R"(error: "Turn the voice on to record.")");
    EXPECT_EQ(text(call("recording_stop")), "null");
    EXPECT_EQ(text(call("stop")), "null");
    EXPECT_TRUE(rec.usage.names().empty());
    EXPECT_TRUE(rec.events.names().empty());
}

// The pitch the voice learnt is kept when the voice stops; on a full disk the voice is still
// off and the stop answers what was not kept.
TEST_F(Session, AStopWhosePitchCannotBeKeptAnswersWhy) {
    support::TempDir dir;
    support::FullDisk disk(dir.path / "data");
    if (!disk.ok()) GTEST_SKIP() << disk.error();
    // Points the pitch storage at the small disk before a pitch is published, so that the stop
    // below writes there.
    voice::load_speaker(disk.path().string());
    voice::neural::publish(voice::Speaker{7.25, 40});
    disk.fill();
    std::string answer = text(call("stop"));
    // rfind with position 0 can match only at the start, so this is a prefix test. The path after
    // the prefix differs from run to run and is left out.
    EXPECT_EQ(answer.rfind("error: \"Couldn't keep what the voice learnt about your pitch: "
                           "cannot write ",
                           0),
              0u)
        << answer;
    EXPECT_NE(answer.find("No space left on device"), std::string::npos) << answer;
    EXPECT_FALSE(fs::exists(disk.path() / "speaker_pitch.json"));
    // The failure is also reported, from a thread of its own: wait for it to have gone.
    EXPECT_TRUE(rec.usage.wait_until([&] { return !rec.usage.of("app_error").empty(); }));
    disk.empty();
    // The failed stop did not drop the pitch: once there is room, a second stop writes it, even
    // though no voice ran in between.
    EXPECT_EQ(text(call("stop")), "null");
    EXPECT_TRUE(fs::exists(disk.path() / "speaker_pitch.json"));
    // The published pitch is global to the process, so it is set back to the default for the tests
    // that follow.
    voice::neural::publish(voice::Speaker{});
}

// A recording that a full disk cut short says how much of it was kept, under which name.
TEST_F(Session, ARecordingCutShortSaysWhatWasSaved) {
    support::TempDir dir;
    support::FullDisk disk(dir.path / "recs", "size=64k");
    if (!disk.ok()) GTEST_SKIP() << disk.error();
    auto started = engine::Recording::start(disk.path(), "cut", 8000, "natural");
    ASSERT_TRUE(started) << started.error();
    auto& [recording, ring] = *started;
    // 80 KB of samples for a 64 KiB disk, at the pace the writer drains its ring.
    std::vector<float> block(1000, 0.2f);
    size_t sent = 0;
    for (int i = 0; i < 3000 && sent < 40000; ++i) {
        // push returns how many samples the ring took, and only those count towards the 40000.
        // What did not fit is not sent again, which does no harm as all samples are equal. The
        // 3000 rounds of 2 ms end the loop after some 6 s if the ring stops taking samples.
        sent += ring.push(block);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Copied before the recording is moved into finish_recording, as its path can't be relied on
    // afterwards.
    const std::string name = recording.path.filename().string();
    EXPECT_FALSE(app::finish_recording(app::app_handle(), std::move(recording)));

    auto kept = engine::recorder::wav_seconds(disk.path() / name);
    ASSERT_TRUE(kept);
    // At 8000 samples of 2 bytes a second, 64 KiB hold at most about 4.1 s, so a kept part above
    // one second is well within reach.
    ASSERT_GT(*kept, 1.0) << "more than a second fitted";
    auto failed = rec.events.of("recording_failed");
    ASSERT_EQ(failed.size(), 1u);
    const std::string text = failed[0].get<std::string>();
    const std::string head = "The recording stopped early (No space left on device); its first ";
    const std::string tail = " s were saved as " + name + ".";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    ASSERT_TRUE(text.ends_with(tail)) << text;
    // The figure is what remains between head and tail, whose presence the two assertions above
    // have established; without them the length could wrap around. It is compared with the length
    // read back from the file.
    double said = std::stod(text.substr(head.size(), text.size() - head.size() - tail.size()));
    EXPECT_NEAR(said, *kept, 0.05) << text;
}

TEST_F(Session, EndingASessionSendsItsUsageEvents) {
    {
        // The block ends the lock's life before the stop command is called, since call waits for
        // the answer and the command needs the same state.
        auto st = app::app_handle().state->lock();
        app::Session s;
        s.voice_id = "natural";
        s.started = s.voice_since = std::chrono::steady_clock::now() - std::chrono::seconds(65);
        // The session began 65 s ago and its current voice 65 - 40 = 25 s ago, so voice_used
        // reports 25 seconds and voice_stopped a duration of 65.
        s.voice_since += std::chrono::seconds(40);
        s.quality = 2;
        // Properties stored in the session come out at the end of voice_stopped, but not in
        // voice_used.
        s.props["on_battery"] = true;
        st->session = s;
    }
    EXPECT_EQ(text(call("stop")), "null");
    EXPECT_EQ(rec.usage.names(), (std::vector<std::string>{"voice_used", "voice_stopped"}));
    EXPECT_EQ(
        rec.usage.of("voice_used")[0].dump(),
        R"({"voice":"natural","voice_name":"Your voice","voice_kind":"natural","voice_group":"AI","seconds":25})");
    // Without an engine every figure is zero and the echo figures are null.
    EXPECT_EQ(rec.usage.of("voice_stopped")[0].dump(),
              R"({"voice":"natural","voice_name":"Your voice","voice_kind":"natural",)"
              R"("voice_group":"AI","quality":2,"duration_s":65,"latency_ms":0.0,"dropouts":0,)"
              R"("cpu_pct":0.0,"cpu_p95_pct":0.0,"late_pct":0.0,"priority":"",)"
              R"("neural_threads":"inline","neural_runtime":"ort","rest_pct":0.0,)"
              R"("gate_open_pct":0.0,"gate_near_pct":0.0,"echo_cancel":false,)"
              R"("aec_erl_db":null,"aec_erle_db":null,"aec_delay_ms":null,"on_battery":true})");
    EXPECT_FALSE(app::app_handle().state->lock()->session.has_value());
}

TEST_F(Session, AStartWhoseVoiceCannotLoadEndsTheOldSessionAndAnswersTheText) {
    // A default session with no engine is enough to show that the old session is ended, with its
    // two usage events, although the new voice fails to load.
    app::app_handle().state->lock()->session.emplace();
    EXPECT_EQ(text(call("start", R"({"args":{"voiceId":"ghost","quality":1,"gain":1}})")),
              R"(error: "Voice ghost isn't installed")");
    EXPECT_EQ(rec.usage.names(), (std::vector<std::string>{"voice_used", "voice_stopped"}));
    auto st = app::app_handle().state->lock();
    EXPECT_FALSE(st->engine || st->session || st->monitor || st->recording);
}

TEST_F(Session, TheRecordingsFolderAndItsFilesThroughTheCommands) {
    fs::path data = ENV->root / "data/app.brindlecast.desktop";
    fs::path chosen = ENV->root / "chosen";
    fs::create_directories(data);
    fs::create_directories(chosen);
    // The trailing newline must not become part of the folder's path. HOME is the temporary root,
    // so the folder is displayed with a tilde.
    std::ofstream(data / "recordings_folder.txt") << chosen.string() << "\n";
    EXPECT_EQ(text(call("recordings_folder")), R"({"display":"~/chosen","custom":true})");

    std::ofstream(chosen / "take.wav") << "RIFF";
    std::ofstream(chosen / "notes.txt") << "mine";
    // The second entry is the modification time. The list gives it in whole milliseconds:
    // 1700000000 s and 123456789 ns become 1700000000123, with the rest cut off.
    timespec t[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (chosen / "take.wav").c_str(), t, 0), 0);
    // The four bytes are no complete WAV header, yet the file is listed, with a length of 0. The
    // text file beside it is not.
    EXPECT_EQ(text(call("recordings_list")),
              R"([{"name":"take.wav","seconds":0.0,"modified":1700000000123.0}])")
        << "listed with its modification time";
    auto bytes = call("recording_file", R"({"name":"take.wav"})");
    ASSERT_TRUE(std::holds_alternative<app::Bytes>(bytes.value));
    EXPECT_EQ(std::get<app::Bytes>(bytes.value), (app::Bytes{'R', 'I', 'F', 'F'}));
    EXPECT_EQ(text(call("recording_file", R"({"name":"../x.wav"})")),
              R"(error: "bad recording name")");
    // The file exists, but its name is not a recording's, so the user's other files in a chosen
    // folder can't be deleted through this command.
    EXPECT_EQ(text(call("recording_delete", R"({"name":"notes.txt"})")),
              R"(error: "bad recording name")");
    EXPECT_EQ(text(call("recording_delete", R"({"name":"gone.wav"})")),
              R"(error: "That recording isn't there anymore.")");
    EXPECT_TRUE(rec.usage.names().empty()) << "a failed delete sends nothing";
    EXPECT_EQ(text(call("recording_delete", R"({"name":"take.wav"})")), "null");
    EXPECT_EQ(rec.usage.names(), (std::vector<std::string>{"recording_deleted"}));
    EXPECT_EQ(text(call("recordings_list")), "[]");

    rec.usage.clear();
    EXPECT_EQ(text(call("recordings_default_folder")),
              R"({"display":"~/data/app.brindlecast.desktop/recordings","custom":false})");
    // The first call already removed the setting; the second finds none and must answer the same.
    EXPECT_EQ(text(call("recordings_default_folder")),
              R"({"display":"~/data/app.brindlecast.desktop/recordings","custom":false})");
    auto changed = rec.usage.of("recordings_folder_changed");
    ASSERT_EQ(changed.size(), 2u) << "sent even with no setting to delete";
    EXPECT_EQ(changed[0].dump(), R"({"custom":false})");
    EXPECT_TRUE(fs::exists(chosen / "notes.txt"));
}

TEST(VoiceProps, InstalledVoicesAreDescribedAndTheCallersKeysWin) {
    // A state of its own, so the voices added here don't reach the shared one.
    app::AppState st;
    auto voice = [](const char* json) {
        auto file = app::VoiceFile::deserialize(json);
        EXPECT_TRUE(file) << json;
        return std::pair<app::VoiceFile, fs::path>{*file, "/v"};
    };
    st.voices.push_back(
        voice(R"({"id":"robot","name":"Robot","description":"","color":"#fff","effects":[]})"));
    st.voices.push_back(voice(
        R"({"id":"wren","name":"Wren","description":"","color":"#fff","category":"Birds","genre":"pop"})"));
    // A second voice with the same id: the first in the list is the one described.
    st.voices.push_back(voice(R"({"id":"wren","name":"Second","description":"","color":"#fff"})"));
    // The built-in natural voice takes precedence over an installed one with its id, so this name
    // must not appear.
    st.voices.push_back(
        voice(R"({"id":"natural","name":"Not used","description":"","color":"#fff"})"));
    pj::Json mine = pj::Json::object();
    mine["voice_group"] = "mine";
    struct Case {
        const char* id;
        pj::Json props;
        const char* out;
    } table[] = {
        {"robot", pj::Json::object(),
         R"({"voice":"robot","voice_name":"Robot","voice_kind":"effect","voice_group":"Effects"})"},
        {"wren", pj::Json::object(),
         R"({"voice":"wren","voice_name":"Wren","voice_kind":"ai","voice_group":"Birds","voice_genre":"pop"})"},
        {"natural", pj::Json::object(),
         R"({"voice":"natural","voice_name":"Your voice","voice_kind":"natural","voice_group":"AI"})"},
        {"nobody", pj::Json::object(), R"({"voice":"nobody"})"},
        {"robot", mine,
         R"({"voice":"robot","voice_name":"Robot","voice_kind":"effect","voice_group":"mine"})"},
    };
    // The comparison is on the dumped text, so the order of the keys counts as well as their
    // values. An unknown id yields only the voice key.
    for (const auto& c : table)
        EXPECT_EQ(app::with_voice(st, c.id, c.props).dump(), c.out);
}

TEST(MicCheck, AStopOnlyMovesTheGeneration) {
    // The counter is global and other code may have moved it, so the test checks the step of one
    // and not an absolute value.
    uint64_t before = engine::miccheck::GENERATION.load();
    EXPECT_EQ(text(call("mic_check_stop")), "null");
    EXPECT_EQ(engine::miccheck::GENERATION.load(), before + 1);
}

} // namespace
