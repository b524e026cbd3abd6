// Sounds and spoken lines with a running voice session on the private PulseAudio server: a
// user's sound played with sound_toggle is heard in the output mixed with the voice and
// sound_stop_all silences it; sound_say speaks through a shipped effect voice.
#include <cmath>

#include <gtest/gtest.h>

#include "app/lib.hpp"
#include "library/installed.hpp"
#include "tests/app/session_fixture.hpp"

namespace {

namespace pj = platform::json;
using session_support::call;
using session_support::text;
using namespace session_fixture;

class SoundEnv : public Env {
public:
    void SetUp() override {
        Env::SetUp();
        app::register_all_commands();
        app::app_handle().state->lock()->voices = library::installed_voices();
    }
};
const auto* ENV = ::testing::AddGlobalTestEnvironment(new SoundEnv);

app::Answer raw(const std::string& name, std::map<std::string, std::string> headers,
                const app::Bytes& body) {
    app::Request r;
    r.name = name;
    r.headers = std::move(headers);
    r.body = body;
    auto done = std::make_shared<std::promise<app::Answer>>();
    auto answer = done->get_future();
    EXPECT_TRUE(app::invoke_handler(std::move(r), [done](app::Answer a) { done->set_value(a); }));
    return answer.get();
}

// Two seconds of a 1 kHz tone at 0.3, as 48 kHz float samples in the clip body's bytes.
app::Bytes tone_clip() {
    std::vector<float> s(96000);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = 0.3f * float(std::sin(2 * M_PI * 1000.0 * double(i) / 48000.0));
    app::Bytes b(s.size() * 4);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}

TEST_F(Voice, AUserSoundPlaysIntoTheRunningVoice) {
    support::Capture spk("spk.monitor");
    ASSERT_EQ(spk.error(), "");
    ASSERT_EQ(text(call("start", start_args("natural"))), "null");
    ASSERT_TRUE(heard(spk, [](float p) { return p > 0.3f; })) << "the voice plays";
    // The voice alone, then the voice with the sound on top of it.
    ASSERT_EQ(text(call("set_gain", R"({"gain":0.2})")), "null");
    ASSERT_TRUE(heard(spk, [](float p) { return p > 0.05f && p < 0.15f; }));

    ASSERT_TRUE(raw("sound_load", {{"sound-id", "beep"}}, tone_clip()).ok);
    ASSERT_EQ(text(call("sound_volume", R"({"volume":1})")), "null");
    ASSERT_EQ(text(call("sound_toggle", R"({"id":"beep"})")), "true");
    EXPECT_TRUE(heard(spk, [](float p) { return p > 0.3f; })) << "the sound is mixed in";
    ASSERT_EQ(text(call("sound_stop_all")), "null");
    EXPECT_TRUE(heard(spk, [](float p) { return p > 0.05f && p < 0.15f; }))
        << "only the voice is left";
    ASSERT_EQ(text(call("stop")), "null");
}

TEST_F(Voice, ALineSaidThroughAnEffectVoice) {
    if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0) GTEST_SKIP() << "no espeak-ng";
    setenv("XDG_CACHE_HOME", (W->root / "cache").c_str(), 1);
    auto wav = call("sound_say", R"({"voiceId":"megaphone","text":"Testing one two three"})");
    ASSERT_TRUE(wav.ok) << text(wav);
    const auto& b = std::get<app::Bytes>(wav.value);
    ASSERT_GT(b.size(), 44u + 48000u);
    uint32_t rate = uint32_t(b[24]) | uint32_t(b[25]) << 8 | uint32_t(b[26]) << 16;
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(text(call("sound_say", R"({"voiceId":"nobody","text":"hi"})")),
              "error: \"Voice nobody isn't installed\"");
    EXPECT_EQ(text(call("sound_say", R"({"voiceId":"megaphone","text":"  "})")),
              "error: \"Type what the voice should say.\"");
}

} // namespace
