/*
 * Starts an engine, runs its control thread and carries settings and figures between the threads.
 * Engine::start fills a Shared, spawns the control thread and blocks until that thread reports
 * whether the streams opened. The control thread then ticks about every 33 ms until the stop
 * signal, freeing retired objects and sending Stats, and finally tears the engine down. Setters
 * change their values under setter_mu_ and publish them through slots that the real-time side only
 * try-locks. Converters and echo cancellers depend on the device rates, so neither is published
 * before set_rates has run.
 */
#include "engine/engine.hpp"

#include <future>

#include "engine/streams.hpp"
#include "platform/runtime/runtime.hpp"

namespace engine {

namespace json = platform::json;

// The views point at string literals and stay valid for the program's life. A value outside the
// enumeration also ends up as "other".
std::string_view reason_code(StartReason r) {
    switch (r) {
    case StartReason::no_microphone:
        return "no_microphone";
    case StartReason::no_output:
        return "no_output";
    case StartReason::sample_format:
        return "sample_format";
    case StartReason::not_downloaded:
        return "not_downloaded";
    case StartReason::model_load:
        return "model_load";
    case StartReason::other:
        break;
    }
    return "other";
}

// The starting settings are put in the slot and settings_dirty_ begins as true, so the worker's
// first take_settings receives them by the same path as a later change.
Shared::Shared(const StartOptions& o)
    : current_{o.gate, o.tuning, o.gain, o.echo}, mixer_(o.mixer) {
    settings_.put(current_);
}

// The slot keeps only the newest value, which is enough because current_ accumulates every change.
// If set_gain(0.5) and then set_echo(true) run before the worker's next pass, the second put
// replaces the first but still carries the gain of 0.5.
void Shared::publish_settings() {
    settings_.put(current_);
    settings_dirty_.store(true, std::memory_order_release);
}

std::optional<LiveSettings> Shared::take_settings() {
    // The flag is cleared before the slot is read, so a setter that publishes in between raises it
    // again and its value is not missed. Without a change the pass ends here and touches no lock.
    if (!settings_dirty_.exchange(false, std::memory_order_acquire)) return std::nullopt;
    auto t = settings_.try_take();
    if (!t) {
        // A setter holds the slot: the flag goes back up and a later pass takes it.
        settings_dirty_.store(true, std::memory_order_relaxed);
        return std::nullopt;
    }
    return *t;
}

void Shared::set_gate(const GateSettings& g) {
    std::lock_guard lk(setter_mu_);
    current_.gate = g;
    publish_settings();
}

void Shared::set_gain(float g) {
    std::lock_guard lk(setter_mu_);
    current_.gain = g;
    publish_settings();
}

void Shared::set_echo_tuning(const aec::Tuning& t) {
    std::lock_guard lk(setter_mu_);
    current_.tuning = t;
    publish_settings();
    // Passes true because the tuning is fixed when a canceller is created: an existing one must be
    // replaced for the new values to count.
    refresh_echo(true);
}

void Shared::set_echo(bool on) {
    std::lock_guard lk(setter_mu_);
    current_.echo = on;
    publish_settings();
    refresh_echo(false);
}

// Returns the setter side's values, which the worker may not have picked up yet.
LiveSettings Shared::settings() const {
    std::lock_guard lk(setter_mu_);
    return current_;
}

// The rates are stored first because publish_model and refresh_echo read them. deferred_model_ is
// an optional around a pointer, so a waiting "no converter" (engaged but null) differs from
// nothing waiting and is published too.
void Shared::set_rates(uint32_t in_rate, uint32_t out_rate) {
    std::lock_guard lk(setter_mu_);
    in_rate_ = in_rate;
    out_rate_ = out_rate;
    Figures::out_rate.store(out_rate, std::memory_order_relaxed);
    if (deferred_model_) {
        ConverterBox c = std::move(*deferred_model_);
        deferred_model_.reset();
        publish_model(std::move(c));
    }
    refresh_echo(false);
}

void Shared::set_model(ConverterBox c) {
    std::lock_guard lk(setter_mu_);
    // An input rate of 0 means set_rates has not run and no resampler can be built. A second call
    // before then replaces the converter that was waiting.
    if (in_rate_ == 0) {
        deferred_model_ = std::move(c);
        return;
    }
    publish_model(std::move(c));
}

// With a neural converter, a 48000 Hz input and a 44100 Hz output, the resamplers run 48000 to
// 16000, 24000 to 44100 and 24000 to 48000. Without a converter both of its rates count as 16000.
// They are read before the converter is moved into the change.
void Shared::publish_model(ConverterBox c) {
    ModelChange m;
    const uint32_t from = c ? c->input_rate() : 16000;
    const uint32_t to = c ? c->output_rate() : 16000;
    m.in_rs.emplace(in_rate_, from);
    m.out_rs.emplace(to, out_rate_);
    m.post_rs.emplace(to, 48000);
    m.out_from = to;
    has_converter_ = c != nullptr;
    m.converter = std::move(c);
    // Even without a converter this is a pending value, not a pending removal, because the
    // pass-through still needs its resamplers.
    model_.put(std::move(m));
    refresh_echo(false);
}

// A canceller is wanted only while there is a converter and echo is switched on. echo_built_
// records what was last put in the slot, not what the worker has installed. A tuning change while
// echo is off matches neither branch; switching echo on later builds with the tuning then current.
void Shared::refresh_echo(bool rebuild) {
    if (in_rate_ == 0) return;
    const bool wanted = has_converter_ && current_.echo;
    if (wanted && (rebuild || !echo_built_)) {
        // Built here, on the setter's thread: the worker only swaps it in.
        echo_.put(aec::Echo::create(current_.tuning, in_rate_, out_rate_));
        echo_built_ = true;
    } else if (!wanted && echo_built_) {
        echo_.put(std::nullopt);
        echo_built_ = false;
    }
}

void Shared::set_post(std::optional<fx::FxChain> c) { post_.put(std::move(c)); }

void Shared::set_monitor(std::optional<Producer> p) {
    monitor_.put(std::move(p));
    // Raised after the put, so a callback that sees the flag also finds the change unless it has
    // already taken it.
    monitor_dirty_.store(true, std::memory_order_release);
}

void Shared::set_recorder(std::optional<Producer> p) {
    recorder_.put(std::move(p));
    recorder_dirty_.store(true, std::memory_order_release);
}

void Shared::pick_up(std::atomic<bool>& dirty, Slot<Producer>& slot, std::optional<Producer>& tap) {
    // In the usual case, with no change pending, a callback pays one atomic load and takes no
    // lock.
    if (!dirty.load(std::memory_order_acquire)) return;
    // The replaced writing end may hold the last reference to its ring: it is retired, and a
    // full queue leaves the change for a later callback.
    if (output_retire_.room() == 0) return;
    // A setter puts its change under the slot's lock and raises the flag afterwards. Clearing the
    // flag under that lock means the change is either taken now or announced by a flag still to
    // come. That late flag may find the slot already empty, which the next line lets pass.
    auto t = slot.try_take_clearing(dirty);
    if (!t.locked || !t.change) return;
    // Room was checked before the change was taken, because a change that has left the slot is not
    // put back.
    if (tap) output_retire_.push(std::move(*tap));
    // For a pending removal the inner optional is empty, which leaves the tap empty.
    tap = std::move(*t.change);
}

bool Shared::try_push_levels(std::span<const std::pair<float, float>> levels) {
    // The worker must not wait for a reader that is copying the histories. On false nothing was
    // added, and the caller decides whether to offer the levels again.
    std::unique_lock lk(history_mu_, std::try_to_lock);
    if (!lk.owns_lock()) return false;
    constexpr size_t HISTORY = 96;
    for (const auto& [in, out] : levels) {
        in_history_.push_back(in);
        out_history_.push_back(out);
    }
    while (in_history_.size() > HISTORY)
        in_history_.pop_front();
    while (out_history_.size() > HISTORY)
        out_history_.pop_front();
    return true;
}

void Shared::histories(std::vector<float>& in, std::vector<float>& out) {
    std::lock_guard lk(history_mu_);
    in.assign(in_history_.begin(), in_history_.end());
    out.assign(out_history_.begin(), out_history_.end());
}

// Runs the destructors of retired objects on the calling thread, which keeps that cost off the
// real-time threads. What the mixer collects is not part of the returned count.
size_t Shared::collect() {
    if (mixer_) mixer_->collect();
    return worker_retire_.drain() + output_retire_.drain();
}

void Shared::set_priority(std::string p) {
    std::lock_guard lk(priority_mu_);
    priority_ = std::move(p);
}

namespace {

// The figures are stored in tenths so that they fit an integer atomic: 123 reads as 12.3, and
// AEC_NONE as no value.
std::optional<float> tenths(int32_t x10) {
    if (x10 == AEC_NONE) return std::nullopt;
    return float(x10) / 10.0f;
}
// The figure starts at -1, so a negative number means that no delay is known yet.
std::optional<int32_t> delay_of(int32_t ms) {
    if (ms < 0) return std::nullopt;
    return ms;
}
// Gives 0 before anything has been counted instead of dividing by zero; 3 of 200 gives 1.5.
float pct(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0.0f : float(part) * 100.0f / float(whole);
}

} // namespace

// The atomics are read one after another, so the figures may stem from slightly different moments.
// The latency is the one stats() last stored, not a fresh calculation.
Summary Shared::summary() {
    constexpr auto R = std::memory_order_relaxed;
    uint64_t n = chunks.load(R), late = late_chunks.load(R);
    std::lock_guard lk(priority_mu_);
    Summary s;
    s.priority = priority_;
    s.aec_erl_db = tenths(aec_erl_x10.load(R));
    s.aec_erle_db = tenths(aec_erle_x10.load(R));
    s.aec_delay_ms = delay_of(aec_delay_ms.load(R));
    s.latency_ms = float(latency_us.load(R)) / 1000.0f;
    s.dropouts = dropouts.load(R);
    s.trims = trims.load(R);
    s.underruns = underruns.load(R);
    s.compute_p50_ms = float(compute_p50_us.load(R)) / 1000.0f;
    s.compute_p95_ms = float(compute_p95_us.load(R)) / 1000.0f;
    // chunk_samples is counted at 16 kHz whatever the device rates are: the initial 208 gives 13
    // ms.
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
        for (float x : v)
            a.push_back(num(x));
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
    o["trims"] = trims;
    o["underruns"] = underruns;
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

// Both rates in info are divisors and must not be zero. The latency is a sum in milliseconds: with
// 10 each for input block, chunk, queue and output block, 3 for compute, 1 for resampling, the
// fixed 1 and no extra, it is 45. It is stored as 45000 us for summary().
Stats stats(Shared& sh, const StreamInfo& info) {
    constexpr auto R = std::memory_order_relaxed;
    float chunk = float(sh.chunk_samples.load(R)) / 16000.0f * 1000.0f;
    float input = float(sh.in_block.load(R)) / float(info.in_rate) * 1000.0f;
    float queue = float(sh.out_queue.load(R)) / float(info.out_rate) * 1000.0f;
    float output = float(sh.out_block.load(R)) / float(info.out_rate) * 1000.0f;
    float compute = float(sh.compute_p50_us.load(R)) / 1000.0f;
    float extra = float(sh.extra_latency_us.load(R)) / 1000.0f;
    float latency =
        ((((((input + chunk) + compute) + queue) + output) + info.resample_ms) + 1.0f) + extra;
    sh.latency_us.store(saturate_u32(latency * 1000.0f), R);

    Stats s;
    sh.histories(s.inHistory, s.outHistory);
    s.running = true;
    s.inputName = info.input_name;
    s.outputName = info.output_name;
    s.latencyMs = latency;
    s.computeMs = compute;
    s.chunkMs = chunk;
    s.dropouts = sh.dropouts.load(R);
    s.trims = sh.trims.load(R);
    s.underruns = sh.underruns.load(R);
    // Each gate frame counts as 32 ms, so 100 open frames give 3200.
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

// Sees a device stream that stopped calling back (its device went away; the stream is not
// restarted) and keeps the figures true while it stays away: the lost side's level reads as
// silence and the dropout count grows by one for every second without that stream.
class StreamWatch {
public:
    static constexpr int LOST_AFTER = 6; // ticks without a callback (about 200 ms)
    static constexpr int TICKS_PER_DROPOUT = 30;

    void tick(Shared& sh) {
        constexpr auto R = std::memory_order_relaxed;
        const bool in_lost = in_.tick(sh.in_callbacks.load(R));
        const bool out_lost = out_.tick(sh.out_callbacks.load(R));
        sh.input_lost.store(in_lost, R);
        sh.output_lost.store(out_lost, R);
        if (!in_lost && !out_lost) {
            lost_ticks_ = 0;
            return;
        }
        // The count goes up on the first lost tick and then on every thirtieth, about a second
        // apart. When both sides are lost they share this counter, so the time is counted once; it
        // starts over when both are back.
        if (lost_ticks_++ % TICKS_PER_DROPOUT == 0) sh.dropouts.fetch_add(1, R);
        const std::pair<float, float> silent[] = {{0.0f, 0.0f}};
        // The worker has nothing to measure while the input is away.
        if (in_lost) (void)sh.try_push_levels(silent);
    }

private:
    struct Side {
        uint64_t last = 0;
        int still = 0;
        bool started = false;
        // With n unchanged since the last callback, the first five ticks still return false and
        // the sixth returns true. Any new callback clears the state at once, so a stream that
        // resumes is no longer lost on the next tick.
        bool tick(uint64_t n) {
            if (n != last) {
                last = n;
                still = 0;
                started = true;
                return false;
            }
            // A stream that never called back yet is starting, not lost.
            return started && ++still >= LOST_AFTER;
        }
    };
    Side in_, out_;
    int lost_ticks_ = 0;
};

// The promise is fulfilled once on either path, and before the loop, because Engine::start is
// blocked on it. If opening fails, no Stats record is delivered.
void control(std::promise<std::expected<void, StartError>> ready, std::shared_ptr<StopSignal> stop,
             std::optional<std::string> input, std::optional<std::string> output,
             std::shared_ptr<Shared> shared, StatsCallback on_stats) {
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
    StreamWatch watch;
    while (!stop->wait_for(std::chrono::milliseconds(33))) {
        shared->errors.deliver(); // the worker's error reports, off the chunk path
        shared->collect();        // what the worker and the callbacks replaced
        watch.tick(*shared);
        if (opened->output)
            shared->underruns.store(uint32_t(opened->output->underruns()),
                                    std::memory_order_relaxed);
        deliver(stats(*shared, opened->info));
    }
    // The stop flag is set and the bell rung first, so a worker asleep on the bell wakes and can
    // see the flag. The worker is joined after the streams are closed.
    shared->request_stop();
    opened->input.reset();
    opened->output.reset();
    if (opened->info.worker.joinable()) opened->info.worker.join();
    // Repeated after the join, so that errors posted and objects retired since the last tick are
    // handled as well.
    shared->errors.deliver();
    shared->collect();
    deliver(Stats{}); // running false, names empty, numbers 0, echo figures null
}

} // namespace

std::expected<Engine, StartError> Engine::start(StartOptions options, StatsCallback on_stats) {
    auto shared = std::make_shared<Shared>(options);
    // The worker installs the first converter and chain the way it installs any later one.
    shared->set_model(std::move(options.converter));
    shared->set_post(std::move(options.post));
    auto stop = std::make_shared<StopSignal>();
    auto ready = std::make_shared<std::promise<std::expected<void, StartError>>>();
    auto result = ready->get_future();
    Engine e;
    try {
        e.thread_ = platform::runtime::spawn_named(
            "audio-control", [ready, stop, in = options.input, out = options.output, shared,
                              cb = std::move(on_stats)]() mutable {
                control(std::move(*ready), std::move(stop), std::move(in), std::move(out),
                        std::move(shared), std::move(cb));
            });
    } catch (const std::system_error& err) {
        return std::unexpected(StartError{StartReason::other, err.what()});
    }
    std::expected<void, StartError> r;
    // control takes the promise by move. If it ends without setting a value, the promise breaks
    // and get() throws future_error, so the caller gets an error instead of waiting forever.
    try {
        r = result.get();
    } catch (const std::future_error&) {
        r = std::unexpected(StartError{StartReason::other, "audio thread exited"});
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

// The signal must go out before the join, because the control loop ends only on it. A moved-from
// or already halted handle has neither signal nor thread, so the call does nothing.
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
        // The engine held so far is stopped first: assigning to a std::thread that is still
        // joinable terminates the program. The self-assignment test keeps this from stopping the
        // very engine being assigned.
        halt();
        stop_ = std::move(o.stop_);
        shared_ = std::move(o.shared_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

Engine::~Engine() { halt(); }

} // namespace engine
