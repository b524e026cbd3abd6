#include "engine/pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/report/report.hpp"

namespace engine {

namespace {

constexpr auto R = std::memory_order_relaxed;
constexpr size_t PASSTHROUGH_CHUNK = 208; // 13 ms at 16 kHz
constexpr size_t NEURAL_SILENCE = 240;    // one hop of the AI voice at 24 kHz
constexpr std::chrono::microseconds IDLE_WAIT{20000};

float peak(std::span<const float> x) {
    float m = 0.0f;
    for (float s : x) {
        float a = std::fabs(s);
        if (a > m) m = a; // NaN never compares greater
    }
    return m;
}

// Room for n samples without touching the contents; grows only when n outgrows the buffer.
void ensure(std::vector<float>& v, size_t n) {
    if (v.capacity() < n) v.reserve(std::max(n, v.capacity() * 2));
}

// Latency in ms of a count of 48 kHz samples.
float ms_at_48k(size_t samples) { return float(samples) * 1000.0f / 48000.0f; }

} // namespace

std::pair<uint32_t, uint32_t> ComputeWindow::percentiles() const {
    if (n_ == 0) return {0, 0};
    std::array<uint32_t, SIZE> s;
    for (size_t i = 0; i < n_; ++i)
        s[i] = v_[(head_ + i) % SIZE];
    std::sort(s.begin(), s.begin() + std::ptrdiff_t(n_));
    return {s[n_ / 2], s[n_ * 95 / 100]};
}

std::expected<void, std::string> run_chunk(Converter& converter, std::span<const float> chunk,
                                           uint32_t rate, Shared& shared, ComputeWindow& window,
                                           Nap& nap, const Clock& now) {
    auto clock = [&] { return now ? now() : std::chrono::steady_clock::now(); };
    const auto start = clock();
    if (auto r = converter.process(chunk); !r) return r;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock() - start).count();
    // Seconds and the microseconds of the remainder, wrapping like the 32-bit figure it feeds.
    const uint64_t uns = static_cast<uint64_t>(std::max<int64_t>(ns, 0));
    const uint32_t elapsed =
        static_cast<uint32_t>((uns / 1000000000u) * 1000000u + (uns % 1000000000u) / 1000u);

    window.push(elapsed);
    auto [p50, p95] = window.percentiles();
    shared.compute_p50_us.store(p50, R);
    shared.compute_p95_us.store(p95, R);
    shared.chunks.fetch_add(1, R);
    const uint64_t duration_us = uint64_t(chunk.size()) * 1000000u / rate;
    if (duration_us < elapsed) shared.late_chunks.fetch_add(1, R);
    nap.add_cost_us(elapsed);
    return {};
}

float limit_soft(float x, float g) {
    constexpr float KNEE = 0.8f;
    constexpr float W = 1.0f - KNEE; // 0.19999999 in single precision
    float y = x * g * 2.0f;
    if (!std::isfinite(y)) return 0.0f;
    float a = std::fabs(y);
    if (a <= KNEE) return y;
    return std::copysign(KNEE + W * std::tanh((a - KNEE) / W), y);
}

float limit_clamp(float x, float g) {
    float y = x * g;
    if (!std::isfinite(y)) return 0.0f;
    return std::clamp(y, -1.0f, 1.0f);
}

Pipeline::Pipeline(WorkerArgs args, std::optional<Gate> gate, Clock clock)
    : a_(std::move(args)), clock_(std::move(clock)), gate_(std::move(gate)) {
    if (gate_) gate_->report_to(&a_.shared->errors);
    input_.reserve(8192);
    echo_out_.reserve(8192);
    pending_.reserve(8192);
    post48_.reserve(8192);
    device_.reserve(8192);
    processed_.reserve(8192);
    faded_.reserve(4096);
    replay_.reserve(1024);
    silence_.assign(NEURAL_SILENCE, 0.0f);
    silence_.reserve(1024);
    // Made once at start: the fixed rates' resamplers. A converter brings its own.
    outs_.r16.emplace(std::move(a_.out_resampler));
    outs_.r48.emplace(48000, a_.out_rate);
    posts_.r16.emplace(16000, 48000);
    posts_.r48.emplace(48000, 48000);
}

Resampler* Pipeline::RateSet::pick(uint32_t rate) {
    if (rate == 16000 && r16) return &*r16;
    if (rate == 48000 && r48) return &*r48;
    if (rate == conv_rate && conv) return &*conv;
    return nullptr;
}

// The resampler for a new source rate, started afresh; null only when no resampler of the set
// takes that rate (which a converter's own rates never give).
Resampler* Pipeline::switch_to(RateSet& set, Resampler*& current, uint32_t& current_rate,
                               uint32_t rate) {
    if (rate != current_rate || !current) {
        current = set.pick(rate);
        current_rate = rate;
        if (current) current->reset();
    }
    return current;
}

