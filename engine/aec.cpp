/*
 * Turns a user tuning into an AEC3 configuration and runs the WebRTC module on two mono streams
 * cut into 10 ms frames. Far-end blocks enter through render, microphone blocks through capture,
 * and each side keeps its own partial frame between calls. Capture mixes the module's output with
 * the untouched input by the tuned amount, then saves the module's figures for metrics to return.
 * When the module could not be built, capture still emits whole frames, unprocessed, and render
 * does nothing. The delay and decibel helpers at the end are pure functions that saturate their
 * results.
 */
#include "engine/aec.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_canceller3_factory.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"

namespace engine::aec {

namespace json = platform::json;

// An absent engine name counts as no; testing the optional before the comparison keeps it from
// being dereferenced while empty.
bool wanted_at_start(bool echo_cancel, std::optional<std::string_view> echo_engine) {
    return echo_cancel && echo_engine && *echo_engine == "webrtc";
}

namespace {

using Cfg = webrtc::EchoCanceller3Config;

// The module's checks demand enr_transparent < enr_suppress. Its validation clamps both to
// the same ceiling for strong scaling (suppression near 0), so a clamped pair is put back in
// the order the tuning gave it, keeping the tuning's ratio under the clamped ceiling.
void keep_order(Cfg::Suppressor::MaskingThresholds& m, float transparent, float suppress) {
    if (m.enr_transparent < m.enr_suppress) return;
    // If 300 and 400 were both clamped to a ceiling C, suppress stays C and transparent becomes
    // 0.75 C.
    if (suppress > 0.0f && transparent < suppress)
        m.enr_transparent = m.enr_suppress * (transparent / suppress);
    // The ratio can round to 1, or be unusable because the tuning itself was not in order; the
    // next float below suppress then gives the smallest strict gap.
    if (!(m.enr_transparent < m.enr_suppress))
        m.enr_transparent = std::nextafter(m.enr_suppress, 0.0f);
}

// Builds the configuration in three steps: scale the masks, let the module clamp them, restore
// their order. Both create and configure call it, so the reported figures are those the module
// receives.
Cfg aec3_config(const Tuning& t) {
    // std::clamp would let NaN through, so a suppression that is not finite is replaced by 0.6
    // first.
    float s = std::isfinite(t.suppression) ? std::clamp(t.suppression, 0.0f, 1.0f) : 0.6f;
    // The scale runs exponentially from 1000 at suppression 0 to 1 at suppression 1; 0.6 gives
    // about 15.8. Larger thresholds mean gentler suppression.
    float p = std::pow(1000.0f, 1.0f - s);
    // Only full suppression, where p is exactly 1, gets 0.25, which lets the gain fall faster per
    // step.
    float dec = p > 1.0f ? 0.5f : 0.25f;

    Cfg c;
    using Mask3 = Cfg::Suppressor::MaskingThresholds;
    auto& normal = c.suppressor.normal_tuning;
    auto& near = c.suppressor.nearend_tuning;
    normal.mask_lf = Mask3(0.3f * p, 0.4f * p, 0.3f);
    normal.mask_hf = Mask3(0.07f * 1.5f * p, 0.1f * 1.5f * p, 0.3f);
    near.mask_lf = Mask3(1.09f * p, 1.1f * p, 0.3f);
    near.mask_hf = Mask3(0.1f * 1.5f * p, 0.3f * 1.5f * p, 0.3f);
    normal.max_inc_factor = near.max_inc_factor = 2.0f;
    normal.max_dec_factor_lf = near.max_dec_factor_lf = dec;
    // Copies taken before validation, since the clamped values no longer tell the tuning's ratios.
    const Mask3 wanted[4] = {normal.mask_lf, normal.mask_hf, near.mask_lf, near.mask_hf};

    auto& d = c.suppressor.dominant_nearend_detection;
    // With talkOver, near-end speech is recognised more readily and held longer: 6 triggers
    // instead of 12, an SNR bar of 10 instead of 30, and a hold of 100 instead of 50.
    if (t.talkOver) {
        d.enr_threshold = 1.0f;
        d.enr_exit_threshold = 10.0f;
        d.snr_threshold = 10.0f;
        d.hold_duration = 100;
        d.trigger_threshold = 6;
    } else {
        d.enr_threshold = 0.25f;
        d.enr_exit_threshold = 10.0f;
        d.snr_threshold = 30.0f;
        d.hold_duration = 50;
        d.trigger_threshold = 12;
    }
    d.use_during_initial_phase = true;
    d.use_unbounded_echo_spectrum = true;

    Cfg::Validate(&c);
    // Same order as `wanted`, because the loop pairs the two arrays by index.
    Mask3* got[4] = {&normal.mask_lf, &normal.mask_hf, &near.mask_lf, &near.mask_hf};
    for (int i = 0; i < 4; ++i)
        keep_order(*got[i], wanted[i].enr_transparent, wanted[i].enr_suppress);
    return c;
}

// An amount that is not finite means fully processed output.
float amount_of(const Tuning& t) {
    return std::isfinite(t.amount) ? std::clamp(t.amount, 0.0f, 1.0f) : 1.0f;
}

Mask mask_of(const Cfg::Suppressor::MaskingThresholds& m) {
    return {m.enr_transparent, m.enr_suppress, m.emr_transparent};
}

SuppressorTuning tuning_of(const Cfg::Suppressor::Tuning& t) {
    return {mask_of(t.mask_lf), mask_of(t.mask_hf), t.max_inc_factor, t.max_dec_factor_lf};
}

// The module's logging is process-wide, so it is silenced once, however many cancellers are
// created.
void quiet_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        rtc::LogMessage::LogToDebug(rtc::LS_NONE);
        rtc::LogMessage::SetLogToStderr(false);
    });
}

