// The process's reader: candidates, the failure lines and report, loading once. Every case runs
// in its own process, so the once-cells start empty in each.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/report/report.hpp"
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
        static int n = 0;
        dir = fs::temp_directory_path() /
              ("reader_model_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
        fs::create_directories(dir);
    }
    ~Folder() { fs::remove_all(dir); }
    std::string put(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return (dir / name).string();
    }
};

// Background reports of this process, recorded.
std::vector<std::string>& reports() {
    static std::vector<std::string> lines;
    static bool set = [] {
        platform::report::set_log_error(
            [](std::string_view k, std::string_view a, std::string_view m) {
                lines.push_back(std::string(k) + "|" + std::string(a) + "|" + std::string(m));
            });
        return true;
    }();
    (void)set;
    return lines;
}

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
    auto& r = reports();
    testing::internal::CaptureStderr();
    auto t = say::load_first({missing, sounds, unusable});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(t.has_value());
    EXPECT_EQ(err, "text model at " + missing + ": couldn't open the file\n" + "text model at " +
                       sounds + ": this model reads sounds and needs the pronunciation data\n" +
                       "text model at " + unusable + ": unusable model: no weight out.bias\n");
    EXPECT_EQ(r,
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
    auto& r = reports();
    auto t = say::load_first({sounds, chars});
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->reads_sounds);
    EXPECT_EQ(t->parse("ab", "").ids, (std::vector<uint32_t>{0, 3, 1}));
    auto c = say::load_first({chars});
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->reads_sounds);
    EXPECT_TRUE(r.empty());
}

TEST(ReaderModel, LoadsOnceAndKeepsTheOutcome) {
    Folder f;
    auto a = analytic(kSymbols, {1, 1, 1, 1, 1, 1, 1});
    a.header["speaker_hz"] = {{"willow", 120}};
    const std::string path = f.put("tts.bin", a.bytes());
    say::set_model_path(path);
    const say::Reader* first = say::model();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->speaker_hz("willow"), 120.0f);
    EXPECT_EQ(first->speaker_hz("nobody"), std::nullopt);
    auto frames = first->frames("ab", "willow", 1.0f);
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(frames->frame_bins.size(), 4u);
    // The file is not read again, even when it changes or goes.
    fs::remove(path);
    EXPECT_EQ(say::model(), first);
}

TEST(ReaderModel, AFailedLoadIsNotRetried) {
    // A cell of its own, so the model the source tree ships cannot step in as a later
    // candidate and the second half always runs.
    Folder f;
    const std::string path = f.put("tts.bin", {1, 2, 3});
    say::ModelOnce cell;
    int asked = 0;
    auto candidates = [&] {
        ++asked;
        return std::vector<std::string>{path};
    };
    auto& r = reports();
    const size_t before = r.size();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cell.get(candidates), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "text model at " + path + ": short\n");
    EXPECT_EQ(r.size(), before + 1);
    // The file becomes loadable, but the outcome stays.
    f.put("tts.bin", analytic(kSymbols, {1, 1, 1, 1, 1, 1, 1}).bytes());
    EXPECT_EQ(cell.get(candidates), nullptr);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(r.size(), before + 1);
    // The same file in a fresh cell loads: the first outcome was the cell's, not the file's.
    say::ModelOnce fresh;
    EXPECT_NE(fresh.get(candidates), nullptr);
}
