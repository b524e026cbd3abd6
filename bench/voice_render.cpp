// Renders speech through a voice, for listening and for the quality figures of
// bench/voice_quality.py: voice_render VOICE_DIR IN.wav OUT.wav [--target HZ] [--live]
// An AI voice's output is at 24 kHz with the engine's doubling and soft limit, an effect
// voice's at 48 kHz, clamped. --target (AI voices) moves the pitch to another target; 0 keeps
// the speaker's pitch (with a decoder that keeps the envelope, a plain resynthesis). --live
// runs an AI voice as a live session does, 10 ms at a time, learning the speaker's pitch as it
// goes instead of taking it from the whole clip first; the output keeps the voice's delay.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "dsp/resample.hpp"
#include "platform/json/json.hpp"
#include "tests/voice/measure.hpp"
#include "voice/load.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool live = std::erase(args, "--live") > 0;
    const bool retarget = args.size() == 5 && args[3] == "--target";
    if (args.size() != 3 && !retarget) {
        std::fprintf(stderr,
                     "usage: voice_render VOICE_DIR IN.wav OUT.wav [--target HZ] [--live]\n");
        return 2;
    }
    std::filesystem::path dir = args[0];
    auto text = platform::json::read_file((dir / "voice.json").string());
    if (!text) {
        std::fprintf(stderr, "no voice.json in %s\n", args[0].c_str());
        return 1;
    }
    auto vf = voice::VoiceFile::deserialize(*text);
    if (!vf) {
        std::fprintf(stderr, "%s\n", vf.error().c_str());
        return 1;
    }
    auto loaded = voice::load_voice(*vf, dir, 1, {}, live);
    if (!loaded || !loaded->converter) {
        std::fprintf(stderr, "%s\n", loaded ? "no converter" : loaded.error().text.c_str());
        return 1;
    }
    bool ai = loaded->converter->is_neural();
    if (retarget && ai)
        loaded->converter->neural()->target_f0 = std::strtof(args[4].c_str(), nullptr);
    std::vector<float> in;
    uint32_t rate = 0;
    if (!measure::read_wav(args[1], in, rate)) {
        std::fprintf(stderr, "can't read %s\n", args[1].c_str());
        return 1;
    }
    std::expected<std::vector<float>, std::string> out;
    if (live && ai) {
        voice::Converter& c = *loaded->converter;
        std::vector<float> x;
        dsp::Resampler rs(rate, c.input_rate());
        rs.process(in, x);
        x.resize((x.size() + c.chunk() - 1) / c.chunk() * c.chunk(), 0.0f);
        out.emplace();
        for (size_t at = 0; at < x.size() && out; at += c.chunk()) {
            if (auto r = c.process(std::span(x).subspan(at, c.chunk())); !r)
                out = std::unexpected(r.error());
            else
                out->insert(out->end(), c.output().begin(), c.output().end());
        }
    } else {
        out = voice::converter::render_offline(*loaded->converter, in, rate);
    }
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
    measure::write_wav(args[2], *out, loaded->converter->output_rate());
    return 0;
}
