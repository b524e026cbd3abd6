#include "engine/engine.hpp"

#include <future>

#include "engine/streams.hpp"
#include "platform/runtime/runtime.hpp"

namespace engine {

namespace json = platform::json;

Shared::Shared(const StartOptions& o)
    : gate(o.gate), tuning(o.tuning), gain(o.gain), echo(o.echo), mixer(o.mixer) {}

void Shared::set_gate(const GateSettings& g) {
    {
        std::lock_guard lk(gate_mu);
        gate = g;
    }
    gate_dirty.store(true, std::memory_order_relaxed);
}

void Shared::set_echo_tuning(const aec::Tuning& t) {
    {
        std::lock_guard lk(tuning_mu);
        tuning = t;
    }
    tuning_dirty.store(true, std::memory_order_relaxed);
}

namespace {

std::optional<float> tenths(int32_t x10) {
    if (x10 == AEC_NONE) return std::nullopt;
    return float(x10) / 10.0f;
}
std::optional<int32_t> delay_of(int32_t ms) {
    if (ms < 0) return std::nullopt;
    return ms;
}
float pct(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0.0f : float(part) * 100.0f / float(whole);
}

} // namespace

Summary Shared::summary() {
    constexpr auto R = std::memory_order_relaxed;
    uint64_t n = chunks.load(R), late = late_chunks.load(R);
    std::lock_guard lk(priority_mu);
    Summary s;
    s.priority = priority;
    s.aec_erl_db = tenths(aec_erl_x10.load(R));
    s.aec_erle_db = tenths(aec_erle_x10.load(R));
    s.aec_delay_ms = delay_of(aec_delay_ms.load(R));
    s.latency_ms = float(latency_us.load(R)) / 1000.0f;
    s.dropouts = dropouts.load(R);
    s.compute_p50_ms = float(compute_p50_us.load(R)) / 1000.0f;
    s.compute_p95_ms = float(compute_p95_us.load(R)) / 1000.0f;
    s.chunk_ms = float(chunk_samples.load(R)) / 16000.0f * 1000.0f;
    s.late_pct = pct(late, n);
    s.rest_pct = pct(rest_chunks.load(R), nap_chunks.load(R));
    uint64_t frames = gate_frames.load(R);
    s.gate_open_pct = pct(gate_open_frames.load(R), frames);
    s.gate_near_pct = pct(gate_near_frames.load(R), frames);
    s.echo_used = aec_used.load(R);
    return s;
}

json::Json Stats::to_json() const {
    auto num = [](float v) { return json::f32(v); }; // non-finite gives null
    auto arr = [&](const std::vector<float>& v) {
        json::Json a = json::Json::array();
        for (float x : v) a.push_back(num(x));
        return a;
    };
    auto opt = [&](const std::optional<float>& v) { return v ? num(*v) : json::Json(nullptr); };
    json::Json o = json::Json::object();
    o["running"] = running;
    o["inputName"] = inputName;
    o["outputName"] = outputName;
    o["latencyMs"] = num(latencyMs);
    o["computeMs"] = num(computeMs);
    o["chunkMs"] = num(chunkMs);
    o["dropouts"] = dropouts;
    o["inHistory"] = arr(inHistory);
    o["outHistory"] = arr(outHistory);
    o["gateOpenMs"] = gateOpenMs;
    o["gateNearMs"] = gateNearMs;
    o["aecOn"] = aecOn;
    o["aecSystem"] = aecSystem;
    o["aecErlDb"] = opt(aecErlDb);
    o["aecErleDb"] = opt(aecErleDb);
    o["aecDelayMs"] = aecDelayMs ? json::Json(*aecDelayMs) : json::Json(nullptr);
    return o;
}

Stats stats(Shared& sh, const StreamInfo& info) {
    constexpr auto R = std::memory_order_relaxed;
    float chunk = float(sh.chunk_samples.load(R)) / 16000.0f * 1000.0f;
    float input = float(sh.in_block.load(R)) / float(info.in_rate) * 1000.0f;
    float queue = float(sh.out_queue.load(R)) / float(info.out_rate) * 1000.0f;
    float output = float(sh.out_block.load(R)) / float(info.out_rate) * 1000.0f;
    float compute = float(sh.compute_p50_us.load(R)) / 1000.0f;
    float extra = float(sh.extra_latency_us.load(R)) / 1000.0f;
    float latency = ((((((input + chunk) + compute) + queue) + output) + info.resample_ms) + 1.0f) +
                    extra;
    sh.latency_us.store(saturate_u32(latency * 1000.0f), R);

    Stats s;
    {
        std::lock_guard lk(sh.history_mu);
        s.inHistory.assign(sh.in_history.begin(), sh.in_history.end());
        s.outHistory.assign(sh.out_history.begin(), sh.out_history.end());
    }
    s.running = true;
    s.inputName = info.input_name;
    s.outputName = info.output_name;
    s.latencyMs = latency;
    s.computeMs = compute;
    s.chunkMs = chunk;
    s.dropouts = sh.dropouts.load(R);
    s.gateOpenMs = sh.gate_open_frames.load(R) * 32;
    s.gateNearMs = sh.gate_near_frames.load(R) * 32;
    s.aecOn = sh.aec_on.load(R);
    s.aecSystem = false;
    s.aecErlDb = tenths(sh.aec_erl_x10.load(R));
    s.aecErleDb = tenths(sh.aec_erle_x10.load(R));
    s.aecDelayMs = delay_of(sh.aec_delay_ms.load(R));
    return s;
}

namespace {

void control(std::promise<std::expected<void, std::string>> ready,
             std::shared_ptr<StopSignal> stop, std::optional<std::string> input,
             std::optional<std::string> output, std::shared_ptr<Shared> shared,
             StatsCallback on_stats) {
    auto opened = open_streams(input, output, shared);
    if (!opened) {
        ready.set_value(std::unexpected(opened.error()));
        return;
    }
    ready.set_value({});
    // A callback that throws is reported and the engine goes on: the streams and the worker
    // must still be torn down in order.
    auto deliver = [&](const Stats& s) {
        try {
            on_stats(s);
        } catch (const std::exception& e) {
            platform::runtime::report_panic(e.what());
        }
    };
    while (!stop->wait_for(std::chrono::milliseconds(33))) {
        shared->errors.deliver(); // the worker's error reports, off the chunk path
        deliver(stats(*shared, opened->info));
    }
    shared->stop.store(true, std::memory_order_relaxed);
    opened->input.reset();
    opened->output.reset();
    if (opened->info.worker.joinable()) opened->info.worker.join();
    shared->errors.deliver();
    deliver(Stats{}); // running false, names empty, numbers 0, echo figures null
}

} // namespace

std::expected<Engine, std::string> Engine::start(StartOptions options, StatsCallback on_stats) {
    auto shared = std::make_shared<Shared>(options);
    // The worker installs the first converter and chain the way it installs any later one.
    shared->set_model(std::move(options.converter));
    shared->set_post(std::move(options.post));
    auto stop = std::make_shared<StopSignal>();
    auto ready = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = ready->get_future();
    Engine e;
    try {
        e.thread_ = platform::runtime::spawn_named(
            "audio-control",
            [ready, stop, in = options.input, out = options.output, shared,
             cb = std::move(on_stats)]() mutable {
                control(std::move(*ready), std::move(stop), std::move(in), std::move(out),
                        std::move(shared), std::move(cb));
            });
    } catch (const std::system_error& err) {
        return std::unexpected(std::string(err.what()));
    }
    std::expected<void, std::string> r;
    try {
        r = result.get();
    } catch (const std::future_error&) {
        r = std::unexpected(std::string("audio thread exited"));
    }
    if (!r) {
        // The control thread has nothing left to do; joining it means no thread outlives a
        // failed start.
        e.thread_.join();
        return std::unexpected(r.error());
    }
    e.stop_ = std::move(stop);
    e.shared_ = std::move(shared);
    return e;
}

void Engine::halt() {
    if (stop_) stop_->send();
    if (thread_.joinable()) {
        try {
            thread_.join();
        } catch (...) {
        }
    }
    stop_.reset();
    shared_.reset();
}

Engine& Engine::operator=(Engine&& o) noexcept {
    if (this != &o) {
        halt();
        stop_ = std::move(o.stop_);
        shared_ = std::move(o.shared_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

Engine::~Engine() { halt(); }

} // namespace engine
