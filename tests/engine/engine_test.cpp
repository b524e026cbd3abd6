// The statistics record, the end-of-session figures, the setting readers and the live-setting
// commands.
#include <gtest/gtest.h>

#include <limits>

#include "app/commands.hpp"
#include "engine/commands.hpp"
#include "engine/engine.hpp"
#include "engine/settings.hpp"

namespace {

using namespace engine;
namespace json = platform::json;

// Each row fills the shared counters by hand, so no device or worker is needed, and checks both
// the figure in the returned record and the one that stats() stores back in latency_us.
TEST(Stats, LatencyIsTheSumInFloatAndSaturates) {
    struct Case {
        uint32_t chunk, in_block, out_queue, out_block, compute_us, extra_us;
        uint32_t rate;
        float resample_ms;
        float want_ms;
        uint32_t want_us;
    };
    // In the first row 208 samples at 16 per ms are 13 ms, each 256-sample block at 48 per ms is
    // 5.33 ms, the queue of 720 is 15 ms and resampling adds 1.625 ms. That makes 40.29; the
    // expected 41.29 holds 1 ms more, as do the other rows. Compute and extra time are in
    // microseconds, so the second row gains 3 + 37.5 ms.
    for (auto c :
         {Case{208, 256, 720, 256, 0, 0, 48000, 1.625f, 41.291668f, 41291},
          Case{160, 256, 576, 256, 3000, 37500, 48000, 1.625f, 75.79167f, 75791},
          Case{85, 256, 351, 256, 800, 0, 48000, 1.625f, 26.716669f, 26716},
          Case{208, 256, 720, 256, 0, 4294967295u, 48000, 1.625f, 4295008.5f, 4294967295u}}) {
        Shared sh{StartOptions{}};
        sh.chunk_samples = c.chunk;
        sh.in_block = c.in_block;
        sh.out_queue = c.out_queue;
        sh.out_block = c.out_block;
        sh.compute_p50_us = c.compute_us;
        sh.extra_latency_us = c.extra_us;
        StreamInfo info;
        info.in_rate = info.out_rate = c.rate;
        info.resample_ms = c.resample_ms;
        Stats s = stats(sh, info);
        EXPECT_FLOAT_EQ(s.latencyMs, c.want_ms);
        // Microseconds are cut, not rounded: 75.79167 ms gives 75791. In the last row the sum is
        // about 4295008500 us, more than uint32_t can hold, so the stored value must stop at
        // 4294967295 instead of wrapping.
        EXPECT_EQ(sh.latency_us.load(), c.want_us);
    }
}

// The whole text is compared, so key names, key order and number format are all pinned: renaming
// or moving a field fails here.
TEST(Stats, ExactJson) {
    Shared sh{StartOptions{}};
    sh.dropouts = 3;
    sh.trims = 5;
    sh.underruns = 7;
    // A gate frame counts as 32 ms, so 10 open frames become 320 ms and 2 near frames 64 ms.
    sh.gate_open_frames = 10;
    sh.gate_near_frames = 2;
    sh.aec_on = true;
    // The x10 values are tenths: 123 is written as 12.3 and -5 as -0.5.
    sh.aec_erl_x10 = 123;
    sh.aec_erle_x10 = -5;
    // A delay of 0 is a real value and must be written as 0, unlike the default record below,
    // where the delay is null.
    sh.aec_delay_ms = 0;
    SharedTestAccess::in_history(sh) = {0.5f, 0.25f};
    SharedTestAccess::out_history(sh) = {0.1f};
    sh.in_block = 256;
    sh.out_block = 256;
    sh.out_queue = 720;
    StreamInfo info;
    info.input_name = "Mic";
    info.output_name = "Speakers";
    info.in_rate = info.out_rate = 48000;
    info.resample_ms = 1.625f;
    EXPECT_EQ(json::dump(stats(sh, info).to_json()),
              R"({"running":true,"inputName":"Mic","outputName":"Speakers","latencyMs":41.291668,)"
              R"("computeMs":0.0,"chunkMs":13.0,"dropouts":3,"trims":5,"underruns":7,)"
              R"("inHistory":[0.5,0.25],)"
              R"("outHistory":[0.1],"gateOpenMs":320,"gateNearMs":64,"aecOn":true,)"
              R"("aecSystem":false,"aecErlDb":12.3,"aecErleDb":-0.5,"aecDelayMs":0})");
    // The final record; "none" figures are null.
    EXPECT_EQ(json::dump(Stats{}.to_json()),
              R"({"running":false,"inputName":"","outputName":"","latencyMs":0.0,)"
              R"("computeMs":0.0,"chunkMs":0.0,"dropouts":0,"trims":0,"underruns":0,)"
              R"("inHistory":[],"outHistory":[],)"
              R"("gateOpenMs":0,"gateNearMs":0,"aecOn":false,"aecSystem":false,)"
              R"("aecErlDb":null,"aecErleDb":null,"aecDelayMs":null})");
    // JSON cannot express not-a-number, so such a latency has to come out as null.
    Stats nan;
    nan.latencyMs = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(nan.to_json()["latencyMs"].is_null());
}

// With no chunks or gate frames counted, a plain division would give not-a-number, so the
// percentages must be 0. Optional figures stay empty until a value is set.
TEST(Summary, ZeroDenominatorsGiveZero) {
    Shared sh{StartOptions{}};
    Summary s = sh.summary();
    EXPECT_EQ(s.late_pct, 0.0f);
    EXPECT_EQ(s.rest_pct, 0.0f);
    EXPECT_EQ(s.gate_open_pct, 0.0f);
    EXPECT_EQ(s.gate_near_pct, 0.0f);
    EXPECT_FALSE(s.aec_erl_db);
    EXPECT_FALSE(s.aec_delay_ms);
    EXPECT_EQ(s.chunk_ms, 13.0f);
    // 2 late of 8 chunks and 1 open of 4 gate frames are both 25 percent; each share has its own
    // denominator.
    sh.chunks = 8;
    sh.late_chunks = 2;
    sh.gate_frames = 4;
    sh.gate_open_frames = 1;
    sh.aec_delay_ms = 40;
    s = sh.summary();
    EXPECT_EQ(s.late_pct, 25.0f);
    EXPECT_EQ(s.gate_open_pct, 25.0f);
    EXPECT_EQ(s.aec_delay_ms, 40);
}

TEST(Settings, GateSettingsReader) {
    struct Case {
        const char* json;
        // Empty when the reader must refuse the text; error then holds a part of the expected
        // message.
        std::optional<GateSettings> want;
        const char* error;
    };
    // Missing fields take the defaults true, 0.5 and 100. An array fills the fields by position,
    // so [false] sets enabled alone. An unknown key in an object is ignored, but a surplus array
    // element is an error.
    for (auto c : std::vector<Case>{
             {"{}", GateSettings{true, 0.5f, 100}, ""},
             {"[false]", GateSettings{false, 0.5f, 100}, ""},
             {R"({"enabled":false,"sensitivity":1,"holdMs":250,"x":1})",
              GateSettings{false, 1.0f, 250}, ""},
             {R"({"holdMs":-5})", std::nullopt, "invalid value: integer `-5`, expected u32"},
             {R"([true,0.5,100,1])", std::nullopt, "invalid length 4"},
             {R"("on")", std::nullopt, "struct GateSettings"},
         }) {
        auto v = json::parse(c.json);
        ASSERT_TRUE(v) << c.json;
        if (c.want) {
            EXPECT_EQ(read_gate_settings(*v), *c.want) << c.json;
        } else {
            try {
                read_gate_settings(*v);
                ADD_FAILURE() << c.json << " was accepted";
            } catch (const json::DecodeError& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        }
    }
    // A repeated key is refused by the parser itself, so the reader never has to choose between
    // two values.
    EXPECT_FALSE(json::parse(R"({"enabled":true,"enabled":false})"));
}

TEST(Settings, TuningReaderAndWriter) {
    EXPECT_EQ(aec::read_tuning(*json::parse("{}")), (aec::Tuning{0.6f, true, 1.0f, 0.0f, true}));
    // The array form is positional: a lone 0.8 replaces suppression and the other four fields keep
    // their defaults.
    EXPECT_EQ(aec::read_tuning(*json::parse("[0.8]")), (aec::Tuning{0.8f, true, 1.0f, 0.0f, true}));
    EXPECT_THROW(aec::read_tuning(*json::parse("[1,true,1,0,true,0]")), json::DecodeError);
    EXPECT_THROW(aec::read_tuning(*json::parse(R"({"amount":"x"})")), json::DecodeError);
    EXPECT_EQ(json::dump(aec::to_json(aec::Tuning{})),
              R"({"suppression":0.6,"talkOver":true,"amount":1.0,"delayMs":0.0,"highPass":true})");
}

// Runs a command's body directly and registers the commands first, so a test needs no setup of its
// own. The args must be valid JSON and the name a registered one, because both results are
// dereferenced unchecked.
app::Answer call(const std::string& name, const char* args) {
    engine::register_commands(app::commands());
    app::Request req;
    req.name = name;
    req.args = *json::parse(args);
    return app::lookup_command(name)->body(req);
}

TEST(Commands, LiveSettingsReachTheRunningEngineOnly) {
    auto shared = std::make_shared<Shared>(StartOptions{});
    bool running = false;
    // The lambda holds running by reference, so flipping that flag switches the engine on or off
    // for the commands without installing another function.
    set_engine_access([&](const std::function<void(Shared&)>& act) {
        if (running) act(*shared);
    });
    // No engine: nothing changes, the answer is null.
    EXPECT_TRUE(std::get<json::Json>(call("set_gain", R"({"gain":2})").value).is_null());
    EXPECT_EQ(shared->settings().gain, 1.0f);

    running = true;
    // Cleared first, so that the flag found set below comes from the commands that follow.
    SharedTestAccess::clear_settings_dirty(*shared);
    call("set_gain", R"({"gain":2.5})");
    call("set_echo_cancel", R"({"on":true})");
    call("set_gate", R"({"gate":{"enabled":false}})");
    call("set_echo_tuning", R"({"tuning":[0.3]})");
    const LiveSettings now = shared->settings();
    EXPECT_EQ(now.gain, 2.5f);
    EXPECT_TRUE(now.echo);
    EXPECT_FALSE(now.gate.enabled);
    EXPECT_EQ(now.tuning.suppression, 0.3f);
    // Published as one value for the worker's next pass.
    EXPECT_TRUE(SharedTestAccess::settings_dirty(*shared));
    EXPECT_EQ(shared->take_settings(), now);

    // A badly typed argument is refused before anything changes.
    EXPECT_THROW(call("set_gain", R"({"gain":"2"})"), app::ArgError);
    EXPECT_EQ(shared->settings().gain, 2.5f);
    // Takes the lambda out of use before the locals it refers to go out of scope.
    set_engine_access(nullptr);
}

} // namespace