// Whole frames are processed straight from the caller's block; only a partial frame is kept.
struct Framer {
    std::vector<float> part;
    size_t have = 0;
    explicit Framer(size_t frame) : part(frame, 0.0f) {}

    // The pointer given to `frame` is valid only during that call. With frames of 480, a block of
    // 700 yields one frame and keeps 220; the next 700 first spends 260 on completing that frame,
    // then keeps 440.
    template <class F> void feed(std::span<const float> x, F&& frame) {
        size_t n = part.size();
        if (have > 0) {
            size_t take = std::min(n - have, x.size());
            std::copy_n(x.begin(), take, part.begin() + static_cast<ptrdiff_t>(have));
            have += take;
            x = x.subspan(take);
            // Still short of a frame: the block has been used up and nothing is emitted.
            if (have < n) return;
            frame(part.data());
            have = 0;
        }
        while (x.size() >= n) {
            frame(x.data());
            x = x.subspan(n);
        }
        std::copy(x.begin(), x.end(), part.begin());
        have = x.size();
    }
};

} // namespace

Configuration configure(const Tuning& t) {
    Cfg c = aec3_config(t);
    const auto& d = c.suppressor.dominant_nearend_detection;
    return {tuning_of(c.suppressor.normal_tuning),
            tuning_of(c.suppressor.nearend_tuning),
            {d.enr_threshold, d.enr_exit_threshold, d.snr_threshold, d.hold_duration,
             d.trigger_threshold, d.use_during_initial_phase, d.use_unbounded_echo_spectrum},
            t.highPass,
            amount_of(t)};
}

struct Echo::Impl {
    rtc::scoped_refptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig capture_config, render_config;
    Framer capture_in, render_in;
    std::vector<float> capture_out, render_out;
    float amount = 1.0f;
    Metrics last;

    // A frame is a hundredth of the rate, so 48000 gives 480 samples; the minimum of 1 keeps
    // Framer's loop finite at very low rates.
    Impl(uint32_t in_rate, uint32_t out_rate)
        : capture_config(static_cast<int>(in_rate), 1),
          render_config(static_cast<int>(out_rate), 1),
          capture_in(std::max<uint32_t>(in_rate / 100, 1)),
          render_in(std::max<uint32_t>(out_rate / 100, 1)),
          capture_out(std::max<uint32_t>(in_rate / 100, 1), 0.0f),
          render_out(std::max<uint32_t>(out_rate / 100, 1), 0.0f) {}
};

Echo Echo::create(const Tuning& t, uint32_t in_rate, uint32_t out_rate) {
    quiet_logging();
    auto impl = std::make_unique<Impl>(in_rate, out_rate);
    webrtc::AudioProcessing::Config apc;
    apc.echo_canceller.enabled = true;
    apc.echo_canceller.mobile_mode = false;
    apc.echo_canceller.enforce_high_pass_filtering = t.highPass;
    // The remaining processing stages are switched off, so that echo cancellation and its optional
    // high-pass are what shapes the microphone signal.
    apc.high_pass_filter.enabled = false;
    apc.noise_suppression.enabled = false;
    apc.transient_suppression.enabled = false;
    apc.gain_controller1.enabled = false;
    apc.gain_controller2.enabled = false;
    impl->apm =
        webrtc::AudioProcessingBuilder()
            .SetConfig(apc)
            .SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(aec3_config(t)))
            .Create();
    impl->amount = amount_of(t);
    // Creation may yield no module; the Echo is returned anyway and passes the microphone through.
    if (impl->apm) {
        webrtc::ProcessingConfig pc;
        pc.input_stream() = impl->capture_config;
        pc.output_stream() = impl->capture_config;
        pc.reverse_input_stream() = impl->render_config;
        pc.reverse_output_stream() = impl->render_config;
        impl->apm->Initialize(pc);
    }
    return Echo(std::move(impl));
}

