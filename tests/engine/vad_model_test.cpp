// The speech gate on the embedded network itself: real speech, silence and low noise.
#include "engine/vad.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <span>
#include <vector>

#include "platform/onnx/onnx.hpp"
#include "tests/support/files.hpp"
#include "tests/support/speech.hpp"

using engine::Gate;

namespace {

// Speech spoken by espeak-ng, brought to 16 kHz mono by sox.
class RealVad : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the sentence is synthesised a single time and shared by
    // the tests, which just read it.
    static void SetUpTestSuite() {
        speech_ = new std::vector<float>(support::spoken(
            "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore.",
            16000));
        // More than one second of samples, so an empty or failed synthesis stops here.
        ASSERT_GT(speech_->size(), 16000u);
    }
    static void TearDownTestSuite() { delete speech_; }
    static std::vector<float>* speech_;
};
std::vector<float>* RealVad::speech_ = nullptr;

// Feeds x in 10 ms blocks and counts the frames the gate spent open.
uint32_t open_frames(Gate& g, std::span<const float> x, uint32_t rate = 16000) {
    // 160 samples at 16 kHz, 480 at 48 kHz. The last block may be shorter.
    size_t block = rate / 100;
    for (size_t at = 0; at < x.size(); at += block)
        g.feed_at(x.subspan(at, std::min(block, x.size() - at)), rate);
    // Taking the counters clears them, so the result covers what was fed since they were last
    // taken.
    return g.take_counters().open_frames;
}

} // namespace

// The embedded network is the shipped one fixed at 16 kHz: run side by side on silence, speech
// and noise, with their recurrent states carried along, both give the same probabilities and
// states.
TEST_F(RealVad, EmbeddedNetworkAnswersAsTheShippedOneAt16kHz) {
    namespace onnx = platform::onnx;
    const std::string bytes =
        support::read_file(BC_SOURCE_DIR "/third_party/vad/silero_vad_v5.onnx");
    ASSERT_GT(bytes.size(), engine::vad_model().size()) << "the 8 kHz branch is left out";
    auto shipped = onnx::Session::from_bytes(std::as_bytes(std::span(bytes.data(), bytes.size())),
                                             {.intra_threads = 1, .inter_threads = 1});
    ASSERT_TRUE(shipped) << shipped.error();
    auto ref = onnx::Bound::make(
        *shipped,
        {{"input", onnx::Type::f32, {1, 576}},
         {"state", onnx::Type::f32, {2, 1, 128}},
         {"sr", onnx::Type::i64, {}}},
        {{"output", onnx::Type::f32, {1, 1}}, {"stateN", onnx::Type::f32, {2, 1, 128}}});
    ASSERT_TRUE(ref) << ref.error();
    // The shipped network wants the rate as a third input. It stays the same for the whole run, so
    // it is set once.
    ref->input_i64(2)[0] = 16000;
    auto ours = onnx::Session::from_bytes(engine::vad_model(), {.intra_threads = 1});
    ASSERT_TRUE(ours) << ours.error();
    // The rate input is gone, so just two inputs are bound for the embedded network.
    EXPECT_EQ(ours->input_names(), (std::vector<std::string>{"input", "state"}));
    auto mine = onnx::Bound::make(
        *ours, {{"input", onnx::Type::f32, {1, 576}}, {"state", onnx::Type::f32, {2, 1, 128}}},
        {{"output", onnx::Type::f32, {1, 1}}, {"stateN", onnx::Type::f32, {2, 1, 128}}});
    ASSERT_TRUE(mine) << mine.error();

    // One second of silence, then the speech, then one second of noise. The fixed seed gives the
    // same noise sequence on each run.
    std::vector<float> x(16000, 0.0f);
    x.insert(x.end(), speech_->begin(), speech_->end());
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (int i = 0; i < 16000; ++i)
        x.push_back(noise(rng));
    std::array<float, 576> frame{};
    // most shows that the signal really drove the network to a high score; two networks that both
    // answered 0 would agree as well. worst collects the largest difference in probabilities and
    // states.
    float most = 0, worst = 0;
    for (size_t at = 0; at + 512 <= x.size(); at += 512) {
        // A frame is 64 samples of context and 512 new ones. The end of the old frame has to move
        // to the front before the new samples overwrite it.
        std::copy(frame.end() - 64, frame.end(), frame.begin());
        std::copy_n(x.begin() + static_cast<ptrdiff_t>(at), 512, frame.begin() + 64);
        for (onnx::Bound* b : {&*ref, &*mine}) {
            std::copy(frame.begin(), frame.end(), b->input_f32(0).begin());
            ASSERT_TRUE(b->run()) << b->error();
            auto st = b->output_f32(1);
            // Each network gets its own new state back as the next input, so a small difference in
            // one frame can build up and show in later ones.
            std::copy(st.begin(), st.end(), b->input_f32(1).begin());
        }
        const float p = ref->output_f32(0)[0];
        most = std::max(most, p);
        worst = std::max(worst, std::fabs(p - mine->output_f32(0)[0]));
        // The state has 2 * 1 * 128 = 256 values.
        for (size_t i = 0; i < 256; ++i)
            worst = std::max(worst, std::fabs(ref->output_f32(1)[i] - mine->output_f32(1)[i]));
    }
    EXPECT_GT(most, 0.9f) << "speech was scored";
    EXPECT_LE(worst, 1e-5f);
}

