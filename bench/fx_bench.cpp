// Cost of the effect stages and chains on 48 kHz audio, one core.
//
// Each benchmark processes 256-sample blocks (the engine's block). `x_realtime` is how many
// times faster than real time one core runs it; the share of real time is its inverse
// (Time per block / 5.333 ms).
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include "fx/fx.hpp"
#include "fx/stages_delay.hpp"
#include "fx/stages_level.hpp"
#include "fx/stages_lpc.hpp"
#include "fx/stages_pitch.hpp"

namespace {

// The source sums twelve harmonics of 140 Hz, up to 1680 Hz, the h-th at amplitude 1/h. The
// loudness contour swings between 0 and 1 at 1.5 Hz, so the one second run_chain asks for holds
// one and a half swells.
std::vector<float> speechlike(std::size_t n) {
    // A buzzy 140 Hz source with a slow loudness contour, so gates open and close.
    std::vector<float> v(n);
    // The fixed seed gives every run the same noise, so timings of different runs compare on
    // identical input.
    fx::Xorshift32 g{7};
    for (std::size_t i = 0; i < n; ++i) {
        double t = i / 48000.0;
        double env = 0.5 + 0.5 * std::sin(2 * M_PI * 1.5 * t);
        double s = 0;
        for (int h = 1; h <= 12; ++h)
            s += std::sin(2 * M_PI * 140 * h * t) / h;
        v[i] = static_cast<float>(0.2 * env * s + 0.01 * g.value());
    }
    return v;
}

// Call after the timing loop. The counter multiplies the audio seconds of one iteration by the
// iteration count and divides by the elapsed time: 256 samples are 5.333 ms, so a block that takes
// 53.33 us reports 100.
void report(benchmark::State& state, std::size_t samples_per_iter) {
    double audio = double(samples_per_iter) / 48000.0;
    state.counters["x_realtime"] =
        benchmark::Counter(audio, benchmark::Counter::kIsIterationInvariantRate);
}

void run_chain(benchmark::State& state, const fx::FxList& list) {
    // Sets the flush-to-zero and denormals-are-zero bits of this thread, and they stay set
    // afterwards. Without them a decaying tail could sink into denormals and time far slower.
    _mm_setcsr(_mm_getcsr() | 0x8040); // as the engine's worker does
    auto chain = fx::FxChain::create(list);
    const auto input = speechlike(48000);
    std::vector<float> block(256);
    std::size_t pos = 0;
    for (auto _ : state) {
        // The block is refilled on every iteration, so the chain gets fresh speech and not its own
        // last output. The copy is part of the measured time.
        std::copy_n(input.begin() + pos, 256, block.begin());
        chain.process(block);
        benchmark::DoNotOptimize(block.data());
        // Keeps pos below 47744, so the 256 samples read never run past the input. The first lap
        // ends at 47616, and 47872 wraps to 128; the next lap then starts there, and the one after
        // at 0 again.
        pos = (pos + 256) % (48000 - 256);
    }
    report(state, 256);
}

void stage_bench(benchmark::State& state, const char* json) {
    auto spec = fx::spec_from_text(json);
    if (!spec) {
        state.SkipWithError(spec.error().c_str());
        // SkipWithError only marks the run as failed, so the return is needed to keep the empty
        // result from being dereferenced.
        return;
    }
    run_chain(state, {*spec});
}

// The JSON has to be a raw string: as one token, its commas do not split the macro's arguments.
#define STAGE(name, json) BENCHMARK_CAPTURE(stage_bench, name, json)
STAGE(limiter_only, R"(["gain",0])");
STAGE(pitch, R"(["pitch",-5])");
STAGE(voice_default, R"({"type":"voice"})");
STAGE(voice_pitch, R"({"type":"voice","pitch":4})");
STAGE(voice_formant, R"({"type":"voice","formant":1.3})");
STAGE(voice_smooth, R"({"type":"voice","pitch":-5,"smooth":true})");
STAGE(voice_range, R"({"type":"voice","range":2})");
STAGE(voice_whisper_breath, R"({"type":"voice","whisper":true,"breath":0.5})");
STAGE(voice_buzz, R"({"type":"voice","buzz":110,"formant":0.9})");
STAGE(wah, R"(["wah",2])");
STAGE(reverse, R"(["reverse",200])");
STAGE(beeps, R"(["beeps",0.2])");
STAGE(crackle, R"(["crackle",0.2])");
STAGE(ring, R"(["ring",60])");
STAGE(filter, R"(["filter","peak",1200,1,6])");
STAGE(drive, R"(["drive",4])");
STAGE(crush, R"(["crush",6,2])");
STAGE(echo, R"(["echo",250,0.4,0.5])");
STAGE(reverb, R"(["reverb",0.8,0.5,0.3])");
STAGE(vibrato, R"(["vibrato",5,3])");
STAGE(chorus4, R"(["chorus",[-3,-0.2,0.25,3]])");
STAGE(noise, R"(["noise",0.02])");
STAGE(gain, R"(["gain",6])");

void typical_chain(benchmark::State& state) {
    auto list = fx::list_from_text(
        R"([["filter","highpass",120],["pitch",-4],["filter","peak",2500,1,4],["drive",2,0.3],["reverb",0.5,0.5,0.2],["gain",2]])");
    run_chain(state, *list);
}
BENCHMARK(typical_chain);

// The costliest lists the reader accepts, one per kind of heavy stage: each stays within a
// tenth of a core (x_realtime of 10 or more).
std::string repeated(std::size_t n, const char* effect, const char* tail = "") {
    // Builds a JSON array as text: n copies of effect, then tail if it is not empty. With n = 2, A
    // and B give [A,A,B]; with n = 0 the tail gets no leading comma.
    std::string t = "[";
    for (std::size_t i = 0; i < n; ++i)
        t += std::string(i ? "," : "") + effect;
    if (*tail) t += std::string(n ? "," : "") + tail;
    return t + "]";
}
void worst_list(benchmark::State& state, std::string text) {
    auto list = fx::list_from_text(text);
    if (!list) {
        state.SkipWithError(list.error().c_str());
        return;
    }
    // Shown beside x_realtime, so the computed cost of a list can be compared with its measured
    // speed.
    state.counters["cost"] = fx::cost(*list);
    run_chain(state, *list);
}
BENCHMARK_CAPTURE(worst_list, six_voices,
                  repeated(6, R"({"type":"voice","buzz":110,"formant":0.9})"));
BENCHMARK_CAPTURE(worst_list, six_smooth_voices,
                  repeated(6, R"({"type":"voice","pitch":-5,"smooth":true,"range":2})"));
// Five choruses of eight voices and one of six make the 46.
BENCHMARK_CAPTURE(worst_list, forty_six_chorus_voices,
                  repeated(5, R"(["chorus",[-12,-7,-5,-3,3,5,7,12]])",
                           R"(["chorus",[1,2,3,4,5,6]])"));
BENCHMARK_CAPTURE(worst_list, thirty_one_pitches_and_a_voice,
                  repeated(31, R"(["pitch",5,80])", R"({"type":"voice","formant":1.3})"));
BENCHMARK_CAPTURE(worst_list, thirty_two_reverbs, repeated(32, R"(["reverb",1,0.5,0.5])"));
BENCHMARK_CAPTURE(worst_list, thirty_two_vibratos, repeated(32, R"(["vibrato",5,3])"));

// Every shipped effect voice: its whole chain per 256-sample block.
const bool shipped_registered = [] {
    namespace fs = std::filesystem;
    // This runs during static initialization, so the rows are registered before main starts the
    // benchmarks.
    fs::path dir = fs::path(BC_SOURCE_DIR) / "resources" / "voices";
    std::vector<fs::path> folders;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir))
            folders.push_back(e.path());
    // Directory order is unspecified; sorting keeps the rows in the same order from run to run.
    std::sort(folders.begin(), folders.end());
    for (const auto& f : folders) {
        std::ifstream in(f / "voice.json");
        std::stringstream text;
        text << in.rdbuf();
        auto doc = fx::parse_text(text.str());
        // Voices without an effects list get no row.
        if (!doc || !doc->contains("effects")) continue;
        auto list = fx::read_list(doc->at("effects"));
        if (!list) continue;
        // The lambda owns a copy of the list, because it runs long after this loop's variables are
        // gone.
        benchmark::RegisterBenchmark(("voice/" + f.filename().string()).c_str(),
                                     [l = *list](benchmark::State& st) { run_chain(st, l); });
    }
    return true;
}();

} // namespace
