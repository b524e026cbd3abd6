// The worker running the voice folder's own converters: a shipped effect voice and the shipped
// AI voice, loaded as a session would load them and handed over through the pending slot.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "app/voice_commands.hpp"
#include "platform/json/json.hpp"
#include "tests/engine/worker_support.hpp"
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
    EXPECT_EQ(rig.sh().extra_latency_us.load(), 37500u);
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