Pipeline::Pass Pipeline::pass() {
    Shared& sh = *a_.shared;
    if (sh.stopping()) return Pass::stop;
    apply_settings();
    take_converter();
    take_post();
    take_echo();
    read_input();
    run_echo();

    const uint32_t rate = converter_ ? converter_->input_rate() : 16000;
    if (rate != model_rate_) {
        // The converter's own input resampler starts here; the one it replaces is retired.
        if (next_in_rs_ && sh.worker_retire().room() > 0) {
            std::swap(a_.in_resampler, *next_in_rs_);
            sh.worker_retire().push(std::move(*next_in_rs_));
            next_in_rs_.reset();
        }
        pending_.clear();
        model_rate_ = rate;
    }
    a_.in_resampler.process(input_, pending_);

    const size_t n = chunk_length();
    sh.chunk_samples.store(uint32_t(n * 16000 / model_rate_), R);
    if (pending_.size() < n) {
        // What the next chunk still lacks, in microphone samples, for the input callback to
        // ring at. The echo canceller holds input back in frames of its own: with it, every
        // block rings.
        const uint64_t want = echo_ ? 0 : a_.in_resampler.inputs_for(n - pending_.size());
        sh.input_wanted.store(uint32_t(std::min<uint64_t>(want, UINT32_MAX)), R);
        return Pass::idle;
    }

    consumed_ = 0;
    while (pending_.size() - consumed_ >= n) {
        chunk(std::span<const float>(pending_.data() + consumed_, n));
        consumed_ += n;
    }
    // What is left moves to the front; no allocation.
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(consumed_));
    consumed_ = 0;
    return Pass::worked;
}

bool Pipeline::input_waiting() {
    const size_t have = a_.input.available();
    return have > 0 && have >= a_.shared->input_wanted.load(R);
}

void Pipeline::apply_settings() {
    auto s = a_.shared->take_settings();
    if (!s) return;
    settings_ = *s;
    if (gate_) {
        gate_->set(s->gate);
        if (s->gate.enabled && !gate_enabled_) gate_->reset();
    }
    gate_enabled_ = s->gate.enabled;
}

void Pipeline::take_converter() {
    RetireQueue& retire = a_.shared->worker_retire();
    // A change retires at most the converter and three resamplers; with less room it waits.
    if (retire.room() < 5) return;
    auto change = a_.shared->take_model();
    if (!change || !*change) return;
    ModelChange& m = **change;
    std::swap(converter_, m.converter);
    if (m.converter) retire.push(std::move(m.converter));
    if (next_in_rs_) retire.push(std::move(*next_in_rs_));
    next_in_rs_.reset();
    const uint32_t rate = converter_ ? converter_->input_rate() : 16000;
    if (rate != model_rate_ && m.in_rs)
        next_in_rs_.emplace(std::move(*m.in_rs));
    else if (m.in_rs)
        retire.push(std::move(*m.in_rs)); // the same rate: the running one keeps its state
    auto swap_conv = [&](RateSet& set, std::optional<Resampler>& fresh, Resampler*& current) {
        if (!fresh) return;
        if (set.conv) {
            std::swap(*set.conv, *fresh);
            retire.push(std::move(*fresh));
        } else {
            set.conv.emplace(std::move(*fresh));
        }
        set.conv_rate = m.out_from;
        if (current == &*set.conv) current = nullptr; // picked and started afresh
    };
    swap_conv(outs_, m.out_rs, out_rs_);
    swap_conv(posts_, m.post_rs, post_rs_);
    reset_pending_ = true;
}

void Pipeline::take_post() {
    RetireQueue& retire = a_.shared->worker_retire();
    if (retire.room() == 0) return;
    auto change = a_.shared->take_post();
    if (!change) return;
    std::optional<fx::FxChain> fresh = std::move(*change);
    std::swap(post_, fresh);
    if (fresh) retire.push(std::move(*fresh));
    if (post_) post_->reset();
}

void Pipeline::take_echo() {
    Shared& sh = *a_.shared;
    RetireQueue& retire = sh.worker_retire();
    if (retire.room() == 0) return;
    auto change = sh.take_echo();
    if (!change) return;
    std::optional<aec::Echo> fresh = std::move(*change);
    std::swap(echo_, fresh);
    if (fresh) retire.push(std::move(*fresh));
    const bool on = echo_.has_value();
    sh.aec_on.store(on, R);
    if (on) {
        sh.aec_used.store(true, R);
        ++echo_builds_;
    } else {
        sh.aec_erl_x10.store(AEC_NONE, R);
        sh.aec_erle_x10.store(AEC_NONE, R);
        sh.aec_delay_ms.store(-1, R);
    }
    echo_pass_ = 0;
}