TEST_F(RealVad, DetectorScoresSpeechHighAndSilenceLow) {
    auto d = engine::make_vad();
    ASSERT_TRUE(d) << d.error();
    std::array<float, 576> frame{};
    float p = 0, max_silence = 0, max_speech = 0;
    // Thirty frames of zeros, about one second, let the recurrent state settle; the highest score
    // of them all is what counts.
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE((*d)->run(frame, p)) << (*d)->error();
        max_silence = std::max(max_silence, p);
    }
    (*d)->reset();
    // The frame still holds zeros, so after the reset the speech begins with a silent context.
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
    // Drops the frames counted during the silence, so the next count belongs to the speech alone.
    g->take_counters();

    uint32_t frames_of_speech = static_cast<uint32_t>(speech_->size() / 512);
    uint32_t open = open_frames(*g, *speech_);
    // A third is enough, since the pauses between words may close the gate.
    EXPECT_GT(open, frames_of_speech / 3) << open << " of " << frames_of_speech;

    // A second of silence after it: closed once the hold has run out.
    g->feed(std::vector<float>(16000, 0.0f));
    // The default hold is 1600 samples, a tenth of the silence just fed.
    EXPECT_FALSE(g->open);
}

TEST_F(RealVad, SilenceAndLowNoiseKeepTheGateClosed) {
    auto g = Gate::create();
    ASSERT_TRUE(g) << g.error();
    // Three seconds at 48 kHz, which also takes the path that averages down.
    EXPECT_EQ(open_frames(*g, std::vector<float>(48000 * 3, 0.0f), 48000), 0u);

    std::mt19937 rng(3);
    // The gate lifts quiet input up to 16 times before scoring, so the network gets this hiss
    // louder than it is made here.
    std::normal_distribution<float> noise(0.0f, 0.002f);
    std::vector<float> hiss(16000 * 3);
    for (auto& v : hiss)
        v = noise(rng);
    g->reset();
    uint32_t open = open_frames(*g, hiss);
    // Out of 93 whole frames two may open the gate by mistake, but it has to be closed at the end.
    EXPECT_LE(open, 2u);
    EXPECT_FALSE(g->open);
}

TEST_F(RealVad, SpeechAt48kHzIsAveragedDownAndStillOpensTheGate) {
    // Each sample is repeated three times, so the mean of three gives the 16 kHz signal back and
    // the network hears the same speech as at that rate.
    std::vector<float> up(speech_->size() * 3);
    for (size_t i = 0; i < speech_->size(); ++i)
        up[3 * i] = up[3 * i + 1] = up[3 * i + 2] = (*speech_)[i];
    auto g = Gate::create();
    ASSERT_TRUE(g) << g.error();
    uint32_t open = open_frames(*g, up, 48000);
    EXPECT_GT(open, static_cast<uint32_t>(speech_->size() / 512 / 3));
}
