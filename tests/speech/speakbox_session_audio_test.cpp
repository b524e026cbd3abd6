// Speak box lines on the private PulseAudio server. A recording only hears what plays once it
// has started delivering, so each test waits for that before it speaks. The voice plays on "spk";
// the default output device, where lines are played locally, is "phones". A line goes into the
// running voice through the soundboard (so other programs hear it), onto the default output, or
// both; with no voice running it always plays locally; two lines sent at once never sound together.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "app/lib.hpp"
#include "library/installed.hpp"
#include "speech/board.hpp"
#include "speech/speakbox.hpp"
#include "tests/app/session_fixture.hpp"

namespace {

using session_support::call;
using session_support::text;
using namespace session_fixture;

class BoxEnv : public Env {
public:
    void SetUp() override {
        Env::SetUp();
        app::register_all_commands();
        app::app_handle().state->lock()->voices = library::installed_voices();
        W->pulse->pactl({"set-default-sink", "phones"});
        ::setenv("XDG_CACHE_HOME", (W->root / "cache").c_str(), 1);
    }
};
const auto* ENV = ::testing::AddGlobalTestEnvironment(new BoxEnv);

std::string line(bool to_apps, bool monitor, float volume,
                 const char* words = "Testing one two three") {
    return std::string(R"({"voiceId":"megaphone","text":")") + words + R"(","toApps":)" +
           (to_apps ? "true" : "false") + R"(,"monitor":)" + (monitor ? "true" : "false") +
           R"(,"volume":)" + std::to_string(volume) + "}";
}

class Box : public Voice {
protected:
    void TearDown() override {
        speech::speakbox::stop_local();
        Voice::TearDown();
    }
    void SetUp() override {
        if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no espeak-ng";
        Voice::SetUp();
        speech::BOARD().stop_all();
        ASSERT_EQ(text(call("sound_volume", R"({"volume":1})")), "null");
    }
    // The voice runs quietly, so a line on top of it stands out.
    void start_quiet_voice(support::Capture& spk) {
        ASSERT_EQ(text(call("start", start_args("natural"))), "null");
        ASSERT_EQ(text(call("set_gain", R"({"gain":0.2})")), "null");
        ASSERT_TRUE(heard(spk, [](float p) { return p > 0.05f && p < 0.15f; }));
    }
    static float peak_since(support::Capture& c, size_t from) {
        auto s = c.samples();
        return peak_of(s, from, s.size());
    }
};

TEST_F(Box, WithNoVoiceRunningTheLinePlaysOnTheDefaultOutput) {
    support::Capture phones("phones.monitor"), spk("spk.monitor");
    ASSERT_EQ(phones.error(), "");
    ASSERT_TRUE(phones.wait_for(phones.rate() / 2)) << "the recording runs";
    for (bool to_apps : {true, false}) {
        SCOPED_TRACE(to_apps);
        auto said = call("speak_box_say", line(to_apps, false, 0.5f));
        ASSERT_TRUE(said.ok) << text(said);
        const auto& j = std::get<pj::Json>(said.value);
        EXPECT_EQ(j["via_engine"], false);
        EXPECT_EQ(j["running"], false);
        EXPECT_GT(j["seconds"].get<float>(), 0.5f);
        EXPECT_EQ(pj::dump(j).rfind(R"({"via_engine":false,"running":false,"seconds":)", 0), 0u);
        EXPECT_TRUE(heard(phones, [](float p) { return p > 0.1f; }))
            << "heard on the default output";
        // At volume 0.5 the line (peak 0.89) stays below 0.5.
        EXPECT_TRUE(heard(phones, [](float p) { return p < 0.001f; })) << "and it ends";
        EXPECT_LT(peak_since(phones, 0), 0.5f);
    }
    EXPECT_LT(peak_since(spk, 0), 0.001f) << "nothing reaches the voice output";
}

TEST_F(Box, WithAVoiceRunningTheLineGoesWhereTheUserAsked) {
    support::Capture phones("phones.monitor"), spk("spk.monitor");
    ASSERT_EQ(spk.error(), "");
    ASSERT_TRUE(phones.wait_for(phones.rate() / 2)) << "the recording runs";
    start_quiet_voice(spk);
    struct Case {
        bool to_apps, monitor, local;
    } cases[] = {{true, false, false}, {false, true, false}, {true, true, true}};
    for (auto c : cases) {
        SCOPED_TRACE(std::to_string(c.to_apps) + " " + std::to_string(c.monitor));
        size_t from = phones.samples().size();
        auto said = call("speak_box_say", line(c.to_apps, c.monitor, 1.0f));
        ASSERT_TRUE(said.ok) << text(said);
        const auto& j = std::get<pj::Json>(said.value);
        EXPECT_EQ(j["via_engine"], true);
        EXPECT_EQ(j["running"], true);
        EXPECT_TRUE(heard(spk, [](float p) { return p > 0.3f; }))
            << "the line is in the voice output";
        EXPECT_TRUE(heard(spk, [](float p) { return p > 0.05f && p < 0.15f; }))
            << "and then only the voice";
        if (c.local)
            EXPECT_GT(peak_since(phones, from), 0.3f) << "the user hears it too";
        else
            EXPECT_LT(peak_since(phones, from), 0.001f) << "nothing plays locally";
    }
}

TEST_F(Box, TwoLinesSentAtOnceAreNeverMixed) {
    support::Capture phones("phones.monitor");
    ASSERT_EQ(phones.error(), "");
    ASSERT_TRUE(phones.wait_for(phones.rate() / 2)) << "the recording runs";
    auto send = [](const char* words) {
        return std::async(std::launch::async, [words] {
            return call("speak_box_say", line(false, false, 0.5f, words));
        });
    };
    auto a = send("The first line is a long one with many words in it to say");
    auto b = send("The second line is a long one too with many words in it");
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra.ok) << text(ra);
    ASSERT_TRUE(rb.ok) << text(rb);
    ASSERT_TRUE(heard(phones, [](float p) { return p > 0.1f; }));
    ASSERT_TRUE(heard(phones, [](float p) { return p < 0.001f; }));
    // Each line peaks at 0.89 x 0.5; two at once would add up above that.
    EXPECT_LT(peak_since(phones, 0), 0.47f);
}

// An AI voice reads with the built-in reader: with no speech program on the PATH at all, the
// line is still made and heard.
TEST_F(Box, AnAIVoiceSpeaksThroughTheBuiltInReader) {
    support::Capture phones("phones.monitor");
    ASSERT_EQ(phones.error(), "");
    ASSERT_TRUE(phones.wait_for(phones.rate() / 2)) << "the recording runs";
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const auto empty = W->root / "no-programs";
    std::filesystem::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);
    auto said = call("speak_box_say", R"({"voiceId":"wren","text":"Testing one two three",)"
                                      R"("toApps":false,"monitor":false,"volume":1})");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(said.ok) << text(said);
    const auto& j = std::get<pj::Json>(said.value);
    EXPECT_EQ(j["running"], false);
    EXPECT_GT(j["seconds"].get<float>(), 0.5f);
    EXPECT_TRUE(heard(phones, [](float p) { return p > 0.1f; })) << "heard on the default output";
    EXPECT_TRUE(heard(phones, [](float p) { return p < 0.001f; })) << "and it ends";
}

TEST_F(Box, AFailedLineStopsNothingAndTheNextOneRuns) {
    EXPECT_EQ(text(call("speak_box_say", line(true, true, 1.0f, ""))),
              "error: \"Type what the voice should say.\"");
    auto missing =
        call("speak_box_say",
             R"({"voiceId":"nobody","text":"hi","toApps":true,"monitor":false,"volume":1})");
    EXPECT_EQ(text(missing), "error: \"Voice nobody isn't installed\"");
    EXPECT_FALSE(call("speak_box_say", R"({"voiceId":"megaphone","text":"hi"})").ok);
    auto ok = call("speak_box_say", line(true, false, 0.0f, "hi"));
    EXPECT_TRUE(ok.ok) << text(ok);
}

} // namespace