void Pipeline::read_input() {
    size_t have = a_.input.available();
    ensure(input_, have);
    input_.resize(have);
    input_.resize(a_.input.pop(input_));
}

void Pipeline::run_echo() {
    Shared& sh = *a_.shared;
    if (!echo_ || !converter_) return;

    if ((++echo_pass_ & 0xFF) == 1) {
        echo_->set_delay(aec::delay_hint(settings_.tuning.delayMs, sh.out_queue.load(R),
                                         sh.out_block.load(R), sh.in_block.load(R), a_.in_rate,
                                         a_.out_rate));
        aec::Metrics m = echo_->metrics();
        sh.aec_erl_x10.store(aec::tenths(m.erl_db), R);
        sh.aec_erle_x10.store(aec::tenths(m.erle_db), R);
        sh.aec_delay_ms.store(m.delay_ms ? *m.delay_ms : -1, R);
    }
    ensure(echo_out_, input_.size() + echo_->capture_frame());
    echo_->capture(input_, echo_out_);
    std::swap(input_, echo_out_);
}

size_t Pipeline::chunk_length() const {
    if (!converter_) return PASSTHROUGH_CHUNK;
    return std::max<size_t>(converter_->chunk(), 1);
}

void Pipeline::chunk(std::span<const float> x) {
    Shared& sh = *a_.shared;
    if (!converter_) {
        sh.compute_p50_us.store(0, R);
        sh.extra_latency_us.store(0, R);
        finish(x, x, 16000, false, false);
        reset_pending_ = true;
        return;
    }
    convert(x);
}

void Pipeline::convert(std::span<const float> x) {
    Shared& sh = *a_.shared;
    Converter& c = *converter_;
    const auto kind = c.kind();

    if (reset_pending_) {
        c.reset();
        if (post_) post_->reset();
        if (gate_) gate_->reset();
        nap_.reset();
        reset_pending_ = false;
    }

    if (gate_) {
        gate_->feed_at(x, model_rate_);
        GateCounters g = gate_->take_counters();
        sh.gate_open_frames.fetch_add(g.open_frames, R);
        sh.gate_near_frames.fetch_add(g.near_frames, R);
        sh.gate_frames.fetch_add(g.frames, R);
    }
    const bool gating = gate_ && gate_enabled_;

    // An effect chain as converter is faded before it runs, at its own rate.
    std::span<const float> in = x;
    if (kind == Converter::Kind::effects && gating) {
        ensure(faded_, x.size());
        faded_.assign(x.begin(), x.end());
        gate_->fade_into(faded_, 48000);
        in = faded_;
    }

    const bool open = gate_ ? gate_->open : true;
    const bool faded_out = gate_ && !gate_->open && gate_->fade == 0.0f;
    ensure(replay_, in.size());
    const NapStep step = nap_.step(in, kind == Converter::Kind::neural && gating, open, faded_out);

    std::expected<void, std::string> r;
    bool converted = false;
    switch (step.kind) {
    case NapStep::Run:
        r = run_chunk(c, in, model_rate_, sh, window_, nap_, clock_);
        converted = true;
        break;
    case NapStep::Replay:
        for (uint32_t i = 0; i < step.n; ++i) {
            if (!nap_.next_chunk(replay_)) break;
            r = run_chunk(c, replay_, model_rate_, sh, window_, nap_, clock_);
            converted = true;
            if (!r) break;
        }
        break;
    case NapStep::Rest:
    case NapStep::Wake:
        break;
    }
    sh.rest_chunks.store(static_cast<uint32_t>(nap_.rest_chunks), R);
    sh.nap_chunks.store(static_cast<uint32_t>(nap_.nap_chunks), R);

    if (!r) {
        report(r.error());
        nap_.reset();
        finish(x, in, model_rate_, false, false);
        return;
    }

    const bool soft = kind == Converter::Kind::neural;
    const bool fade = gating && kind != Converter::Kind::effects;
    if (!converted) {
        // Resting: one hop of silence for the AI voice, nothing for the other kinds.
        std::span<const float> quiet = kind == Converter::Kind::neural
                                           ? std::span<const float>(silence_)
                                           : std::span<const float>();
        finish(x, quiet, kind == Converter::Kind::neural ? 24000 : c.output_rate(), soft, fade);
        if (step.kind == NapStep::Wake) warm_up(step.n);
        return;
    }

    const float post_ms = post_ ? ms_at_48k(post_->latency()) : 0.0f;
    const uint32_t out_rate = c.output_rate();
    const float conv_ms = out_rate ? float(c.delay()) * 1000.0f / float(out_rate) : 0.0f;
    sh.extra_latency_us.store(saturate_u32((post_ms + conv_ms) * 1000.0f), R);

    finish(x, c.output(), c.output_rate(), soft, fade);
}

