// The user's pitch statistics: the file form, loading and saving.
#include <cmath>
#include <filesystem>
#include <fstream>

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
    for (const char* bad : {"", "[]", R"({"log2":"x","voiced":1})", R"({"log2":7})", "{\"voiced\":1.5}"})
        EXPECT_FALSE(parse_speaker(bad)) << bad;
}

TEST(Speaker, LearningIsARunningMean) {
    Speaker s;
    s.learn(100);
    EXPECT_DOUBLE_EQ(*s.log2, std::log2(100.0));
    s.learn(400);
    EXPECT_DOUBLE_EQ(*s.log2, std::log2(200.0)); // the mean of log2 100 and log2 400
    EXPECT_EQ(s.voiced, 2);
    s.learn(0);
    s.learn(NAN);
    EXPECT_EQ(s.voiced, 2);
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