// Defined here, where Impl is complete, as unique_ptr needs that to destroy it. A moved-from Echo
// holds no Impl and must be assigned again before its other methods are called.
Echo::Echo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Echo::Echo(Echo&&) noexcept = default;
Echo& Echo::operator=(Echo&&) noexcept = default;
Echo::~Echo() = default;

uint32_t Echo::capture_frame() const { return static_cast<uint32_t>(impl_->capture_out.size()); }
uint32_t Echo::render_frame() const { return static_cast<uint32_t>(impl_->render_out.size()); }

void Echo::capture(std::span<const float> x, std::vector<float>& out) {
    out.clear();
    Impl& m = *impl_;
    size_t n = m.capture_out.size();
    bool processed = false;
    m.capture_in.feed(x, [&](const float* f) {
        processed = true;
        // The module writes to a separate buffer, so `f` remains the dry signal for the mix and
        // for the fallback below.
        float* dst = m.capture_out.data();
        int r = m.apm ? m.apm->ProcessStream(&f, m.capture_config, m.capture_config, &dst)
                      : webrtc::AudioProcessing::kUnspecifiedError;
        const float* o = dst;
        if (r != webrtc::AudioProcessing::kNoError) {
            out.insert(out.end(), f, f + n); // a refused frame passes unprocessed
        } else if (m.amount == 1.0f) {
            out.insert(out.end(), o, o + n);
        } else {
            // With amount 0.75, an output of 0.2 and an input of 0.6 give 0.15 + 0.15 = 0.3.
            float a = m.amount, b = 1.0f - m.amount;
            for (size_t i = 0; i < n; ++i)
                out.push_back(a * o[i] + b * f[i]);
        }
    });
    // The module hands its figures over through a one-slot queue that a read empties; read
    // after every pass so that the slot holds the latest frame's figures, not an old one.
    if (processed && m.apm) {
        webrtc::AudioProcessingStats st = m.apm->GetStatistics();
        // Cleared first, so a figure the module does not report this time reads as absent rather
        // than stale.
        m.last = {};
        if (st.echo_return_loss) m.last.erl_db = *st.echo_return_loss;
        if (st.echo_return_loss_enhancement) m.last.erle_db = *st.echo_return_loss_enhancement;
        if (st.delay_ms) m.last.delay_ms = *st.delay_ms;
    }
}

void Echo::render(std::span<const float> y) {
    Impl& m = *impl_;
    if (!m.apm) return;
    m.render_in.feed(y, [&](const float* f) {
        // The module requires a destination, but its far-end output is dropped; the caller's
        // samples are not altered.
        float* dst = m.render_out.data();
        (void)m.apm->ProcessReverseStream(&f, m.render_config, m.render_config, &dst);
    });
}

void Echo::set_delay(int32_t ms) {
    if (impl_->apm) impl_->apm->set_stream_delay_ms(ms);
}

Metrics Echo::metrics() const { return impl_->last; }

namespace {
// Saturating float to int32: not-a-number gives 0.
int32_t to_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}
} // namespace

int32_t delay_hint(std::optional<float> tuned_delay_ms, uint32_t out_queue, uint32_t out_block,
                   uint32_t in_block, uint32_t in_rate, uint32_t out_rate) {
    float d;
    // Zero, negative and NaN all fail this test and fall back to the estimate.
    if (tuned_delay_ms && *tuned_delay_ms > 0.0f) {
        d = *tuned_delay_ms;
    } else {
        uint32_t queued = out_queue + out_block; // wraps, as the figures do
        // At 48000 on both sides, 960 queued plus blocks of 480 each way give 30 ms + 10 ms = 40.
        d = (static_cast<float>(queued) / static_cast<float>(out_rate) +
             static_cast<float>(in_block) / static_cast<float>(in_rate)) *
            1000.0f;
    }
    // Saturating before the clamp matters: a rate of 0 can make `d` infinite, which then ends up
    // as 500, while NaN gives 0.
    return std::clamp(to_i32(std::round(d)), 0, 500);
}

// 12.34 dB becomes 123.
int32_t tenths(std::optional<double> db) {
    if (!db || !std::isfinite(*db)) return std::numeric_limits<int32_t>::min();
    return to_i32(std::round(*db * 10.0));
}

} // namespace engine::aec
