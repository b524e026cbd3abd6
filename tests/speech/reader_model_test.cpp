// The process's reader: candidates, the failure lines and report, loading once. Every case runs
// in its own process, so the once-cells start empty in each.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "speech/model.hpp"
#include "tests/speech/reader_files.hpp"

using namespace reader_files;
namespace fs = std::filesystem;
namespace say = speech::say;

namespace {

const std::vector<std::string> kSymbols = {"_", "^", "$", ",", " ", "a", "b"};

struct Folder {
    fs::path dir;
    Folder() {
        dir = fs::temp_directory_path() /
              ("reader_model_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        fs::create_directories(dir);
    }
    ~Folder() { fs::remove_all(dir); }
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string put(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return (dir / name).string();
    }
};

struct Reports {
    std::vector<std::string> lines;
    say::ErrorLog log() {
        return [this](std::string_view k, std::string_view a, std::string_view m) {
            lines.push_back(std::string(k) + "|" + std::string(a) + "|" + std::string(m));
        };
    }
};

} // namespace

TEST(ReaderModel, CandidatesAreThePathSetOnceThenTheSourceTree) {
    const std::string tree = BC_SOURCE_DIR "/resources/tts/tts.bin";
    EXPECT_EQ(say::model_candidates(), std::vector<std::string>{tree});
    say::set_model_path("/first/tts/tts.bin");
    say::set_model_path("/second/tts/tts.bin");
    EXPECT_EQ(say::model_candidates(), (std::vector<std::string>{"/first/tts/tts.bin", tree}));
}

TEST(ReaderModel, EveryFailureIsOneLineAndOneReport) {
    Folder f;
    const std::string missing = (f.dir / "none" / "tts.bin").string();
    const std::string sounds = f.put("tts.bin", analytic({"^", "$", "AA1"}, {1, 1, 1}).bytes());
    Folder g;
    auto broken = analytic(kSymbols, {1, 1, 1, 1, 1, 1, 1});
    broken.drop("out.bias");
    const std::string unusable = g.put("tts.bin", broken.bytes());
    Reports reports;
    testing::internal::CaptureStderr();
    auto t = say::load_first({missing, sounds, unusable}, reports.log());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(t.has_value());
    EXPECT_EQ(err, "text model at " + missing + ": couldn't open the file\n" + "text model at " +
                       sounds + ": this model reads sounds and needs the pronunciation data\n" +
                       "text model at " + unusable + ": unusable model: no weight out.bias\n");
    EXPECT_EQ(reports.lines,
              std::vector<std::string>{"background|tts_model|the built-in reader couldn't load"});
}

TEST(ReaderModel, FirstLoadableCandidateWinsWithItsPronunciations) {
    Folder bad, good;
    // A damaged g2p.bin beside a model without "AA1" is never parsed.
    bad.put("g2p.bin", {1, 2});
    const std::string chars = bad.put("tts.bin", analytic(kSymbols, {1, 1, 1, 1, 1, 1, 1}).bytes());
    good.put("g2p.bin", g2p_file("ab AA1\n"));
    const std::string sounds =
        good.put("tts.bin", analytic({"^", "$", " ", "AA1"}, {1, 1, 1, 1}).bytes());
    Reports reports;
    auto t = say::load_first({sounds, chars}, reports.log());
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->reads_sounds);
    EXPECT_EQ(t->parse("ab", "").ids, (std::vector<uint32_t>{0, 3, 1}));
    auto c = say::load_first({chars}, reports.log());
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->reads_sounds);
    EXPECT_TRUE(reports.lines.empty());
}

TEST(ReaderModel, LoadsOnceAndKeepsTheOutcome) {
    Folder f;
    const std::string path = f.put("tts.bin", analytic(kSymbols, {1, 1, 1, 1, 1, 1, 1}).bytes());
    say::set_model_path(path);
    const speech::Tts* first = say::model();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->symbols, kSymbols);
    // The file is not read again, even when it changes or goes.
    fs::remove(path);
    EXPECT_EQ(say::model(), first);
}

TEST(ReaderModel, AFailedLoadIsNotRetried) {
    Folder f;
    const std::string path = f.put("tts.bin", {1, 2, 3});
    say::set_model_path(path);
    Reports reports;
    say::set_error_log(reports.log());
    testing::internal::CaptureStderr();
    const speech::Tts* first = say::model();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("text model at " + path + ": short\n")) << err;
    if (first) return; // the source tree ships a model, which then serves as the second candidate
    EXPECT_EQ(reports.lines.size(), 1u);
    f.put("tts.bin", analytic(kSymbols, {1, 1, 1, 1, 1, 1, 1}).bytes());
    EXPECT_EQ(say::model(), nullptr);
    EXPECT_EQ(reports.lines.size(), 1u);
}
