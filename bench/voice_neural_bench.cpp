// The shipped AI voices (resources/voices/wren, designed; resources/voices/sparrow, learnt):
// compute per 10 ms hop, inline and with their network threads, on a voice-like tone. Time is
// wall-clock per hop; CPU is the calling (audio worker) thread's own time, which is what the
// threads take off it. Counter: the latency in ms a listener hears, the hop that is buffered
// before it can be converted plus the conversion's own delay from input to output, the wait
// of the envelope for the pitch of the same instant included (a hop more with the decoder
// thread). The real-time factor is the time over 10 ms.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <benchmark/benchmark.h>

#include "platform/json/json.hpp"
#include "voice/load.hpp"

#include "tests/support/signals.hpp"

namespace {

const char* kVoices[] = {"wren", "sparrow"};

void hop(benchmark::State& state) {
    std::filesystem::path dir =
        std::filesystem::path(BC_SOURCE_DIR) / "resources/voices" / kVoices[state.range(0)];
    std::string threads = std::to_string(state.range(1));
    setenv("BRINDLECAST_THREADS", threads.c_str(), 1);
    auto vf =
        voice::VoiceFile::deserialize(*platform::json::read_file((dir / "voice.json").string()));
    auto loaded = voice::load_voice(*vf, dir, 1, {}, true);
    unsetenv("BRINDLECAST_THREADS");
    if (!loaded) {
        state.SkipWithError(loaded.error().text.c_str());
        return;
    }
    state.SetLabel(kVoices[state.range(0)]);
    auto& c = *loaded->converter;
    const std::vector<float> x = support::harmonics(16000 * 4, 16000, 120, 4000);
    size_t at = 0;
    for (auto _ : state) {
        auto r = c.process(std::span(x).subspan(at, 160));
        benchmark::DoNotOptimize(r);
        at = (at + 160) % x.size();
    }
    auto* v = c.neural();
    state.counters["latency_ms"] = 10.0 + v->delay_samples() / 24.0;
}

// Wren's parts one at a time: each network's run, and the vocoder on a voiced frame at Wren's
// target pitch. BC_PART_DIR names another voice folder of the same layout to measure instead
// (a variant of the designed networks, say).
void part(benchmark::State& state) {
    std::filesystem::path dir = std::filesystem::path(BC_SOURCE_DIR) / "resources/voices/wren";
    if (const char* d = std::getenv("BC_PART_DIR")) dir = d;
    auto vf =
        voice::VoiceFile::deserialize(*platform::json::read_file((dir / "voice.json").string()));
    auto loaded = voice::load_voice(*vf, dir, 1, {}, false);
    if (!loaded) {
        state.SkipWithError(loaded.error().text.c_str());
        return;
    }
    auto* v = loaded->converter->neural();
    voice::NeuralSpec spec = v->spec();
    const char* files[] = {"phone_step.onnx", "pitch_step.onnx", "decoder_step.onnx"};
    voice::NetTensors tensors[] = {voice::phone_tensors(spec), voice::pitch_tensors(spec),
                                   voice::decoder_tensors(spec)};
    const auto k = static_cast<size_t>(state.range(0));
    if (k == 3) {
        state.SetLabel("vocoder");
        voice::Vocoder voc(spec.bands);
        voice::Frame f;
        f.bands = spec.bands;
        for (unsigned b = 0; b < spec.bands; ++b) {
            f.values[b] = -6.0f - 0.05f * float(b);
            f.values[spec.bands + b] = -8.0f - 0.03f * float(b);
        }
        std::vector<float> out;
        out.reserve(voice::kHop);
        for (auto _ : state) {
            out.clear();
            voc.synth(f, 210.0f, 212.0f, out);
            benchmark::DoNotOptimize(out.data());
        }
        return;
    }
    state.SetLabel(files[k]);
    std::ifstream in(dir / files[k], std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto net = voice::load_network(bytes, tensors[k].inputs, tensors[k].outputs);
    if (!net) {
        state.SkipWithError(net.error().c_str());
        return;
    }
    for (auto& t : (*net)->inputs)
        for (size_t i = 0; i < t.f.size(); ++i)
            t.f[i] = 0.1f * static_cast<float>(std::sin(0.05 * double(i)));
    for (auto _ : state) {
        auto r = (*net)->run();
        benchmark::DoNotOptimize(r);
    }
}

} // namespace

BENCHMARK(part)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// Each voice inline, with the decoder thread, and with the decoder and pitch threads.
BENCHMARK(hop)->ArgsProduct({{0, 1}, {1, 2, 3}})->Unit(benchmark::kMicrosecond)->UseRealTime();
