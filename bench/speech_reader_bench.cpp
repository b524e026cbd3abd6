// The built-in reader on a 20-word line, as real-time factors (seconds of work per second of
// speech, one core): its own stages (text analysis, then text to frames), the whole built-in
// road (frames, Wren's decoder and vocoder), and espeak-ng writing the same line to a file.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/json/json.hpp"
#include "speech/tts.hpp"
#include "voice/load.hpp"
#include "voice/neural.hpp"
#include "voice/voice_file.hpp"

// Times the reader on one fixed sentence and turns each time into seconds of work per second of
// speech through one shared helper. The models load on first use into function statics, before a
// timed loop starts, and a failed load makes the bench skip itself. Two benches stop at the
// reader's own results, while the road bench carries its frames through a pitch shift, decoder and
// vocoder. The espeak-ng bench spawns a child with this process's environment and charges only the
// child's processor time.
extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kLine = "The quick brown fox jumps over the lazy dog, and then it runs back "
                          "home across the wide green field before dark.";

// A file that can't be opened gives an empty vector, not an error, so a missing model shows up
// only when its bytes are loaded.
std::vector<uint8_t> read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The outcome of the first call is kept for the whole process, failure included: later calls
// return the same pointer, or null again without another try.
const speech::Tts* reader() {
    static std::optional<speech::Tts> t = [] {
        const fs::path dir = fs::path(BC_RESOURCE_DIR) / "tts";
        auto g2p = read(dir / "g2p.bin");
        auto tts = read(dir / "tts.bin");
        auto loaded = speech::Tts::load(tts, std::span<const uint8_t>(g2p));
        return loaded && loaded->check() ? std::optional(std::move(*loaded)) : std::nullopt;
    }();
    return t ? &*t : nullptr;
}

// Hands out one mutable voice for the whole process, so whatever state a run leaves in it is still
// there for the next.
voice::NeuralVoice* wren() {
    static std::optional<voice::Loaded> loaded = []() -> std::optional<voice::Loaded> {
        const fs::path folder = fs::path(BC_RESOURCE_DIR) / "voices" / "wren";
        auto text = platform::json::read_file((folder / "voice.json").string());
        if (!text) return std::nullopt;
        auto vf = voice::VoiceFile::deserialize(*text);
        if (!vf) return std::nullopt;
        auto l = voice::load_voice(*vf, folder, 1, {}, false);
        if (!l) return std::nullopt;
        return std::move(*l);
    }();
    return loaded && loaded->converter ? loaded->converter->neural() : nullptr;
}

