// The worker's cost and the engine's latency figure.
//
// pass/<kind>/<aec>: one iteration is 10 ms of 48 kHz microphone audio through the whole
// pipeline (input ring, echo canceller, resampling, speech gate on the real detector, idle
// skipper, converter, limiter, post chain of the limiter alone, histories, output resampling,
// output ring). The stub kinds answer at once, so they show the pipeline without the
// converter; "wren" and "robot" are the shipped AI voice and a shipped effect voice. The gate
// analyses every chunk but is switched off, so nothing rests and every chunk is converted.
//
// latency/<kind>: a live engine on the private sound server; the estimate of the statistics
// record (median over about three seconds) and the dropouts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bench/desk.hpp"
#include "engine/engine.hpp"
#include "engine/pipeline.hpp"
#include "platform/json/json.hpp"
#include "tests/support/pulse.hpp"
#include "voice/engine_converter.hpp"
#include "voice/load.hpp"

namespace {

using namespace engine;

class Stub final : public Converter {
public:
    Stub(Kind k, size_t chunk, uint32_t rate, size_t per_call)
        : k_(k), chunk_(chunk), rate_(rate), out_(per_call, 0.0f) {}
    Kind kind() const noexcept override { return k_; }
    size_t chunk() const noexcept override { return chunk_; }
    uint32_t output_rate() const noexcept override { return rate_; }
    std::expected<void, std::string> process(std::span<const float> in) override {
        for (size_t i = 0; i < out_.size(); ++i)
            out_[i] = in[i % in.size()];
        return {};
    }
    void reset() override {}
    std::span<const float> output() const noexcept override { return out_; }

private:
    Kind k_;
    size_t chunk_;
    uint32_t rate_;
    std::vector<float> out_;
};

voice::Loaded load(const std::string& id) {
    auto folder = std::filesystem::path(BC_RESOURCE_DIR) / "voices" / id;
    auto text = platform::json::read_file((folder / "voice.json").string());
    auto vf = voice::VoiceFile::deserialize(*text);
    auto loaded = voice::load_voice(*vf, folder, 1, {}, false);
    if (!loaded) throw std::runtime_error(loaded.error().text);
    return std::move(*loaded);
}

enum Which { none, neural, model, effects, wren, robot };
const char* NAMES[] = {"none", "neural-stub", "model-stub", "effects-stub", "wren", "robot"};

ConverterBox make(Which w) {
    switch (w) {
    case none:
        return nullptr;
    case neural:
        return std::make_unique<Stub>(Converter::Kind::neural, 160, 24000, 240);
    case model:
        return std::make_unique<Stub>(Converter::Kind::model, 320, 16000, 320);
    case effects:
        return std::make_unique<Stub>(Converter::Kind::effects, 256, 48000, 256);
    case wren:
        return wrap(std::move(load("wren").converter));
    case robot:
        return wrap(std::move(load("robot").converter));
    }
    return nullptr;
}

void pass(benchmark::State& state) {
    const auto which = Which(state.range(0));
    const bool aec = state.range(1) != 0;
    state.SetLabel(std::string(NAMES[which]) + (aec ? " +aec" : ""));
    auto shared = std::make_shared<Shared>(StartOptions{});
    auto [in_p, in_c] = make_ring(48000);
    auto [out_p, out_c] = make_ring(48000);
    auto gate = Gate::create();
    if (!gate) {
        state.SkipWithError(gate.error().c_str());
        return;
    }
    shared->set_rates(48000, 48000);
    Pipeline p(WorkerArgs{shared, std::move(in_c), std::move(out_p), Resampler(48000, 16000),
                          Resampler(16000, 48000), 48000, 48000},
               std::move(*gate));
    set_flush_to_zero();
    shared->set_gate(GateSettings{false, 0.5f, 100});
    shared->set_echo(aec);
    shared->set_model(make(which));
    if (which != none) shared->set_post(fx::FxChain::create({}));

    std::vector<float> block(480), drain(8192);
    double ph = 0;
    auto feed = [&] {
        for (float& s : block) {
            s = float(0.2 * std::sin(ph) + 0.05 * std::sin(3.1 * ph));
            ph += 2 * 3.14159265358979 * 180 / 48000;
        }
        in_p.push(block);
        while (p.pass() == Pipeline::Pass::worked) {
        }
        while (out_c.pop(drain) > 0) {
        }
    };
    for (int i = 0; i < 300; ++i)
        feed(); // settle the canceller and the buffers
    const uint64_t chunks0 = shared->chunks.load();
    for (auto _ : state)
        feed();
    // The time per iteration is the cost of 10 ms of audio.
    state.counters["conversions_per_10ms"] =
        double(shared->chunks.load() - chunks0) / double(state.iterations());
    state.counters["compute_p50_us"] = shared->compute_p50_us.load();
}
// No "none +aec" row: without a converter the pipeline passes the microphone through and never
// runs the canceller, so that row would time the plain pass under another name.
BENCHMARK(pass)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (int which : {none, neural, model, effects, wren, robot})
            for (int aec : {0, 1})
                if (which != none || !aec) b->Args({which, aec});
    })
    ->Unit(benchmark::kMicrosecond);

void latency(benchmark::State& state) {
    const auto which = Which(state.range(0));
    state.SetLabel(NAMES[which]);
    support::PulseServer server;
    if (!bench::float_desk(state, server)) return;
    for (auto _ : state) {
        std::mutex mu;
        std::vector<float> estimates;
        StartOptions o;
        o.input = "pulseaudio:mic";
        o.output = "pulseaudio:spk";
        o.converter = make(which);
        o.gate = GateSettings{false, 0.5f, 100};
        auto started = Engine::start(std::move(o), [&](const Stats& s) {
            std::lock_guard lk(mu);
            if (s.running) estimates.push_back(s.latencyMs);
        });
        if (!started) {
            state.SkipWithError(started.error().text.c_str());
            return;
        }
        std::optional<Engine> e(std::move(*started));
        std::this_thread::sleep_for(std::chrono::seconds(5)); // a fresh null sink stalls 2 s
        uint32_t dropouts = e->shared().dropouts.load();
        uint32_t extra = e->shared().extra_latency_us.load();
        e.reset(); // stops the engine before the figures are read
        std::lock_guard lk(mu);
        if (estimates.size() > 60) estimates.erase(estimates.begin(), estimates.begin() + 60);
        std::sort(estimates.begin(), estimates.end());
        state.counters["estimate_ms_median"] =
            estimates.empty() ? 0 : estimates[estimates.size() / 2];
        state.counters["extra_ms"] = extra / 1000.0;
        state.counters["dropouts"] = dropouts;
    }
}
BENCHMARK(latency)->DenseRange(none, robot)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
