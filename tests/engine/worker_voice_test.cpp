// The worker running the voice folder's own converters: a shipped effect voice and the shipped
// AI voice, loaded as a session would load them and handed over through the pending slot.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "app/voice_commands.hpp"
#include "platform/json/json.hpp"
#include "tests/engine/worker_support.hpp"
#include "tests/voice/measure.hpp"
#include "voice/engine_converter.hpp"
#include "voice/load.hpp"

namespace {

using namespace worker_test;

voice::Loaded load(const std::string& id) {
    auto folder = std::filesystem::path(BC_RESOURCE_DIR) / "voices" / id;
    auto text = platform::json::read_file((folder / "voice.json").string());
    EXPECT_TRUE(text);
    auto vf = voice::VoiceFile::deserialize(*text);
    EXPECT_TRUE(vf) << vf.error();
    auto loaded = voice::load_voice(*vf, folder, 1, {}, false);
    EXPECT_TRUE(loaded) << loaded.error();
    return std::move(*loaded);
}

std::vector<float> tone(size_t n, uint32_t rate, float hz, float level) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = level * std::sin(2.0f * 3.14159265f * hz * float(i) / float(rate));
    return x;
}

TEST(WorkerVoice, ShippedEffectVoiceRunsAsTheConverter) {
    auto loaded = load("robot");
    ASSERT_TRUE(loaded.converter);
    ASSERT_TRUE(loaded.converter->is_effects());
    const size_t latency =
        std::get<voice::Converter::Effects>(loaded.converter->kind).chain.latency();
    Rig rig({.in_rate = 48000, .out_rate = 48000});
    rig.sh().set_model(voice::wrap(std::move(loaded.converter)));
    rig.sh().set_post(std::move(loaded.post));
    rig.say(tone(256 * 40, 48000, 200.0f, 0.3f));
    rig.run();
    EXPECT_EQ(rig.sh().chunk_samples.load(), 85u);
    auto y = rig.heard();
    ASSERT_EQ(y.size(), 256u * 40) << "an effect chain keeps the length at 48 kHz";
    float peak = 0;
    for (float v : y) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_LE(std::fabs(v), 1.0f);
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_GT(peak, 0.01f);
    EXPECT_EQ(rig.sh().extra_latency_us.load(),
              dsp::saturate_u32(float(latency) * 1000.0f / 48000.0f * 1000.0f));
}

TEST(WorkerVoice, ShippedAiVoiceConvertsRestsAndReportsItsLatency) {
    auto loaded = load("wren");
    ASSERT_TRUE(loaded.converter);
    ASSERT_TRUE(loaded.converter->is_neural());
    Rig rig({.out_rate = 24000, .gate = true});
    rig.sh().set_model(voice::wrap(std::move(loaded.converter)));
    rig.script->p = 0.9f;
    rig.say(tone(160 * 50, 16000, 150.0f, 0.3f));
    rig.run();
    EXPECT_EQ(rig.sh().chunk_samples.load(), 160u);
    EXPECT_EQ(rig.sh().chunks.load(), 50u);
    EXPECT_EQ(rig.sh().extra_latency_us.load(), 27500u)
        << "the wait of the envelope for the pitch of the same instant, centre to centre";
    auto y = rig.heard();
    ASSERT_EQ(y.size(), 240u * 50);
    float peak = 0;
    for (float v : y)
        peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.01f) << "the voice is heard while the gate is open";

    // Closed and silent: after 50 quiet chunks the voice rests, one hop of silence per chunk.
    rig.script->p = 0.0f;
    rig.say(std::vector<float>(160 * 70, 0.0f));
    rig.run();
    EXPECT_GT(rig.sh().rest_chunks.load(), 0u);
    EXPECT_EQ(rig.heard().size(), 240u * 70);
}

// The latency the engine reports for the AI voice is the delay a listener hears: a vowel
// that starts after silence reaches half its level that much later (to within half of the
// measure's 10 ms frames), a hop more with the decoder thread.
TEST(WorkerVoice, ShippedAiVoiceIsHeardAsLateAsItReports) {
    std::vector<float> x(160 * 30, 0.0f);
    for (size_t i = 0; i < 160 * 40; ++i) {
        float v = 0;
        for (int h = 1; h * 150 < 4000; ++h)
            v += 0.3f / float(h) * std::sin(2.0f * 3.14159265f * 150.0f * h * float(i) / 16000);
        x.push_back(v);
    }
    x.resize(x.size() + 160 * 30, 0.0f);
    struct Case {
        const char* threads;
        uint32_t want_us;
    } cases[] = {{"1", 27500}, {"2", 37500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.threads) + " threads");
        setenv("BRINDLECAST_THREADS", c.threads, 1);
        auto folder = std::filesystem::path(BC_RESOURCE_DIR) / "voices/wren";
        auto vf = voice::VoiceFile::deserialize(
            *platform::json::read_file((folder / "voice.json").string()));
        auto loaded = voice::load_voice(*vf, folder, 1, {}, true);
        unsetenv("BRINDLECAST_THREADS");
        ASSERT_TRUE(loaded) << loaded.error();
        Rig rig({.out_rate = 24000});
        rig.sh().set_model(voice::wrap(std::move(loaded->converter)));
        rig.say(x);
        rig.run();
        const double reported_ms = rig.sh().extra_latency_us.load() / 1000.0;
        EXPECT_EQ(rig.sh().extra_latency_us.load(), c.want_us);

        // The first 10 ms frame at least half as loud as the loudest (-6 dB), in and out.
        auto onset_ms = [](const std::vector<float>& s, double rate) {
            auto db = measure::envelope_db(s, rate);
            double top = *std::max_element(db.begin(), db.end());
            return 10.0 * double(std::find_if(db.begin(), db.end(),
                                              [&](double d) { return d > top - 6; }) -
                                 db.begin());
        };
        auto y = rig.heard();
        ASSERT_EQ(y.size(), x.size() * 3 / 2);
        double heard_ms = onset_ms(y, 24000) - onset_ms(x, 16000);
        EXPECT_NEAR(heard_ms, reported_ms, 5.0);
    }
}

TEST(WorkerVoice, VoiceCommandChangesReachThePendingSlots) {
    Rig rig({.in_rate = 48000, .out_rate = 48000});
    auto loaded = load("robot");
    app::Change change;
    change.model = std::move(loaded.converter);
    change.post = std::move(loaded.post);
    app::hand_over(rig.sh(), std::move(change));
    rig.p->pass();
    ASSERT_NE(rig.p->converter(), nullptr);
    EXPECT_EQ(rig.p->converter()->kind(), engine::Converter::Kind::effects);

    // Only the chain changes; the converter stays.
    app::Change post_only;
    post_only.post = fx::FxChain::create({});
    app::hand_over(rig.sh(), std::move(post_only));
    rig.p->pass();
    EXPECT_NE(rig.p->converter(), nullptr);
    ASSERT_NE(rig.p->post(), nullptr);

    // A present none removes.
    app::Change off;
    off.model = std::optional<voice::Converter>();
    app::hand_over(rig.sh(), std::move(off));
    rig.p->pass();
    EXPECT_EQ(rig.p->converter(), nullptr);
    EXPECT_NE(rig.p->post(), nullptr);
}

} // namespace