// Gain and limiter, fade, post chain, histories and device output of one chunk's stage output.
void Pipeline::finish(std::span<const float> x, std::span<const float> stage, uint32_t rate,
                      bool soft, bool fade) {
    const float g = settings_.gain;
    ensure(processed_, stage.size());
    processed_.resize(stage.size());
    if (soft)
        for (size_t i = 0; i < stage.size(); ++i)
            processed_[i] = limit_soft(stage[i], g);
    else
        for (size_t i = 0; i < stage.size(); ++i)
            processed_[i] = limit_clamp(stage[i], g);
    processed_rate_ = rate;

    if (fade && converter_) gate_->fade_into(processed_, rate);
    if (post_ && converter_) run_post();
    histories(x);
    device_output();
}

void Pipeline::run_post() {
    fx::FxChain& chain = *post_;
    Resampler* rs = switch_to(posts_, post_rs_, post_src_, processed_rate_);
    post48_.clear();
    ensure(post48_, processed_.size() * 48000 / std::max<uint32_t>(processed_rate_, 1) + 64);
    if (rs) rs->process(processed_, post48_);
    processed_.clear();
    processed_rate_ = 48000;
    chain.process(post48_); // in blocks of the chain's own; non-finite samples leave as 0
    std::swap(processed_, post48_);
}

void Pipeline::histories(std::span<const float> x) {
    // Levels wait here while the statistics copy holds the histories; the oldest waiting pair
    // gives way when the backlog is full.
    if (backlog_n_ == backlog_.size()) {
        std::move(backlog_.begin() + 1, backlog_.end(), backlog_.begin());
        --backlog_n_;
    }
    // Nothing is heard while the output stream is away, whatever the voice makes.
    const bool heard = !a_.shared->output_lost.load(std::memory_order_relaxed);
    backlog_[backlog_n_++] = {peak(x), heard ? peak(processed_) : 0.0f};
    if (a_.shared->try_push_levels(std::span(backlog_.data(), backlog_n_))) backlog_n_ = 0;
}

void Pipeline::device_output() {
    Resampler* rs = switch_to(outs_, out_rs_, out_src_, processed_rate_);
    device_.clear();
    ensure(device_,
           processed_.size() * (a_.out_rate / std::max<uint32_t>(processed_rate_, 1) + 1) + 64);
    if (rs) rs->process(processed_, device_);
    if (echo_) echo_->render(device_);
    a_.output.push(device_); // what does not fit is dropped
}

void Pipeline::warm_up(uint32_t n) {
    if (!converter_) return;
    for (uint32_t i = 0; i < n; ++i) {
        if (!nap_.next_chunk(replay_)) return;
        auto r = run_chunk(*converter_, replay_, model_rate_, *a_.shared, window_, nap_, clock_);
        if (!r) {
            report(r.error());
            nap_.reset();
            return;
        }
    }
}

void Pipeline::report(const std::string& error) {
    a_.shared->errors.post("background", "voice_model", error);
}

void Pipeline::retire_all() {
    RetireQueue& retire = a_.shared->worker_retire();
    if (converter_ && retire.push(std::move(converter_))) converter_ = nullptr;
    if (post_ && retire.push(std::move(*post_))) post_.reset();
    if (echo_ && retire.push(std::move(*echo_))) echo_.reset();
}

void run_worker(WorkerArgs args) {
    std::optional<Gate> gate;
    if (auto g = Gate::create())
        gate.emplace(std::move(*g));
    else
        platform::report::log_error("background", "speech_gate", g.error());
    Pipeline p(std::move(args), std::move(gate));
    set_flush_to_zero();
    p.shared().set_priority("none");
    Doorbell& bell = p.shared().input_bell;
    for (;;) {
        // Read before the pass, so that a block that arrives during it ends the next sleep.
        const uint32_t seen = bell.rings();
        Pipeline::Pass r = p.pass();
        if (r == Pipeline::Pass::stop) {
            p.retire_all();
            return;
        }
        // Input comes only with a ring; the time-out keeps a stop or a setting seen while the
        // microphone delivers nothing (a lost device).
        if (r == Pipeline::Pass::idle) {
            // Pairs with the input callback's fence: a block it pushed before it could see
            // what this pass now wants is seen here instead, and is not slept through.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (!p.input_waiting()) bell.wait(seen, IDLE_WAIT);
        }
    }
}

} // namespace engine
