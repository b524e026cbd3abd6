// The speech gate on the embedded network itself: real speech, silence and low noise.
#include "engine/vad.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using engine::Gate;

extern char** environ;

namespace {

int spawn(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<float> read_wav(const fs::path& p, int& rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> x(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(f, x.data(), info.frames);
    sf_close(f);
    rate = info.samplerate;
    return x;
}

// Speech spoken by espeak-ng, brought to 16 kHz mono by sox.
class RealVad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fs::path dir = fs::temp_directory_path() / ("bc_vad_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        fs::path raw = dir / "raw.wav", wav = dir / "speech16k.wav";
        ASSERT_EQ(spawn({"espeak-ng", "-w", raw.string(),
                         "The quick brown fox jumps over the lazy dog. "
                         "She sells sea shells by the sea shore."}),
                  0);
        ASSERT_EQ(spawn({"sox", raw.string(), "-r", "16000", "-c", "1", wav.string()}), 0);
        int rate = 0;
        speech_ = new std::vector<float>(read_wav(wav, rate));
        fs::remove_all(dir);
        ASSERT_EQ(rate, 16000);
        ASSERT_GT(speech_->size(), 16000u);
    }
    static void TearDownTestSuite() { delete speech_; }
    static std::vector<float>* speech_;
};
std::vector<float>* RealVad::speech_ = nullptr;

// Feeds x in 10 ms blocks and counts the frames the gate spent open.
uint32_t open_frames(Gate& g, std::span<const float> x, uint32_t rate = 16000) {
    size_t block = rate / 100;
    for (size_t at = 0; at < x.size(); at += block)
        g.feed_at(x.subspan(at, std::min(block, x.size() - at)), rate);
    return g.take_counters().open_frames;
}

} // namespace

TEST(VadModel, IsEmbeddedWhole) {
    auto m = engine::vad_model();
    EXPECT_EQ(m.size(), 2327524u);
    EXPECT_EQ(static_cast<unsigned char>(m[0]), 0x08); // protobuf: ir_version field
}

TEST_F(RealVad, DetectorScoresSpeechHighAndSilenceLow) {
    auto d = engine::make_vad();
    ASSERT_TRUE(d) << d.error();
    std::array<float, 576> frame{};
    float p = 0, max_silence = 0, max_speech = 0;
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE((*d)->run(frame, p)) << (*d)->error();
        max_silence = std::max(max_silence, p);
    }
    (*d)->reset();
    for (size_t at = 0; at + 512 <= speech_->size(); at += 512) {
        std::copy(frame.end() - 64, frame.end(), frame.begin());
        std::copy_n(speech_->begin() + static_cast<ptrdiff_t>(at), 512, frame.begin() + 64);
        ASSERT_TRUE((*d)->run(frame, p)) << (*d)->error();
        max_speech = std::max(max_speech, p);
    }
    EXPECT_LT(max_silence, 0.1f);
    EXPECT_GT(max_speech, 0.9f);
}

TEST_F(RealVad, SpeechOpensTheGateAndSilenceClosesIt) {
    auto g = Gate::create();
    ASSERT_TRUE(g) << g.error();
    g->feed(std::vector<float>(16000, 0.0f));
    ASSERT_FALSE(g->open);
    g->take_counters();

    uint32_t frames_of_speech = static_cast<uint32_t>(speech_->size() / 512);
    uint32_t open = open_frames(*g, *speech_);
    EXPECT_GT(open, frames_of_speech / 3) << open << " of " << frames_of_speech;

    // A second of silence after it: closed once the hold has run out.
    g->feed(std::vector<float>(16000, 0.0f));
    EXPECT_FALSE(g->open);
}

TEST_F(RealVad, SilenceAndLowNoiseKeepTheGateClosed) {
    auto g = Gate::create();
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(open_frames(*g, std::vector<float>(48000 * 3, 0.0f), 48000), 0u);

    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    std::vector<float> hiss(16000 * 3);
    for (auto& v : hiss) v = noise(rng);
    g->reset();
    uint32_t open = open_frames(*g, hiss);
    EXPECT_LE(open, 2u);
    EXPECT_FALSE(g->open);
}

TEST_F(RealVad, SpeechAt48kHzIsAveragedDownAndStillOpensTheGate) {
    std::vector<float> up(speech_->size() * 3);
    for (size_t i = 0; i < speech_->size(); ++i) up[3 * i] = up[3 * i + 1] = up[3 * i + 2] = (*speech_)[i];
    auto g = Gate::create();
    ASSERT_TRUE(g) << g.error();
    uint32_t open = open_frames(*g, up, 48000);
    EXPECT_GT(open, static_cast<uint32_t>(speech_->size() / 512 / 3));
}
