/*
 * Checks how the arguments of the start command are decoded from JSON, and how the shared
 * application state is registered and emptied. One table pairs JSON texts with either the full
 * expected struct or the exact error text, and further tests cover the echo switch and the
 * wrapping of errors on their way to the caller. The state tests cover taking a recording out
 * under the lock and the empty state right after registration.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <filesystem>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "engine/recorder.hpp"
#include "platform/json/json.hpp"

namespace {

using app::StartArgs;
namespace pj = platform::json;

// Gives the struct expected when only voiceId, quality and gain are present. Fields not set here
// keep the defaults of StartArgs, so the table checks the reader's defaults against those of the
// struct.
StartArgs base(std::optional<std::string> in = std::nullopt,
               std::optional<std::string> out = std::nullopt, std::string voice = "v",
               uint32_t quality = 1, float gain = 1.0f) {
    StartArgs a;
    a.input_id = std::move(in);
    a.output_id = std::move(out);
    a.voice_id = std::move(voice);
    a.quality = quality;
    a.gain = gain;
    return a;
}

// When `want` is empty the text must be refused and `error` holds the whole message; otherwise
// `error` stays null and isn't read.
struct Case {
    const char* name;
    const char* json;
    std::optional<StartArgs> want;
    const char* error = nullptr;
};

std::vector<Case> cases() {
    std::vector<Case> c;
    c.push_back({"minimal object takes every default", R"({"voiceId":"v","quality":1,"gain":1.0})",
                 base()});
    c.push_back({"null device ids are the defaults",
                 R"({"inputId":null,"outputId":null,"voiceId":"v","quality":1,"gain":1})", base()});
    c.push_back({"unknown keys are ignored",
                 R"({"voiceId":"v","quality":1,"gain":1.0,"volume":3,"extra":{"a":1}})", base()});
    {
        StartArgs a = base("mic", "spk", "ann", 2, 0.75f);
        a.to_apps = true;
        a.gate = {false, 0.25f, 40};
        a.echo_cancel = true;
        // The values stand in the order suppression, talkOver, amount, delayMs, highPass, which is
        // also the order the array form uses.
        a.echo_tuning = {0.9f, false, 0.5f, 12.0f, false};
        a.echo_engine = "webrtc";
        c.push_back({"every key given",
                     R"({"inputId":"mic","outputId":"spk","voiceId":"ann","quality":2,"gain":0.75,)"
                     R"("toApps":true,"gate":{"enabled":false,"sensitivity":0.25,"holdMs":40},)"
                     R"("echoCancel":true,"echoTuning":{"suppression":0.9,"talkOver":false,)"
                     R"("amount":0.5,"delayMs":12,"highPass":false},"echoEngine":"webrtc"})",
                     a});
    }
    // An array is read by position: inputId, outputId, voiceId, quality, gain, toApps, gate,
    // echoCancel, echoTuning, echoEngine. The first five are enough, and the rest take their
    // defaults.
    c.push_back(
        {"array of the first five", R"(["in","out","v",2,1.5])", base("in", "out", "v", 2, 1.5f)});
    c.push_back({"array with null devices", R"([null,null,"v",1,1])", base()});
    {
        StartArgs a = base("in", "out", "v", 3, 2.0f);
        a.to_apps = true;
        // The JSON gives only [true,0.8], so the hold time of 100 is the default. In the same way
        // [0.8] sets only the suppression, and the other four tuning values below are defaults.
        a.gate = {true, 0.8f, 100};
        a.echo_cancel = true;
        a.echo_tuning = {0.8f, true, 1.0f, 0.0f, true};
        a.echo_engine = "webrtc";
        c.push_back({"array of all ten, nested arrays",
                     R"(["in","out","v",3,2,true,[true,0.8],true,[0.8],"webrtc"])", a});
    }
    {
        // A one-element array changes just the enabled flag; the sensitivity of 0.5 and the hold
        // of 100 are the defaults.
        StartArgs a = base();
        a.gate = {false, 0.5f, 100};
        c.push_back({"gate array holding only false",
                     R"({"voiceId":"v","quality":1,"gain":1,"gate":[false]})", a});
    }
    c.push_back({"gain may be an integer", R"({"voiceId":"v","quality":1,"gain":1})", base()});

    // Errors, with the reader's exact text.
    c.push_back(
        {"missing gain", R"({"voiceId":"v","quality":1})", std::nullopt, "missing field `gain`"});
    c.push_back(
        {"missing voiceId", R"({"quality":1,"gain":1})", std::nullopt, "missing field `voiceId`"});
    c.push_back({"negative quality", R"({"voiceId":"v","quality":-1,"gain":1})", std::nullopt,
                 "invalid value: integer `-1`, expected u32"});
    // Quality must be written as an integer, so 1.0 is refused although its value is whole. Gain
    // is more lenient and accepts both 1 and 1.0.
    c.push_back({"fractional quality", R"({"voiceId":"v","quality":1.0,"gain":1})", std::nullopt,
                 "invalid type: floating point `1.0`, expected u32"});
    // 4294967296 is 2 to the power of 32, one more than the largest u32. It must be refused, since
    // cutting it to 32 bits would give 0.
    c.push_back({"quality beyond 32 bits", R"({"voiceId":"v","quality":4294967296,"gain":1})",
                 std::nullopt, "invalid value: integer `4294967296`, expected u32"});
    c.push_back({"gain as text", R"({"voiceId":"v","quality":1,"gain":"1"})", std::nullopt,
                 "invalid type: string \"1\", expected f32"});
    c.push_back({"voiceId as a number", R"({"voiceId":7,"quality":1,"gain":1})", std::nullopt,
                 "invalid type: integer `7`, expected a string"});
    // Null is accepted for the device ids and the echo engine, where it means no value. A boolean
    // has no such reading, so leaving toApps out and setting it to null are different things.
    c.push_back({"toApps null is not absent",
                 R"({"voiceId":"v","quality":1,"gain":1,"toApps":null})", std::nullopt,
                 "invalid type: null, expected a boolean"});
    c.push_back({"gate of the wrong type", R"({"voiceId":"v","quality":1,"gain":1,"gate":"x"})",
                 std::nullopt, "invalid type: string \"x\", expected struct GateSettings"});
    c.push_back({"gate holdMs negative",
                 R"({"voiceId":"v","quality":1,"gain":1,"gate":{"holdMs":-5}})", std::nullopt,
                 "invalid value: integer `-5`, expected u32"});
    // The gate has three fields, so the fourth element is one too many. The message gives the full
    // length of the array, not the number of extra elements.
    c.push_back({"gate array of four",
                 R"({"voiceId":"v","quality":1,"gain":1,"gate":[true,1,2,3]})", std::nullopt,
                 "invalid length 4, expected fewer elements in array"});
    c.push_back({"tuning array of six",
                 R"({"voiceId":"v","quality":1,"gain":1,"echoTuning":[1,true,1,0,true,1]})",
                 std::nullopt, "invalid length 6, expected fewer elements in array"});
    c.push_back({"tuning amount as text",
                 R"({"voiceId":"v","quality":1,"gain":1,"echoTuning":{"amount":"x"}})",
                 std::nullopt, "invalid type: string \"x\", expected f32"});
    c.push_back({"echoEngine as a number", R"({"voiceId":"v","quality":1,"gain":1,"echoEngine":1})",
                 std::nullopt, "invalid type: integer `1`, expected a string"});
    // Gain is the fifth element and has no default, so four elements are too few. The message
    // names all ten fields even though five would be enough.
    c.push_back({"array of four", R"(["in","out","v",2])", std::nullopt,
                 "invalid length 4, expected struct StartArgs with 10 elements"});
    c.push_back({"empty array", R"([])", std::nullopt,
                 "invalid length 0, expected struct StartArgs with 10 elements"});
    // The first ten elements are all acceptable: an empty nested array means all defaults, and
    // null means no echo engine. Only the eleventh causes the error.
    c.push_back({"array of eleven", R"(["in","out","v",2,1,false,[],false,[],null,1])",
                 std::nullopt, "invalid length 11, expected fewer elements in array"});
    c.push_back({"array with a missing voice", R"(["in","out",null,2,1])", std::nullopt,
                 "invalid type: null, expected a string"});
    c.push_back({"boolean", "true", std::nullopt,
                 "invalid type: boolean `true`, expected struct StartArgs"});
    c.push_back(
        {"text", R"("x")", std::nullopt, "invalid type: string \"x\", expected struct StartArgs"});
    c.push_back({"null", "null", std::nullopt, "invalid type: null, expected struct StartArgs"});
    c.push_back(
        {"number", "5", std::nullopt, "invalid type: integer `5`, expected struct StartArgs"});
    return c;
}

TEST(StartArgs, DecodesTheTable) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        pj::Json v = pj::parse_or_throw(c.json);
        if (c.want) {
            StartArgs got;
            ASSERT_NO_THROW(got = app::read_start_args(v));
            // Compares the whole struct, so a field that was wrongly filled in or left at another
            // default fails the case as well.
            EXPECT_EQ(got, *c.want);
        } else {
            try {
                app::read_start_args(v);
                // Reached only if the reader accepted a text it should refuse; without this line
                // such a case would pass unnoticed.
                ADD_FAILURE() << "decoded, expected: " << c.error;
            } catch (const pj::DecodeError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

// Echo cancelling needs both keys: echoCancel true and echoEngine spelled exactly "webrtc". A
// different case, a trailing space, null or a missing key turns it off without an error.
TEST(StartArgs, EchoRunsOnlyForExactlyWebrtc) {
    struct Echo {
        const char* args;
        bool on;
    } table[] = {
        {R"("echoCancel":true)", false},
        {R"("echoCancel":true,"echoEngine":null)", false},
        {R"("echoCancel":true,"echoEngine":"WebRTC")", false},
        {R"("echoCancel":true,"echoEngine":"webrtc ")", false},
        {R"("echoCancel":true,"echoEngine":"webrtc")", true},
        {R"("echoCancel":false,"echoEngine":"webrtc")", false},
        {R"("echoEngine":"webrtc")", false},
    };
    for (const auto& e : table) {
        SCOPED_TRACE(e.args);
        auto text = std::string(R"({"voiceId":"v","quality":1,"gain":1,)") + e.args + "}";
        EXPECT_EQ(app::read_start_args(pj::parse_or_throw(text)).echo_on(), e.on);
    }
}

TEST(StartArgs, ErrorsReachTheCallerAsTheInvalidArgumentText) {
    // Sends the text through the same argument lookup a command uses and returns either the
    // message or "decoded", so that one comparison covers both outcomes.
    auto decode = [](const char* args) -> std::string {
        app::Request req;
        req.name = "start";
        req.args = pj::parse_or_throw(args);
        try {
            app::Args(req).need("args", app::read_start_args);
            return "decoded";
        } catch (const app::ArgError& e) {
            return e.what();
        }
    };
    EXPECT_EQ(decode(R"({"args":{"voiceId":"v","quality":1}})"),
              "invalid args `args` for command `start`: missing field `gain`");
    EXPECT_EQ(decode(R"({"args":["in","out","v",2]})"),
              "invalid args `args` for command `start`: invalid length 4, expected struct "
              "StartArgs with 10 elements");
    // A key that is missing altogether has its own message, without the "invalid args" prefix that
    // is put before decoding errors.
    EXPECT_EQ(decode(R"({})"), "command start missing required key args");
    EXPECT_EQ(decode(R"({"args":{"voiceId":"v","quality":1,"gain":1}})"), "decoded");
    // A repeated key is refused by the reader before any field is looked at.
    auto dup = pj::parse(R"({"args":{"voiceId":"v","voiceId":"w","quality":1,"gain":1}})");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error(), "duplicate field `voiceId`");
}

TEST(AppState, TakingAValueOutLeavesTheSlotEmptyAndDropsItWhereTheTakerSays) {
    char tmpl[] = "/tmp/bc_take_XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    app::SharedState shared;
    auto rec = engine::Recording::start(dir, "take", 8000, "");
    ASSERT_TRUE(rec.has_value()) << rec.error();
    shared.lock()->recording = std::move(rec->first);
    {
        // Declared outside the locked block so that it is destroyed after the lock is released.
        // Finishing a recording writes to its file, and holding the lock meanwhile would make
        // other users of the state wait.
        std::optional<app::Recording> old;
        {
            auto st = shared.lock();
            old = app::take(st->recording);
            EXPECT_FALSE(st->recording.has_value());
        }
        // Taken out under the lock, finished after it was released.
        ASSERT_TRUE(old.has_value());
        EXPECT_TRUE(old->writer.has_value());
    }
    // The recording is finished by the destruction of `old` at the end of the block above. No
    // samples were pushed, so the file is readable and 0 seconds long.
    EXPECT_EQ(engine::recorder::wav_seconds(dir + "/take.wav"), 0.0);
    std::filesystem::remove_all(dir);
}

TEST(AppState, ManagedStatesAreRegisteredEmpty) {
    // Holds only while nothing in this process has registered the state, so a test that registers
    // it must not run before this one.
    EXPECT_EQ(app::app_handle().state, nullptr);
    app::register_managed_state();
    app::App a = app::app_handle();
    ASSERT_NE(a.state, nullptr);
    ASSERT_NE(a.pending, nullptr);
    ASSERT_NE(a.downloads, nullptr);
    auto st = a.state->lock();
    EXPECT_FALSE(st->engine || st->session || st->recording || st->hear || st->monitor);
    EXPECT_TRUE(st->voices.empty() && st->tweaks.empty());
    EXPECT_FALSE(a.pending->update.has_value());
    EXPECT_TRUE(a.downloads->running.empty());
}

} // namespace
