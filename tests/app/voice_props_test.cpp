/*
 * Checks the JSON properties that with_voice, session_perf_props and voice_used_props build from
 * an AppState and a Library. The fixture writes the library's lists to a temporary folder, builds
 * the Library over it and fills the state's voices, so a voice id can be known to one of the two,
 * to both or to neither. One test compares the dumped text for a table of ids; the other adds a
 * session and an engine summary and checks durations, rounding and the two voice flags. Dumps are
 * compared as strings, so key order and left-out keys count too.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "app/voice_props.hpp"
#include "library/library.hpp"
#include "tests/support/files.hpp"
#include "voice/load.hpp"

namespace fs = std::filesystem;
using app::AppState;
using platform::json::Json;

namespace {

// The text in more is pasted in before the closing brace as it stands, so it must begin with a
// comma. Nothing is escaped in id or name.
std::string rec(const std::string& id, const std::string& name, const std::string& more = "") {
    return R"({"id":")" + id + R"(","name":")" + name +
           R"(","description":"d","color":"#123456","files":[])" + more + "}";
}

std::pair<app::VoiceFile, fs::path> installed(const fs::path& json) {
    auto v = app::VoiceFile::deserialize(support::read_file(json));
    EXPECT_TRUE(v) << json;
    return {*v, json.parent_path()};
}

// The voice is paired with the folder "/v", which the tests never create.
std::pair<app::VoiceFile, fs::path> described(const std::string& json) {
    auto v = app::VoiceFile::deserialize(json);
    EXPECT_TRUE(v) << json;
    return {*v, "/v"};
}

// A library whose catalogue, own and community voices come from its files, and installed
// voices among them: the shipped effect and AI voices, a downloaded catalogue voice.
struct Props : ::testing::Test {
    // Declared before lib, so it is destroyed after it and outlives the Library that works inside
    // it.
    support::TempDir dir;
    std::unique_ptr<library::Library> lib;
    AppState st;
    void SetUp() override {
        fs::path voices = dir.path / "data" / "voices";
        // Two entries clash with installed voices on purpose. "robot" differs in name and
        // category, "dl" in name and genre, so the expected text shows which side each property
        // was taken from.
        support::write_file(
            voices / "catalog.json",
            R"({"version":3,"voices":[)" +
                rec("cat1", "Catalogue One", R"(,"category":"Stars","genre":"dance")") + "," +
                rec("dl", "Downloaded", R"(,"genre":"rock")") + "," +
                rec("robot", "Robot in the catalogue", R"(,"effects":[],"category":"X")") + "," +
                rec("twice", "Catalogue first") + "]}");
        support::write_file(voices / "mine.json",
                            "[" + rec("mine-shared", "Mine", R"(,"shared":true)") + "," +
                                rec("mine-text", "Mine text", R"(,"shared":"true")") + "," +
                                rec("mine-private", "Mine private", R"(,"shared":false)") + "," +
                                rec("twice", "Mine second") + "]");
        support::write_file(
            voices / "community.json",
            "[" + rec("my-comm", "Community", R"(,"community":true,"genre":"folk")") + "]");
        // The lists are on disk before this point. The nullopt takes the place of a service URL,
        // so the library has just these files to go by.
        lib = std::make_unique<library::Library>(dir.path / "data", dir.path / "cache",
                                                 std::nullopt, "install");
        // These are the real shipped descriptions, so a change to the name or group of robot or
        // wren changes the expected text below.
        fs::path shipped = fs::path(BC_SOURCE_DIR) / "resources" / "voices";
        st.voices.push_back(installed(shipped / "robot" / "voice.json"));
        st.voices.push_back(installed(shipped / "wren" / "voice.json"));
        st.voices.push_back(described(
            R"({"id":"dl","name":"Downloaded here","description":"","color":"#fff","genre":"pop"})"));
        // An empty effects list still makes an effect voice: this one comes out as "effect", while
        // "dl", which has no such key, comes out as "ai".
        st.voices.push_back(described(
            R"({"id":"plain-fx","name":"Plain","description":"","color":"#fff","effects":[]})"));
    }
    std::string describe(const std::string& id, Json props = Json::object()) {
        return app::with_voice(st, lib.get(), id, std::move(props)).dump();
    }
};

// The group is the voice's category if it has one, as "Stars" for cat1, and otherwise "Effects" or
// "AI" by kind. Properties with no value are left out rather than written as null, down to
// "nobody", which keeps just its id.
TEST_F(Props, EveryKindOfVoice) {
    ASSERT_EQ(lib->source("mine-shared"), "mine") << "the fixture's lists were read";
    struct Case {
        const char* id;
        const char* want;
    } cases[] = {
        // Installed effect voice: the installed description wins over the catalogue's name,
        // kind and group; the catalogue names its source.
        {"robot", R"({"voice":"robot","voice_name":"Robot","voice_kind":"effect",)"
                  R"("voice_group":"Robots","voice_source":"catalog"})"},
        {"plain-fx", R"({"voice":"plain-fx","voice_name":"Plain","voice_kind":"effect",)"
                     R"("voice_group":"Effects"})"},
        // The shipped AI voice, unknown to the library.
        {"wren", R"({"voice":"wren","voice_name":"Wren","voice_kind":"ai","voice_group":"AI"})"},
        // A catalogue voice not installed; a downloaded one whose genre is the catalogue's.
        {"cat1", R"({"voice":"cat1","voice_name":"Catalogue One","voice_kind":"ai",)"
                 R"("voice_group":"Stars","voice_genre":"dance","voice_source":"catalog"})"},
        {"dl",
         R"({"voice":"dl","voice_name":"Downloaded here","voice_kind":"ai","voice_group":"AI",)"
         R"("voice_genre":"rock","voice_source":"catalog"})"},
        // Own voices: only a boolean "shared" counts.
        {"mine-shared", R"({"voice":"mine-shared","voice_name":"Mine","voice_kind":"ai",)"
                        R"("voice_group":"AI","voice_source":"mine","voice_shared":true})"},
        {"mine-private", R"({"voice":"mine-private","voice_name":"Mine private","voice_kind":"ai",)"
                         R"("voice_group":"AI","voice_source":"mine","voice_shared":false})"},
        {"mine-text", R"({"voice":"mine-text","voice_name":"Mine text","voice_kind":"ai",)"
                      R"("voice_group":"AI","voice_source":"mine"})"},
        {"my-comm", R"({"voice":"my-comm","voice_name":"Community","voice_kind":"ai",)"
                    R"("voice_group":"AI","voice_genre":"folk","voice_source":"community",)"
                    R"("voice_shared":true})"},
        // The catalogue is searched before the own voices.
        {"twice", R"({"voice":"twice","voice_name":"Catalogue first","voice_kind":"ai",)"
                  R"("voice_group":"AI","voice_source":"catalog"})"},
        {"natural", R"({"voice":"natural","voice_name":"Your voice","voice_kind":"natural",)"
                    R"("voice_group":"AI"})"},
        {"nobody", R"({"voice":"nobody"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(c.id), c.want) << c.id;

    // The caller's keys win; properties that are no object are dropped.
    EXPECT_EQ(describe("my-comm", Json{{"voice_group", "Mine"}, {"voice_shared", false}, {"x", 1}}),
              R"({"voice":"my-comm","voice_name":"Community","voice_kind":"ai",)"
              R"("voice_group":"Mine","voice_genre":"folk","voice_source":"community",)"
              R"("voice_shared":false,"x":1})");
    EXPECT_EQ(describe("nobody", Json::array({1})), R"({"voice":"nobody"})");
    // Without a library only the installed voices describe.
    EXPECT_EQ(app::with_voice(st, nullptr, "cat1", Json::object()).dump(), R"({"voice":"cat1"})");
}

TEST_F(Props, SessionFiguresAndTheirRounding) {
    // Both builders return nothing while the state has no session, so these checks have to come
    // before st.session is set.
    EXPECT_FALSE(app::session_perf_props(st, engine::Summary{}, lib.get()));
    EXPECT_FALSE(app::voice_used_props(st, lib.get()));

    auto now = std::chrono::steady_clock::now();
    app::Session s;
    s.voice_id = "my-comm";
    // Seconds are cut, not rounded: 65,900 ms gives a duration_s of 65, and the 25,900 ms since
    // voice_since give 25.
    s.started = now - std::chrono::milliseconds(65900);
    s.voice_since = now - std::chrono::milliseconds(25900);
    s.quality = 3;
    // The session's props win over its own fields. The 9 replaces the quality of 3 and keeps that
    // key's place, while on_battery is new and lands at the end.
    s.props = Json{{"on_battery", false}, {"quality", 9}};
    st.session = s;

    engine::Summary sum;
    sum.priority = "none";
    // Halves round away from zero: 12.5 becomes 13.0 here, and the -2.5 of aec_erl_db becomes
    // -3.0.
    sum.latency_ms = 12.5f;
    sum.dropouts = 4;
    // The compute times are reported as a share of chunk_ms: 2.5 of 20 ms is 12.5 percent, shown
    // as 13.0, and 3.1 of 20 ms is about 15.5 percent, shown as 16.0.
    sum.compute_p50_ms = 2.5f;
    sum.compute_p95_ms = 3.1f;
    sum.chunk_ms = 20.0f;
    // This figure and gate_near_pct keep one decimal. The rounding is done in float, so 12.34
    // prints as 12.300000190734863 once widened to double.
    sum.late_pct = 12.34f;
    sum.rest_pct = 49.5f;
    sum.gate_open_pct = 0.4f;
    sum.gate_near_pct = 33.35f;
    sum.echo_used = true;
    sum.aec_erl_db = -2.5f;
    // JSON has no NaN, so the key stays and its value is written as null.
    sum.aec_erle_db = NAN;
    sum.aec_delay_ms = 42;

    struct Flags {
        bool threaded, fast;
        const char* threads;
        const char* runtime;
    };
    // neural_threads follows THREADED alone and neural_runtime follows FAST alone; the third row,
    // with the two set differently, tells them apart.
    for (Flags f : {Flags{false, false, "inline", "ort"}, Flags{true, true, "threaded", "fast"},
                    Flags{true, false, "threaded", "ort"}}) {
        voice::THREADED.store(f.threaded);
        voice::FAST.store(f.fast);
        auto p = app::session_perf_props(st, sum, lib.get());
        ASSERT_TRUE(p);
        EXPECT_EQ(
            p->dump(),
            std::string(R"({"voice":"my-comm","voice_name":"Community","voice_kind":"ai",)"
                        R"("voice_group":"AI","voice_genre":"folk","voice_source":"community",)"
                        R"("voice_shared":true,"quality":9,"duration_s":65,"latency_ms":13.0,)"
                        R"("dropouts":4,"cpu_pct":13.0,"cpu_p95_pct":16.0,)"
                        R"("late_pct":12.300000190734863,"priority":"none","neural_threads":")") +
                f.threads + R"(","neural_runtime":")" + f.runtime +
                R"(","rest_pct":50.0,"gate_open_pct":0.0,"gate_near_pct":33.400001525878906,)"
                R"("echo_cancel":true,"aec_erl_db":-3.0,"aec_erle_db":null,"aec_delay_ms":42,)"
                R"("on_battery":false})");
    }
    // The flags are global and outlast the test, and the last row left THREADED on.
    voice::THREADED.store(false);
    voice::FAST.store(false);

    // A chunk length of 0 divides nothing.
    sum.chunk_ms = 0;
    // A plain floating-point division of 2.5 by 0 would give infinity; the shares have to be 0.0
    // instead.
    auto zero = app::session_perf_props(st, sum, lib.get());
    EXPECT_EQ((*zero)["cpu_pct"], 0.0);
    EXPECT_EQ((*zero)["cpu_p95_pct"], 0.0);

    // This counts from voice_since, not from the start of the session, hence 25 and not 65.
    auto used = app::voice_used_props(st, lib.get());
    ASSERT_TRUE(used);
    EXPECT_EQ((*used)["seconds"], 25);
    EXPECT_EQ((*used)["voice_source"], "community");
}

} // namespace
