#include "engine/monitor.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace pj = platform::json;
using engine::Player;

std::vector<float> ramp(size_t n, float from = 0.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = from + float(i);
    return v;
}

TEST(Player, WaitsForThirtyMillisecondsThenPlaysInOrder) {
    auto [w, r] = dsp::make_ring(24000);
    Player p(std::move(r), 48000, 48000);
    EXPECT_EQ(p.min_fill(), 1440u);
    EXPECT_EQ(p.max_fill(), 7200u);
    w.push(ramp(1439, 1.0f));
    EXPECT_EQ(p.next(), 0.0f);
    EXPECT_FALSE(p.primed());
    w.push(1440.0f);
    // Step 1: each frame reads one sample and plays the one before it (0 at first).
    EXPECT_EQ(p.next(), 0.0f);
    EXPECT_TRUE(p.primed());
    for (int i = 1; i <= 1439; ++i)
        EXPECT_EQ(p.next(), float(i));
    // Empty: silence, and waiting for 30 ms again.
    EXPECT_EQ(p.next(), 0.0f);
    EXPECT_FALSE(p.primed());
    w.push(ramp(100));
    EXPECT_EQ(p.next(), 0.0f);
}

TEST(Player, ABacklogAboveHundredFiftyMillisecondsIsCutToTheNewestThirty) {
    auto [w, r] = dsp::make_ring(24000);
    Player p(std::move(r), 48000, 48000);
    w.push(ramp(8000));
    // 8000 > 7200: the oldest are dropped until 1440 remain, so 6560 is read first.
    EXPECT_EQ(p.next(), 0.0f);
    EXPECT_EQ(p.next(), 6560.0f);
}

TEST(Player, InterpolatesBetweenRatesAndKeepsTheTruncatedFillLevels) {
    auto [w, r] = dsp::make_ring(22050);
    Player p(std::move(r), 44100, 48000);
    EXPECT_EQ(p.min_fill(), 1320u);
    EXPECT_EQ(p.max_fill(), 6600u);
    w.push(ramp(2000));
    // step = 44100/48000 = 0.91875: the first frame reads nothing yet (pos < 1).
    // pos 0.91875: nothing read yet, between the two initial zeros.
    EXPECT_EQ(p.next(), 0.0f);
    // pos 1.8375: sample 0 read, 0.8375 of the way from 0 to 0.
    EXPECT_EQ(p.next(), 0.0f);
    // pos 2.75625: sample 1 read, 0.75625 of the way from 0 to 1.
    EXPECT_FLOAT_EQ(p.next(), 0.75625f);
    float c = 0.75625f;
    for (int i = 0; i < 100; ++i) {
        float d = p.next();
        EXPECT_GT(d, c);
        EXPECT_LT(d - c, 1.0f);
        c = d;
    }
}

TEST(Hear, ReadsTheObjectAndThePairForms) {
    EXPECT_EQ(engine::read_hear(pj::parse_or_throw(R"({"deviceId":"pulseaudio:x","volume":0.5})")),
              (engine::Hear{"pulseaudio:x", 0.5f}));
    EXPECT_EQ(engine::read_hear(pj::parse_or_throw(R"({"deviceId":null,"volume":2,"extra":1})")),
              (engine::Hear{std::nullopt, 2.0f}));
    EXPECT_EQ(engine::read_hear(pj::parse_or_throw(R"([null,1])")),
              (engine::Hear{std::nullopt, 1.0f}));
    struct Case {
        const char* json;
        const char* error;
    } bad[] = {
        {R"({"deviceId":"x"})", "missing field `volume`"},
        {R"({"deviceId":5,"volume":1})", "invalid type: integer `5`, expected a string"},
        {R"({"volume":"1"})", "invalid type: string \"1\", expected f32"},
    };
    for (const auto& c : bad) {
        try {
            engine::read_hear(pj::parse_or_throw(c.json));
            ADD_FAILURE() << c.json;
        } catch (const pj::DecodeError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.json;
        }
    }
}

TEST(Monitor, NeedsARunningVoice) {
    EXPECT_EQ(engine::Monitor::start(std::nullopt, 0, 1.0f).error(), "The voice isn't on");
}

} // namespace
