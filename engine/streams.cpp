#include "engine/streams.hpp"

#include <algorithm>

#include "platform/report/report.hpp"
#include "engine/devices.hpp"
#include "engine/worker.hpp"
#include "platform/runtime/runtime.hpp"

namespace engine {

namespace audio = platform::audio;

uint32_t buffer_frames(const std::optional<audio::BufferRange>& range) {
    if (!range) return 0;
    if (range->min > 256) return range->min;
    return std::min<uint32_t>(256, range->max);
}

Playout::Playout(Consumer ring, std::shared_ptr<Shared> shared, uint32_t rate)
    : ring_(std::move(ring)), shared_(std::move(shared)), per_ms_(rate / 1000),
      target_(2 * (rate / 1000)), rate_(rate) {
    scratch_.reserve(8192);
}

void Playout::fill(size_t n) {
    constexpr auto R = std::memory_order_relaxed;
    Shared& sh = *shared_;
    scratch_.resize(n); // grows only when a device asks for more than it ever did
    sh.out_block.store(uint32_t(n), R);
    const size_t level =
        size_t(uint64_t(sh.chunk_samples.load(R)) * rate_ / 16000) + target_;
    sh.out_queue.store(uint32_t(level), R);

    size_t avail = ring_.available();
    if (!primed_ && avail >= level) primed_ = true;
    if (primed_ && avail > 3 * level + n) ring_.skip(avail - level);

    size_t got = 0;
    if (primed_) {
        got = ring_.pop(std::span<float>(scratch_.data(), n));
        if (got < n) {
            // The ring ran dry while playing: one dropout, silence for the rest.
            primed_ = false;
            target_ = std::min(target_ + 2 * per_ms_, 40 * per_ms_);
            sh.dropouts.fetch_add(1, R);
        }
    }
    std::fill(scratch_.begin() + std::ptrdiff_t(got), scratch_.end(), 0.0f);
    if (sh.mixer) sh.mixer->mix(std::span<float>(scratch_.data(), n), rate_);
}

namespace {
void pick_up(std::atomic<bool>& dirty, Slot<Producer>& slot, std::optional<Producer>& tap) {
    if (!dirty.load(std::memory_order_relaxed)) return;
    auto t = slot.try_take_clearing(dirty);
    // A busy slot keeps its flag; the next callback tries again. The replaced writing end
    // is released here, and its reader sees the writer gone.
    if (t.locked && t.change) tap = std::move(*t.change);
}
void feed(std::optional<Producer>& tap, std::span<const float> b) {
    if (tap && !b.empty()) tap->push(b);
}
} // namespace

void Playout::taps(size_t n) {
    Shared& sh = *shared_;
    std::span<const float> b(scratch_.data(), n);
    pick_up(sh.recorder_dirty, sh.pending_recorder, recorder_tap_);
    feed(recorder_tap_, b);
    pick_up(sh.monitor_dirty, sh.pending_monitor, monitor_tap_);
    feed(monitor_tap_, b);
}

namespace {

void input_error(const std::string& text) { platform::report::log_error("background", "input_stream", text); }
void output_error(const std::string& text) {
    platform::report::log_error("background", "output_stream", text);
}

std::expected<std::unique_ptr<audio::Stream>, std::string>
build_input(audio::Host& host, const audio::Device& dev, const audio::StreamConfig& cfg,
            audio::StreamSpec spec, std::shared_ptr<Shared> shared, Producer ring) {
    std::expected<std::unique_ptr<audio::Stream>, std::string> out =
        std::unexpected("Microphone sample format " + cfg.name() + " isn't supported");
    InputCallback cb(std::move(shared), std::move(ring), cfg.channels);
    with_sample_type(cfg.format, [&](auto sample) {
        using T = decltype(sample);
        out = audio::build_input<T>(host, dev, spec, std::move(cb), input_error);
    });
    return out;
}

std::expected<std::unique_ptr<audio::Stream>, std::string>
build_output(audio::Host& host, const audio::Device& dev, const audio::StreamConfig& cfg,
             audio::StreamSpec spec, Playout playout) {
    std::expected<std::unique_ptr<audio::Stream>, std::string> out =
        std::unexpected("Output sample format " + cfg.name() + " isn't supported");
    OutputCallback cb(std::move(playout), cfg.channels);
    with_sample_type(cfg.format, [&](auto sample) {
        using T = decltype(sample);
        out = audio::build_output<T>(host, dev, spec, std::move(cb), output_error);
    });
    return out;
}

audio::StreamSpec spec_of(const audio::StreamConfig& c) {
    return audio::StreamSpec{c.channels, c.rate, c.format, buffer_frames(c.buffer_range)};
}

} // namespace

std::expected<OpenStreams, std::string> open_streams(const std::optional<std::string>& input_id,
                                                     const std::optional<std::string>& output_id,
                                                     std::shared_ptr<Shared> shared) {
    auto host = audio::default_host();
    auto in_dev = find_input(*host, input_id);
    if (!in_dev) return std::unexpected(in_dev.error());
    auto in_cfg = host->default_config(*in_dev, audio::Direction::Input);
    if (!in_cfg) return std::unexpected(in_cfg.error());
    auto out_dev = find_output(*host, output_id);
    if (!out_dev) return std::unexpected(out_dev.error());
    auto out_cfg = host->default_config(*out_dev, audio::Direction::Output);
    if (!out_cfg) return std::unexpected(out_cfg.error());
    if (in_cfg->rate == 0 || out_cfg->rate == 0)
        return std::unexpected(std::string("the device reports no sample rate"));
    shared->out_rate.store(out_cfg->rate, std::memory_order_relaxed);

    auto [in_prod, in_cons] = make_ring(in_cfg->rate);
    auto [out_prod, out_cons] = make_ring(out_cfg->rate);

    OpenStreams o;
    auto input = build_input(*host, *in_dev, *in_cfg, spec_of(*in_cfg), shared,
                             std::move(in_prod));
    if (!input) return std::unexpected(input.error());
    o.input = std::move(*input);
    auto output = build_output(*host, *out_dev, *out_cfg, spec_of(*out_cfg),
                               Playout(std::move(out_cons), shared, out_cfg->rate));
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
            "voice-worker",
            [args = std::make_shared<WorkerArgs>(WorkerArgs{shared, std::move(in_cons),
                                                            std::move(out_prod), std::move(in_rs),
                                                            std::move(out_rs), in_cfg->rate,
                                                            out_cfg->rate})]() mutable {
                worker(std::move(*args));
            });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    auto stop_worker = [&] {
        shared->stop.store(true, std::memory_order_relaxed);
        o.input.reset();
        o.output.reset();
        o.info.worker.join();
    };
    if (auto r = o.input->play(); !r) {
        stop_worker();
        return std::unexpected(r.error());
    }
    if (auto r = o.output->play(); !r) {
        stop_worker();
        return std::unexpected(r.error());
    }
    o.info.input_name = device_name(*in_dev);
    return o;
}

} // namespace engine
