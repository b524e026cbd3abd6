// A 20-word line to WAV bytes on each road of the say pipeline, next to espeak-ng writing the
// same line to a file on its own. `rtf` is the real-time factor: seconds of work per second of
// speech made (lower is faster). The long lines (10 kB and 100 kB of words, run once each) show
// what a pasted page costs: `speech_s` is how long the line plays, `wav_mb` its size.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/json/json.hpp"
#include "speech/say.hpp"
#include "tests/support/speech.hpp"

namespace {

namespace fs = std::filesystem;
const char* kLine = "The quick brown fox jumps over the lazy dog while seven bright birds sing "
                    "loudly in the tall green trees";
const fs::path kVoices = fs::path(BC_SOURCE_DIR) / "resources/voices";

double seconds_of(const speech::say::Bytes& wav) {
    if (wav.size() < 44) return 0;
    uint32_t rate = uint32_t(wav[24]) | uint32_t(wav[25]) << 8 | uint32_t(wav[26]) << 16;
    return double(wav.size() - 44) / 2.0 / double(rate);
}

void road(benchmark::State& state, const char* voice_id, const char* reader,
          const std::string& line = kLine) {
    std::optional<voice::Converter> conv;
    if (voice_id) {
        conv = support::converter_of(kVoices / voice_id);
        if (!conv) {
            state.SkipWithError("the voice does not load");
            return;
        }
    }
    fs::path scratch = fs::temp_directory_path() / "bc-say-bench";
    double audio = 0, bytes = 0;
    for (auto _ : state) {
        auto wav = speech::say::say(line, conv ? &*conv : nullptr, scratch, std::nullopt,
                                    reader ? std::optional<std::string>(reader) : std::nullopt);
        if (!wav) {
            state.SkipWithError(wav.error().c_str());
            return;
        }
        audio += seconds_of(*wav);
        bytes += double(wav->size());
    }
    state.counters["speech_s"] = audio / double(state.iterations());
    state.counters["wav_mb"] = bytes / 1e6 / double(state.iterations());
    state.counters["rtf"] =
        benchmark::Counter(audio, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EspeakAlone(benchmark::State& state) {
    fs::path wav = fs::temp_directory_path() / "bc-say-bench-peer.wav";
    std::string cmd = std::string("espeak-ng -v en -s 150 -w ") + wav.string() + " '" + kLine + "'";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("espeak-ng failed");
}
BENCHMARK(BM_EspeakAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SayEspeak(benchmark::State& s) { road(s, nullptr, nullptr); }
void BM_SayEspeakThroughAnEffectVoice(benchmark::State& s) { road(s, "robot", nullptr); }
void BM_SayBuiltInReaderThroughWren(benchmark::State& s) { road(s, "wren", "model"); }
BENCHMARK(BM_SayEspeak)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SayEspeakThroughAnEffectVoice)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SayBuiltInReaderThroughWren)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string words(size_t bytes) {
    std::string out;
    while (out.size() < bytes)
        out += std::string(kLine) + ". ";
    return out;
}
void BM_SayLong100kBEspeak(benchmark::State& s) { road(s, nullptr, nullptr, words(100000)); }
void BM_SayLong10kBThroughAnEffectVoice(benchmark::State& s) {
    road(s, "robot", nullptr, words(10000));
}
void BM_SayLong100kBBuiltInReaderThroughWren(benchmark::State& s) {
    road(s, "wren", "model", words(100000));
}
BENCHMARK(BM_SayLong100kBEspeak)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SayLong10kBThroughAnEffectVoice)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_SayLong100kBBuiltInReaderThroughWren)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace
