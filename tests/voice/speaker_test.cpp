// The user's pitch statistics: the file form, loading and saving.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "voice/speaker.hpp"

using namespace voice;
namespace fs = std::filesystem;

namespace {

TEST(Speaker, FileForm) {
    struct Case {
        Speaker s;
        const char* text;
    } cases[] = {
        {Speaker{7.5, 12}, R"({"log2":7.5,"voiced":12})"},
        {Speaker{std::nullopt, 0}, R"({"log2":null,"voiced":0})"},
        {Speaker{6.75, 3000}, R"({"log2":6.75,"voiced":3000})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(speaker_json(c.s), c.text);
        auto back = parse_speaker(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.s);
    }
    // Unreadable: wrong kinds, a missing count, a negative count, and a mean no voice has
    // (4096 Hz, 4 Hz).
    for (const char* bad :
         {"", "[]", R"({"log2":"x","voiced":1})", R"({"log2":7})", "{\"voiced\":1.5}",
          R"({"log2":7.5,"voiced":-3})", R"({"log2":null,"voiced":-1})",
          R"({"log2":12,"voiced":5})", R"({"log2":2,"voiced":5})"})
        EXPECT_FALSE(parse_speaker(bad)) << bad;
}

// Semitones between the learnt mean and a pitch.
double semitones_off(const Speaker& s, double hz) { return 12 * std::abs(*s.log2 - std::log2(hz)); }

TEST(Speaker, LearningHoldsAgainstTrackingErrors) {
    // A voice around 210 Hz with +-2 semitones of intonation, fed in different orders with
    // frames tracked an octave low.
    auto voice_at = [](int i) { return 210.0 * std::exp2(2.0 / 12 * std::sin(i * 0.07)); };
    struct Case {
        const char* what;
        int frames;
        std::function<double(int)> pitch;
        double within; // semitones
    } cases[] = {
        {"a steady voice", 300, [](int) { return 210.0; }, 1e-9},
        {"intonation averages out", 3000, voice_at, 0.3},
        {"a wrong first frame is forgotten", 600,
         [&](int i) { return i == 0 ? 105.0 : voice_at(i); }, 0.3},
        {"every fifth frame an octave low", 3000,
         [&](int i) { return i % 5 == 0 ? voice_at(i) / 2 : voice_at(i); }, 1.0},
        {"a burst of octave errors late on", 3000,
         [&](int i) { return i >= 2000 && i < 2150 ? voice_at(i) / 2 : voice_at(i); }, 0.3},
    };
    for (const auto& c : cases) {
        Speaker s;
        for (int i = 0; i < c.frames; ++i)
            s.learn(c.pitch(i));
        EXPECT_EQ(s.voiced, c.frames) << c.what;
        EXPECT_LE(semitones_off(s, 210.0), c.within) << c.what;
    }

    // A second voice for less time than a new speaker takes is an interjection: the mean
    // stays with the first.
    Speaker brief;
    for (int i = 0; i < 3000; ++i)
        brief.learn(voice_at(i));
    for (int i = 0; i < 150; ++i)
        brief.learn(115.0);
    for (int i = 0; i < 300; ++i)
        brief.learn(voice_at(i));
    EXPECT_LE(semitones_off(brief, 210.0), 0.3) << "a second speaker's 1.5 s";

    // Pitches no voice has are tracking errors and are not counted.
    Speaker s;
    s.learn(200);
    for (double bad : {0.0, -5.0, double(NAN), 20.0, 5000.0, double(INFINITY)})
        s.learn(bad);
    EXPECT_EQ(s.voiced, 1);
    EXPECT_DOUBLE_EQ(*s.log2, std::log2(200.0));
}

TEST(Speaker, FollowsANewSpeakerWithinAFewSeconds) {
    // After a long stretch of one speaker, another speaks: the mean ends within a semitone of
    // the new voice, up or down, steady or with intonation.
    auto with_intonation = [](double hz, int i) {
        return hz * std::exp2(2.0 / 12 * std::sin(i * 0.07));
    };
    struct Case {
        double first, second;
        int frames_first, frames_second;
        bool intonation;
    } cases[] = {
        {105, 200, 3000, 400, false}, {200, 105, 3000, 400, false}, {105, 200, 3000, 400, true},
        {120, 240, 600, 400, true},   {210, 330, 3000, 400, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames_first) + " frames at " + std::to_string(c.first) +
                     " Hz, then " + std::to_string(c.frames_second) + " at " +
                     std::to_string(c.second) + (c.intonation ? " with intonation" : ""));
        Speaker s;
        int i = 0;
        for (; i < c.frames_first; ++i)
            s.learn(c.intonation ? with_intonation(c.first, i) : c.first);
        for (int k = 0; k < c.frames_second; ++k, ++i)
            s.learn(c.intonation ? with_intonation(c.second, i) : c.second);
        EXPECT_LE(semitones_off(s, c.second), 1.0);
        // It keeps learning the new voice from there, and what it saves is the new voice.
        for (int k = 0; k < 1000; ++k, ++i)
            s.learn(c.intonation ? with_intonation(c.second, i) : c.second);
        EXPECT_LE(semitones_off(s, c.second), 0.3);
    }
}

TEST(Speaker, LoadAndSave) {
    fs::path dir = fs::temp_directory_path() / ("bc-speaker-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string file = (dir / "speaker_pitch.json").string();
    neural::publish(Speaker{});

    // Missing and unreadable files are ignored; the path is set either way.
    load_speaker(dir.string());
    EXPECT_EQ(speaker_file(), file);
    EXPECT_FALSE(neural::speaker().log2);
    std::ofstream(file) << "not json";
    load_speaker(dir.string());
    EXPECT_FALSE(neural::speaker().log2);

    // Nothing is written while the pitch is unknown.
    fs::remove(file);
    save_speaker();
    EXPECT_FALSE(fs::exists(file));

    neural::publish(Speaker{7.25, 40});
    save_speaker();
    EXPECT_EQ(*platform::json::read_file(file), R"({"log2":7.25,"voiced":40})");
    neural::publish(Speaker{});
    load_speaker(dir.string());
    EXPECT_EQ(neural::speaker(), (Speaker{7.25, 40}));
    fs::remove_all(dir);
}

} // namespace
