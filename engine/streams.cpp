#include "engine/streams.hpp"

#include <algorithm>

#include "engine/devices.hpp"
#include "engine/worker.hpp"
#include "platform/report/report.hpp"
#include "platform/runtime/runtime.hpp"

namespace engine {

namespace audio = platform::audio;

uint32_t buffer_frames(const std::optional<audio::BufferRange>& range) {
    if (!range) return 0;
    if (range->min > 256) return range->min;
    return std::min<uint32_t>(256, range->max);
}

Playout::Playout(Consumer ring, std::shared_ptr<Shared> shared, uint32_t rate, size_t largest_block,
                 size_t start_block)
    : scratch_(std::max(largest_block, SCRATCH), 0.0f), ring_(std::move(ring)),
      shared_(std::move(shared)), per_ms_(rate / 1000),
      target_(std::min(2 * per_ms_ + start_block, 40 * per_ms_)), rate_(rate) {}

size_t Playout::start_level() const {
    constexpr auto R = std::memory_order_relaxed;
    return size_t(uint64_t(shared_->chunk_samples.load(R)) * rate_ / 16000) + target_;
}

void Playout::fill(size_t n, size_t block) {
    constexpr auto R = std::memory_order_relaxed;
    Shared& sh = *shared_;
    const size_t chunk = size_t(uint64_t(sh.chunk_samples.load(R)) * rate_ / 16000);
    const size_t level = chunk + target_;

    size_t avail = ring_.available();
    if (!primed_ && avail >= level) {
        // Primed again: whatever came in above the start level would stay as added delay.
        primed_ = true;
        if (avail > level) {
            const size_t dropped = ring_.skip(avail - level);
            avail -= dropped;
            trimmed(dropped);
        }
        low_ = avail;
        watched_ = 0;
    }
    // A backlog beyond what one more chunk and this block explain is cut back to the start
    // level.
    if (primed_ && avail > level + chunk + block) {
        const size_t dropped = ring_.skip(avail - level);
        avail -= dropped;
        trimmed(dropped);
    }
    if (primed_) {
        // The queue's low-water mark over a while of pulls is delay that no arrival pattern
        // needed beyond the block and the target: it is dropped, so the delay settles at the
        // same level whatever the phase of the worker's chunks was when playing began. The
        // window is long enough to see a busy machine's late chunks, and a drop is an audible
        // skip, so it happens at most once a window.
        low_ = std::min(low_, avail);
        largest_ = std::max(largest_, block);
        watched_ += n;
        if (watched_ >= std::max(2 * (chunk + largest_), TRIM_WINDOW_MS * per_ms_)) {
            // The device's largest block in the window, since its requests may vary.
            const size_t keep = largest_ + target_ + per_ms_;
            if (low_ > keep + per_ms_) {
                const size_t dropped = ring_.skip(low_ - keep);
                avail -= dropped;
                trimmed(dropped);
            }
            low_ = SIZE_MAX;
            largest_ = 0;
            watched_ = 0;
        }
    }

    size_t got = 0;
    if (primed_) {
        got = ring_.pop(std::span<float>(scratch_.data(), n));
        if (got < n) {
            // The ring ran dry while playing: one dropout, silence for the rest.
            primed_ = false;
            target_ = std::min(target_ + 2 * per_ms_, 40 * per_ms_);
            // A dropout within a few seconds of a step down says the margin was still needed:
            // the next wait is twice as long (up to MAX_HOLD_MS); otherwise it is HOLD_MS again.
            hold_ms_ = since_step_ < RECENT_STEP_MS * per_ms_ ? std::min(2 * hold_ms_, MAX_HOLD_MS)
                                                              : HOLD_MS;
            since_step_ = SIZE_MAX;
            calm_ = 0;
            slack_ = SIZE_MAX;
            sh.dropouts.fetch_add(1, R);
        } else {
            if (since_step_ != SIZE_MAX) since_step_ += n;
            if (target_ > 2 * per_ms_) {
                // The margin a dropout added goes again once playing has been calm for seconds:
                // a single stall must not cost delay for the rest of the session, but a busy
                // machine stalls again and again, and each dropout is a break users hear. After
                // the wait the margin comes down every STEP_MS, by no more than the queue had to
                // spare over the whole step beyond GUARD_MS (and at most MAX_STEP_MS): a queue
                // that came close to running dry keeps its margin.
                calm_ += n;
                slack_ = std::min(slack_, avail - n);
                const size_t hold = hold_ms_ * per_ms_, step = STEP_MS * per_ms_;
                if (calm_ >= hold + step) {
                    const size_t guard = GUARD_MS * per_ms_;
                    if (slack_ > guard) {
                        const size_t down = std::min(
                            {target_ - 2 * per_ms_, slack_ - guard, MAX_STEP_MS * per_ms_});
                        target_ -= down;
                        since_step_ = 0;
                    }
                    calm_ -= step;
                    slack_ = SIZE_MAX;
                }
            }
        }
    }
    // The queue the next sample waits behind.
    sh.out_queue.store(uint32_t(avail - got), R);
    std::fill(scratch_.begin() + std::ptrdiff_t(got), scratch_.begin() + std::ptrdiff_t(n), 0.0f);
    last_ = n;
    if (OutputMixer* m = sh.mixer()) m->mix(std::span<float>(scratch_.data(), n), rate_);
}

void Playout::taps(size_t n) {
    Shared& sh = *shared_;
    std::span<const float> b(scratch_.data(), n);
    auto feed = [&](std::optional<Producer>& tap) {
        if (tap && !b.empty()) tap->push(b);
    };
    sh.pick_up_recorder(recorder_tap_);
    feed(recorder_tap_);
    sh.pick_up_monitor(monitor_tap_);
    feed(monitor_tap_);
}

namespace {

void input_error(const std::string& text) {
    platform::report::log_error("background", "input_stream", text);
}
void output_error(const std::string& text) {
    platform::report::log_error("background", "output_stream", text);
}

using Built = std::expected<std::unique_ptr<audio::Stream>, StartError>;

Built typed(std::expected<std::unique_ptr<audio::Stream>, std::string> r) {
    if (r) return std::move(*r);
    return std::unexpected(StartError{StartReason::other, std::move(r.error())});
}

Built build_input(audio::Host& host, const audio::Device& dev, const audio::StreamConfig& cfg,
                  audio::StreamSpec spec, std::shared_ptr<Shared> shared, Producer ring) {
    Built out = std::unexpected(StartError{
        StartReason::sample_format, "Microphone sample format " + cfg.name() + " isn't supported"});
    InputCallback cb(std::move(shared), std::move(ring), cfg.channels);
    with_sample_type(cfg.format, [&](auto sample) {
        using T = decltype(sample);
        out = typed(audio::build_input<T>(host, dev, spec, std::move(cb), input_error));
    });
    return out;
}

Built build_output(audio::Host& host, const audio::Device& dev, const audio::StreamConfig& cfg,
                   audio::StreamSpec spec, Playout playout) {
    Built out = std::unexpected(StartError{
        StartReason::sample_format, "Output sample format " + cfg.name() + " isn't supported"});
    OutputCallback cb(std::move(playout), cfg.channels);
    with_sample_type(cfg.format, [&](auto sample) {
        using T = decltype(sample);
        out = typed(audio::build_output<T>(host, dev, spec, std::move(cb), output_error));
    });
    return out;
}

audio::StreamSpec spec_of(const audio::StreamConfig& c) {
    return audio::StreamSpec{c.channels, c.rate, c.format, buffer_frames(c.buffer_range)};
}

} // namespace

std::expected<OpenStreams, StartError> open_streams(const std::optional<std::string>& input_id,
                                                    const std::optional<std::string>& output_id,
                                                    std::shared_ptr<Shared> shared) {
    auto other = [](std::string t) {
        return std::unexpected(StartError{StartReason::other, std::move(t)});
    };
    auto host = audio::default_host();
    auto in_dev = find_input(*host, input_id);
    if (!in_dev) {
        const bool none = in_dev.error() == NO_MICROPHONE;
        return std::unexpected(
            StartError{none ? StartReason::no_microphone : StartReason::other, in_dev.error()});
    }
    auto in_cfg = host->default_config(*in_dev, audio::Direction::Input);
    if (!in_cfg) return other(in_cfg.error());
    auto out_dev = find_output(*host, output_id);
    if (!out_dev) {
        const bool none = out_dev.error() == NO_OUTPUT;
        return std::unexpected(
            StartError{none ? StartReason::no_output : StartReason::other, out_dev.error()});
    }
    auto out_cfg = host->default_config(*out_dev, audio::Direction::Output);
    if (!out_cfg) return other(out_cfg.error());
    if (in_cfg->rate == 0 || out_cfg->rate == 0) return other("the device reports no sample rate");
    // From here on the converter, its resamplers and the echo canceller are built for these
    // rates, before the worker first runs.
    shared->set_rates(in_cfg->rate, out_cfg->rate);

    auto [in_prod, in_cons] = make_ring(in_cfg->rate);
    auto [out_prod, out_cons] = make_ring(out_cfg->rate);

    OpenStreams o;
    auto input = build_input(*host, *in_dev, *in_cfg, spec_of(*in_cfg), shared, std::move(in_prod));
    if (!input) return std::unexpected(input.error());
    o.input = std::move(*input);
    const audio::StreamSpec out_spec = spec_of(*out_cfg);
    const size_t largest = std::max<size_t>(Playout::SCRATCH, size_t(out_spec.buffer_frames) * 8);
    auto output = build_output(
        *host, *out_dev, *out_cfg, out_spec,
        Playout(std::move(out_cons), shared, out_cfg->rate, largest, out_spec.buffer_frames));
    if (!output) return std::unexpected(output.error());
    o.output = std::move(*output);
    o.info.output_name = device_name(*out_dev);

    Resampler in_rs(in_cfg->rate, 16000);
    Resampler out_rs(16000, out_cfg->rate);
    o.info.in_rate = in_cfg->rate;
    o.info.out_rate = out_cfg->rate;
    o.info.resample_ms =
        (float(in_rs.half()) / float(in_cfg->rate) + float(out_rs.half()) / 16000.0f) * 1000.0f;

    try {
        o.info.worker = platform::runtime::spawn_named(
            "voice-worker", [args = std::make_shared<WorkerArgs>(WorkerArgs{
                                 shared, std::move(in_cons), std::move(out_prod), std::move(in_rs),
                                 std::move(out_rs), in_cfg->rate, out_cfg->rate})]() mutable {
                worker(std::move(*args));
            });
    } catch (const std::system_error& e) {
        return other(e.what());
    }
    auto stop_worker = [&] {
        shared->request_stop();
        o.input.reset();
        o.output.reset();
        o.info.worker.join();
    };
    if (auto r = o.input->play(); !r) {
        stop_worker();
        return other(r.error());
    }
    if (auto r = o.output->play(); !r) {
        stop_worker();
        return other(r.error());
    }
    o.info.input_name = device_name(*in_dev);
    return o;
}

} // namespace engine
