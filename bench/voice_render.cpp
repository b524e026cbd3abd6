// Renders speech through a voice, for listening and for the quality figures of
// bench/voice_quality.py: voice_render VOICE_DIR IN.wav OUT.wav [--target HZ]
// An AI voice's output is at 24 kHz with the engine's doubling and soft limit, an effect
// voice's at 48 kHz, clamped. --target (AI voices) moves the pitch to another target; 0 keeps
// the speaker's pitch (with a decoder that keeps the envelope, a plain resynthesis).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/json/json.hpp"
#include "tests/voice/measure.hpp"
#include "voice/load.hpp"

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 6 && std::strcmp(argv[4], "--target") == 0)) {
        std::fprintf(stderr, "usage: voice_render VOICE_DIR IN.wav OUT.wav [--target HZ]\n");
        return 2;
    }
    std::filesystem::path dir = argv[1];
    auto text = platform::json::read_file((dir / "voice.json").string());
    if (!text) {
        std::fprintf(stderr, "no voice.json in %s\n", argv[1]);
        return 1;
    }
    auto vf = voice::VoiceFile::deserialize(*text);
    if (!vf) {
        std::fprintf(stderr, "%s\n", vf.error().c_str());
        return 1;
    }
    auto loaded = voice::load_voice(*vf, dir, 1, {}, false);
    if (!loaded || !loaded->converter) {
        std::fprintf(stderr, "%s\n", loaded ? "no converter" : loaded.error().text.c_str());
        return 1;
    }
    bool ai = loaded->converter->is_neural();
    if (argc == 6 && ai) loaded->converter->neural()->target_f0 = std::strtof(argv[5], nullptr);
    std::vector<float> in;
    uint32_t rate = 0;
    if (!measure::read_wav(argv[2], in, rate)) {
        std::fprintf(stderr, "can't read %s\n", argv[2]);
        return 1;
    }
    auto out = voice::converter::render_offline(*loaded->converter, in, rate);
    if (!out) {
        std::fprintf(stderr, "%s\n", out.error().c_str());
        return 1;
    }
    for (float& x : *out) {
        if (!ai) continue; // write_wav clamps
        float y = 2 * x, a = std::abs(y);
        // The engine's soft knee at 0.8.
        if (a > 0.8f) y = std::copysign(0.8f + 0.2f * std::tanh((a - 0.8f) / 0.2f), y);
        x = y;
    }
    measure::write_wav(argv[3], *out, loaded->converter->output_rate());
    return 0;
}