void rtf(benchmark::State& state, double audio_seconds) {
    state.counters["audio_s"] = audio_seconds;
    // A rate is value over time, and kInvert flips it to time over value: 10 iterations of 8 s of
    // speech in 0.4 s give 80 / 0.4 = 200, reported as 0.005.
    state.counters["rtf"] =
        benchmark::Counter(audio_seconds * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReaderParse(benchmark::State& state) {
    const speech::Tts* t = reader();
    if (!t) return state.SkipWithError("no reader model in resources/tts");
    for (auto _ : state)
        benchmark::DoNotOptimize(t->parse(kLine, ""));
    // Parsing makes no audio, so the line's length comes from one untimed frames call, at 100
    // frames per second.
    rtf(state, double(t->frames(kLine, "willow", 1.0f).frame_bins.size()) / 100.0);
}

// One 100,000-letter word, which the dictionary cannot hold: the text analysis alone.
void BM_ReaderParseOneHugeWord(benchmark::State& state) {
    const speech::Tts* t = reader();
    if (!t) return state.SkipWithError("no reader model in resources/tts");
    const std::string word(100000, 'q');
    size_t symbols = 0;
    for (auto _ : state) {
        auto p = t->parse(word, "");
        symbols = p.ids.size();
        benchmark::DoNotOptimize(p);
    }
    // No speech is made here, so the symbol count is reported in place of a real-time factor.
    state.counters["symbols"] = double(symbols);
}

void BM_ReaderFrames(benchmark::State& state) {
    const speech::Tts* t = reader();
    if (!t) return state.SkipWithError("no reader model in resources/tts");
    size_t n = 0;
    for (auto _ : state) {
        auto f = t->frames(kLine, "willow", 1.0f);
        n = f.frame_bins.size();
        benchmark::DoNotOptimize(f);
    }
    rtf(state, double(n) / 100.0);
}

// Frames, the reader's pitch moved to the voice, then the voice's decoder and vocoder.
void BM_ReaderRoad(benchmark::State& state) {
    const speech::Tts* t = reader();
    voice::NeuralVoice* v = wren();
    if (!t || !v) return state.SkipWithError("no reader model or no Wren");
    std::vector<float> out;
    for (auto _ : state) {
        speech::Frames fr = t->frames(kLine, "willow", 1.0f);
        speech::tts::rescale_bins(fr.frame_bins, t->bpo, v->pitch_bins_per_octave);
        const size_t n = fr.frame_bins.size();
        // The voice outlives the iteration, so it is reset before this pass's pitch_track goes in.
        v->reset();
        const double base =
            std::log2(double(t->speaker_hz.count("willow") ? t->speaker_hz.at("willow") : 190.0f));
        // The distance from speaker to target in semitones, then in bins: 110 Hz to 220 Hz is 12
        // semitones, which at 60 bins per octave shifts by 60.
        const int64_t b =
            speech::tts::round_sat(float(12.0 * (std::log2(double(v->target_f0)) - base)) *
                                   v->pitch_bins_per_octave / 12.0f);
        std::vector<int64_t> bins(n);
        for (size_t i = 0; i < n; ++i)
            bins[i] = std::clamp<int64_t>(fr.frame_bins[i] + b, 1, int64_t(v->pitch_bins) - 1);
        // Gives n + 1 pitches, the last bin repeated to close the final frame. At least one frame
        // is needed, for n - 1 here and the division by n below.
        for (size_t k = 0; k <= n; ++k)
            v->pitch_track.push_back(
                55.0f * std::exp2(float(bins[std::min(k, n - 1)]) / v->pitch_bins_per_octave));
        const size_t w = fr.phone_feats.size() / n;
        out.clear();
        out.reserve(240 * n);
        voice::DecJob job;
        for (size_t i = 0; i < n; ++i) {
            // The inputs are staggered: frame 5 takes phones from 5, loudness from 4, pitch bin
            // and feats from 3. Before the start the index mirrors, so c runs 2, 1, 0 for the
            // first three frames, and n - 1 caps it on a very short line.
            const size_t a = std::min<size_t>(i >= 1 ? i - 1 : 1 - i, n - 1);
            const size_t c = std::min<size_t>(i >= 2 ? i - 2 : 2 - i, n - 1);
            job.phone.assign(fr.phone_feats.begin() + long(i * w),
                             fr.phone_feats.begin() + long((i + 1) * w));
            job.bin = bins[c];
            job.side = {fr.log_amp[a], fr.feats[3 * c], fr.feats[3 * c + 1], fr.feats[3 * c + 2]};
            auto r = v->decode(job);
            if (!r) return state.SkipWithError(r.error().c_str());
            // The decoder may succeed without a frame to give; that step then adds no sound.
            if (*r) {
                // Emptied first so that the insert below copies this frame's samples alone.
                v->out.clear();
                v->vocode_frame(**r);
                out.insert(out.end(), v->out.begin(), v->out.end());
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the samples really made, so steps without a frame don't lengthen the speech.
    rtf(state, double(out.size()) / 24000.0);
}

void BM_EspeakNg(benchmark::State& state) {
    const std::string wav = (fs::temp_directory_path() / "bench_espeak.wav").string();
    std::vector<std::string> args = {"espeak-ng", "-s", "150", "-w", wav, kLine};
    // Points into the strings of args, which must not change or grow while argv is in use.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ) != 0)
            return state.SkipWithError("espeak-ng is not installed");
        int status = 0;
        rusage use{};
        wait4(pid, &status, 0, &use);
        // The child's processor time, to compare with the reader's own (one core each).
        state.SetIterationTime(double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                               1e-6 * double(use.ru_utime.tv_usec + use.ru_stime.tv_usec));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return state.SkipWithError("espeak-ng failed");
    }
    // 16-bit mono at 22 050 Hz after a 44-byte header.
    const double seconds = double(fs::file_size(wav) - 44) / 2.0 / 22050.0;
    // A file of 441,044 bytes, for example, is 220,500 samples, or 10 s.
    rtf(state, seconds);
    fs::remove(wav);
}

} // namespace

BENCHMARK(BM_ReaderParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderParseOneHugeWord)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReaderFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderRoad)->Unit(benchmark::kMillisecond);
// Manual time makes both the reported time and the rate behind rtf use the child's seconds set in
// the loop.
BENCHMARK(BM_EspeakNg)->Unit(benchmark::kMillisecond)->UseManualTime();
