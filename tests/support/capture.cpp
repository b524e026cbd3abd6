/*
 * Records and plays audio through the device layer's PulseAudio host, and measures what was
 * recorded. Both constructors take the same path: get a host, find the device by its key, build a
 * stream, start it. The first step that fails leaves its message in error_ and ends the path, so a
 * caller checks error() before using the object. The capture callback appends mono samples under
 * the mutex and wakes wait_for; frequency builds on wait_for and samples.
 */
#include "tests/support/capture.hpp"

#include <algorithm>
#include <cmath>

namespace support {

namespace audio = platform::audio;

Capture::Capture(const std::string& key) {
    auto h = audio::pulse_host();
    if (!h) {
        error_ = h.error();
        return;
    }
    host_ = std::move(*h);
    auto dev = host_->find(audio::DeviceId{"pulseaudio", key});
    if (!dev) {
        error_ = "no source " + key;
        return;
    }
    auto cfg = host_->default_config(*dev, audio::Direction::Input);
    if (!cfg) {
        error_ = cfg.error();
        return;
    }
    rate_ = cfg->rate;
    size_t ch = cfg->channels;
    audio::StreamSpec spec{cfg->channels, cfg->rate, audio::SampleFormat::F32, 256};
    auto s = audio::build_input<float>(
        *host_, *dev, spec,
        [this, ch](std::span<const float> x) {
            std::lock_guard lk(mu_);
            // Samples come interleaved, ch to a frame, and each frame is averaged: stereo 0.2 and
            // 0.6 give 0.4. An incomplete frame at the end is not read.
            for (size_t f = 0; f + ch <= x.size(); f += ch) {
                float sum = 0;
                for (size_t k = 0; k < ch; ++k)
                    sum += x[f + k];
                got_.push_back(sum / float(ch));
            }
            cv_.notify_all();
        },
        [](const std::string&) {});
    if (!s) {
        error_ = s.error();
        return;
    }
    stream_ = std::move(*s);
    if (auto r = stream_->play(); !r) error_ = r.error();
}

bool Capture::wait_for(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return got_.size() >= n; });
}

std::vector<float> Capture::samples() {
    std::lock_guard lk(mu_);
    return got_;
}

Player::Player(const std::string& sink_key, uint32_t rate, std::function<float()> next) {
    auto h = audio::pulse_host();
    if (!h) {
        error_ = h.error();
        return;
    }
    host_ = std::move(*h);
    auto dev = host_->find(audio::DeviceId{"pulseaudio", sink_key});
    if (!dev) {
        error_ = "no sink " + sink_key;
        return;
    }
    audio::StreamSpec spec{1, rate, audio::SampleFormat::F32, 256};
    auto s = audio::build_output<float>(
        *host_, *dev, spec,
        [next = std::move(next)](std::span<float> b) {
            for (float& x : b)
                x = next();
        },
        [](const std::string&) {});
    if (!s) {
        error_ = s.error();
        return;
    }
    stream_ = std::move(*s);
    if (auto r = stream_->play(); !r) error_ = r.error();
}

float peak(const std::vector<float>& v, size_t from, size_t to) {
    float p = 0;
    for (size_t i = from; i < std::min(to, v.size()); ++i)
        p = std::max(p, std::fabs(v[i]));
    return p;
}

double frequency(Capture& cap, double seconds) {
    size_t n = size_t(cap.rate() * seconds);
    // Waiting for the present count plus n makes the window below wholly newer than this call. At
    // 48000 Hz, 0.5 s is 24000 samples.
    if (n < 2 || !cap.wait_for(cap.samples().size() + n)) return 0;
    auto s = cap.samples();
    std::vector<float> w(s.end() - std::ptrdiff_t(n), s.end());
    // With a peak of 0.5, a rise counts above 0.1, and the next one only after a dip below -0.1.
    float top = peak(w) * 0.2f;
    size_t first = 0, last = 0, rises = 0;
    bool below = w[0] < 0;
    for (size_t i = 1; i < w.size(); ++i) {
        if (below && w[i] > top) {
            below = false;
            if (rises == 0) first = i;
            last = i;
            ++rises;
        } else if (!below && w[i] < -top) {
            below = true;
        }
    }
    if (rises < 2) return 0;
    // N rises enclose N - 1 periods: 150 rises spread over 23840 samples at 48000 Hz give 149 *
    // 48000 / 23840 = 300 Hz.
    return double(rises - 1) * cap.rate() / double(last - first);
}

} // namespace support
