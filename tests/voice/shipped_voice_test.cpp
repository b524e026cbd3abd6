// The AI voice that ships with the program, on real speech from espeak-ng: the pitch lands on
// the voice's target and the result is still speech (its loudness follows the input's).
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/voice/measure.hpp"
#include "voice/load.hpp"

using namespace voice;

namespace {

const std::filesystem::path kShipped = std::filesystem::path(BC_SOURCE_DIR) / "resources/voices/wren";
const char* kSentence = "The quick brown fox jumps over the lazy dog, and then it runs all the way home again.";

TEST(ShippedVoice, SpeechComesOutAtTheTargetPitch) {
    if (!onnx_available()) GTEST_SKIP() << "ONNX Runtime isn't available";
    auto text = platform::json::read_file((kShipped / "voice.json").string());
    ASSERT_TRUE(text);
    auto vf = voice::VoiceFile::deserialize(*text);
    ASSERT_TRUE(vf) << vf.error();
    float target = (*vf).raw["neural"]["target_f0"].get<float>();

    std::string wav = (std::filesystem::temp_directory_path() / ("bc-espeak-" + std::to_string(getpid()) + ".wav")).string();
    std::string cmd = std::string("espeak-ng -v en -s 150 -w ") + wav + " '" + kSentence + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<float> speech;
    uint32_t rate = 0;
    ASSERT_TRUE(measure::read_wav(wav, speech, rate));
    std::filesystem::remove(wav);

    auto loaded = load_voice(*vf, kShipped, 1, {}, false);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->converter && loaded->converter->is_neural());
    auto out = converter::render_offline(*loaded->converter, speech, rate);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), std::llround(double(speech.size()) * 24000 / rate));
    // Kept for listening: build/voice_wren_sample.wav (with the engine's doubling).
    std::vector<float> heard(*out);
    for (float& x : heard) x = std::clamp(2 * x, -1.0f, 1.0f);
    measure::write_wav(std::string(BC_BINARY_DIR) + "/voice_wren_sample.wav", heard, 24000);

    double in_f0 = measure::median(measure::pitches(speech, rate));
    auto out_pitches = measure::pitches(*out, 24000, 80, 600);
    double out_f0 = measure::median(out_pitches);
    std::printf("input median pitch %.1f Hz, output %.1f Hz (target %.1f Hz), %zu voiced frames\n", in_f0, out_f0,
                double(target), out_pitches.size());
    EXPECT_LT(in_f0, 0.7 * target) << "espeak's voice should start well below the target";
    EXPECT_NEAR(out_f0, target, 0.03 * target);
    EXPECT_GT(out_pitches.size(), 50u);

    // Speech: the output's loudness contour follows the input's, frame by frame.
    auto env_in = measure::envelope_db(speech, rate), env_out = measure::envelope_db(*out, 24000);
    double r = measure::correlation(env_in, env_out);
    std::printf("loudness contour correlation %.3f\n", r);
    EXPECT_GT(r, 0.85);
}

} // namespace
