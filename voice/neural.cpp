#include "voice/neural.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/runtime/runtime.hpp"

namespace voice {

// ---- Tensors ----

namespace {
void add_states(NetTensors& t, const std::vector<unsigned>& sizes) {
    for (size_t k = 0; k < sizes.size(); ++k) {
        int64_t n = sizes[k];
        t.inputs.push_back({"state_in_" + std::to_string(k), {1, n}, false});
        t.outputs.push_back({"state_out_" + std::to_string(k), {1, n}, false});
    }
}
} // namespace

NetTensors phone_tensors(const NeuralSpec& s) {
    NetTensors t{{{"audio", {1, s.phone_window}, false}}, {{"phone", {1, s.phone_dim}, false}}};
    add_states(t, s.phone_states);
    return t;
}

NetTensors pitch_tensors(const NeuralSpec& s) {
    NetTensors t{{{"audio", {1, s.pitch_window}, false}},
                 {{"logits", {1, s.pitch_bins}, false}, {"feats", {1, 3}, false}}};
    add_states(t, s.pitch_states);
    return t;
}

NetTensors decoder_tensors(const NeuralSpec& s) {
    NetTensors t{
        {{"phone", {1, s.phone_dim}, false}, {"f0_bin", {1}, true}, {"side", {1, 4}, false}},
        {{"frame", {1, 2 * int64_t{s.bands}}, false}}};
    add_states(t, s.decoder_states);
    return t;
}

// ---- NeuralVoice ----

namespace {

std::expected<Tensor*, std::string> find(Network& net, bool in, std::string_view name,
                                         std::string_view net_name, size_t size,
                                         bool int64 = false) {
    Tensor* t = in ? net.input(name) : net.output(name);
    std::string what = std::string(net_name) + " network: ";
    if (!t) return std::unexpected(what + "no " + (in ? "input " : "output ") + std::string(name));
    if (t->spec.is_int64 != int64)
        return std::unexpected(what + std::string(name) + " is not " + (int64 ? "int64" : "float"));
    if (size && t->size() != size)
        return std::unexpected(what + std::string(name) + " has " + std::to_string(t->size()) +
                               " values, expected " + std::to_string(size));
    return t;
}

int64_t round_bins(double x) {
    if (std::isnan(x)) return 0;
    double r = std::round(x);
    if (r >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (r <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

} // namespace

std::expected<std::unique_ptr<NeuralVoice>, std::string>
NeuralVoice::create(Networks nets, const NeuralSpec& spec, float target_f0, bool live,
                    unsigned threads) {
    if (!nets.phone || !nets.pitch || !nets.decoder) return std::unexpected("a network is missing");
    std::unique_ptr<NeuralVoice> v(new NeuralVoice());
    v->spec_ = spec;
    v->live_ = live;
    v->target_f0 = target_f0;
    v->pitch_bins = spec.pitch_bins;
    v->pitch_bins_per_octave = spec.pitch_bins_per_octave;
    v->phone_ = std::move(nets.phone);
    v->pitch_ = std::move(nets.pitch);

    auto need = [](auto r, Tensor*& slot) -> std::optional<std::string> {
        if (!r) return r.error();
        slot = *r;
        return std::nullopt;
    };
    Network& ph = *v->phone_;
    Network& pi = *v->pitch_;
    Network& de = *nets.decoder;
    for (auto e : {need(find(ph, true, "audio", "phone", spec.phone_window), v->phone_in_),
                   need(find(ph, false, "phone", "phone", spec.phone_dim), v->phone_out_),
                   need(find(pi, true, "audio", "pitch", spec.pitch_window), v->pitch_in_),
                   need(find(pi, false, "logits", "pitch", spec.pitch_bins), v->logits_),
                   need(find(pi, false, "feats", "pitch", 3), v->feats_),
                   need(find(de, true, "phone", "decoder", spec.phone_dim), v->dec_.phone),
                   need(find(de, true, "f0_bin", "decoder", 1, true), v->dec_.bin),
                   need(find(de, true, "side", "decoder", 4), v->dec_.side),
                   need(find(de, false, "frame", "decoder", 2 * spec.bands), v->dec_.frame)})
        if (e) return std::unexpected(*e);
    v->dec_.net = std::move(nets.decoder);
    v->dec_.bands = spec.bands;
    v->vocoder_ = Vocoder(spec.bands);
    v->history_.assign(std::max(spec.phone_window, spec.pitch_window), 0.0f);
    v->job_.phone.assign(spec.phone_dim, 0.0f);
    // The pitch window's centre lies (pitch_window - phone_window) / 2 samples behind the
    // phone window's: that many hops, rounded, is how long the envelope waits.
    if (spec.pitch_window > spec.phone_window)
        v->lead_ = static_cast<unsigned>(
            std::lround((spec.pitch_window - spec.phone_window) / (2.0 * kInHop)));
    v->log_amp_.assign(v->lead_ + 2, 0.0f);
    v->phone_hist_.assign(static_cast<size_t>(v->lead_ + 1) * spec.phone_dim, 0.0f);
    v->out.reserve(8 * kHop);
    v->pitch_track.reserve(1024);

    if (live) v->speaker_start_ = neural::speaker();
    v->speaker_ = v->speaker_start_;

    if (threads >= 2)
        v->worker =
            std::make_unique<Worker>(std::move(v->dec_), spec.phone_dim, Vocoder(spec.bands));
    if (threads >= 3) {
        NeuralVoice* self = v.get();
        v->pitch_thread_ = std::make_unique<Helper>("voice-pitch", [self] { self->run_pitch(); });
    }
    v->reset();
    return v;
}

NeuralVoice::~NeuralVoice() {
    if (live_ && unpublished_ > 0) neural::try_publish(speaker_);
    worker.reset();
    pitch_thread_.reset();
}

float NeuralVoice::bin_hz(int64_t bin) const {
    return 55.0f * std::exp2(static_cast<float>(bin) / pitch_bins_per_octave);
}

DecResult NeuralVoice::decode(const DecJob& job) {
    if (worker) return std::unexpected("the decoder runs on the voice's thread");
    return dec_.run(job);
}

unsigned NeuralVoice::delay_samples() const {
    // Frame i covers output samples [240 i, 240 i + 240), i.e. input samples centred on
    // 160 i + 80, and is made from the phone window ending at input sample 160 (i - lead + 1);
    // centre to centre, in output samples.
    double d =
        1.5 * (kInHop * static_cast<double>(lead_) + spec_.phone_window / 2.0 - kInHop / 2.0);
    // The threaded decoder's result comes out one hop later.
    if (worker) d += kHop;
    return d > 0 ? static_cast<unsigned>(d) : 0;
}

void NeuralVoice::reset() {
    phone_->reset_states();
    pitch_->reset_states();
    if (worker)
        worker->send_reset();
    else
        dec_.reset();
    vocoder_.reset();
    std::fill(history_.begin(), history_.end(), 0.0f);
    hops_ = 0;
    std::fill(log_amp_.begin(), log_amp_.end(), 0.0f);
    std::fill(phone_hist_.begin(), phone_hist_.end(), 0.0f);
    last_voiced_bin_.reset();
    last_voiced_hz_ = 0;
    // A clip's seed is the clip's alone: a live voice goes back to what it learnt of the user.
    if (seeded_) speaker_ = unseeded_;
    seeded_ = false;
    in_flight_ = false;
    vocoded_ = 0;
    track_base_ = 0;
    pitch_track.clear();
    pending.clear();
    out.clear();
    // A live voice keeps what it learnt of the user; any other starts afresh, so the same
    // input always gives the same output.
    if (!live_) speaker_ = speaker_start_;
}

void NeuralVoice::vocode_frame(const Frame& f) {
    uint64_t k = vocoded_ - track_base_;
    float a = 0, b = 0;
    if (!pitch_track.empty()) {
        size_t last = pitch_track.size() - 1;
        a = pitch_track[std::min<uint64_t>(k, last)];
        b = pitch_track[std::min<uint64_t>(k + 1, last)];
    }
    vocoder_.synth(f, a, b, out);
    ++vocoded_;
}

void NeuralVoice::run_pitch() {
    size_t n = spec_.pitch_window;
    std::copy(history_.end() - static_cast<long>(n), history_.end(), pitch_in_->f.begin());
    pitch_status_ = pitch_->run();
    if (pitch_status_) pitch_->carry_states();
}

void NeuralVoice::seed_speaker(std::span<const float> clip) {
    // The pitch network over the clip, as the live step would run it, for the voiced frames.
    std::vector<float> window(spec_.pitch_window, 0.0f);
    std::vector<double> voiced;
    const size_t n = spec_.pitch_window;
    for (size_t at = 0; at + kInHop <= clip.size(); at += kInHop) {
        std::move(window.begin() + kInHop, window.end(), window.begin());
        sanitize_samples(clip.subspan(at, kInHop), window.data() + n - kInHop);
        std::copy(window.begin(), window.end(), pitch_in_->f.begin());
        if (!pitch_->run()) break;
        pitch_->carry_states();
        if (feats_->f[0] < 0.5f) continue;
        const auto& lg = logits_->f;
        int64_t bin = std::max<int64_t>(1, std::max_element(lg.begin(), lg.end()) - lg.begin());
        double hz = bin_hz(bin);
        if (hz >= Speaker::kMinHz && hz <= Speaker::kMaxHz) voiced.push_back(std::log2(hz));
    }
    pitch_->reset_states();
    if (voiced.empty()) return;
    auto mid = voiced.begin() + static_cast<long>(voiced.size() / 2);
    std::nth_element(voiced.begin(), mid, voiced.end());
    if (!seeded_) unseeded_ = speaker_;
    speaker_.log2 = *mid;
    speaker_.voiced = static_cast<int64_t>(voiced.size());
    seeded_ = true;
}

std::expected<void, std::string> NeuralVoice::process(std::span<const float> in) {
    if (in.size() % kInHop != 0)
        return std::unexpected("expected a multiple of " + std::to_string(kInHop) +
                               " samples, got " + std::to_string(in.size()));
    out.clear();
    for (size_t i = 0; i < in.size(); i += kInHop)
        if (auto r = hop(in.data() + i); !r) return r;
    return {};
}

std::expected<void, std::string> NeuralVoice::hop(const float* x) {
    // History and loudness.
    std::memmove(history_.data(), history_.data() + kInHop,
                 (history_.size() - kInHop) * sizeof(float));
    float* fresh = history_.data() + history_.size() - kInHop;
    sanitize_samples(std::span(x, kInHop), fresh);
    double e = 0;
    for (unsigned n = 0; n < kInHop; ++n)
        e += static_cast<double>(fresh[n]) * fresh[n];
    float la = static_cast<float>(std::log10(std::max(std::sqrt(e / kInHop), 1e-5)));

    // Phone and pitch networks.
    if (pitch_thread_) pitch_thread_->start();
    std::copy(history_.end() - static_cast<long>(spec_.phone_window), history_.end(),
              phone_in_->f.begin());
    auto ph = phone_->run();
    if (pitch_thread_)
        pitch_thread_->wait();
    else
        run_pitch();
    if (!ph) return std::unexpected("phone network: " + ph.error());
    if (!pitch_status_) return std::unexpected("pitch network: " + pitch_status_.error());
    phone_->carry_states();

    const auto& lg = logits_->f;
    int64_t bin = std::max<int64_t>(1, std::max_element(lg.begin(), lg.end()) - lg.begin());
    std::array<float, 3> ft{feats_->f[0], feats_->f[1], feats_->f[2]};
    bool voiced = ft[0] >= 0.5f;

    // Speaker statistics and the shift to the target.
    if (voiced && !seeded_) {
        speaker_.learn(bin_hz(bin));
        if (live_ && ++unpublished_ >= 50 && neural::try_publish(speaker_)) unpublished_ = 0;
    }
    double octaves = 0;
    if (speaker_.log2 && target_f0 > 0)
        octaves = std::log2(static_cast<double>(target_f0)) - *speaker_.log2;
    int64_t shift = round_bins(octaves * pitch_bins_per_octave);
    int64_t top = std::max<int64_t>(1, static_cast<int64_t>(pitch_bins) - 1);
    int64_t sb = std::clamp(bin + shift, int64_t{1}, top);
    float hz =
        std::clamp(static_cast<float>(bin_hz(bin) * std::exp2(octaves)), bin_hz(1), bin_hz(top));
    // Unvoiced frames keep the last voiced pitch: their harmonics fade out, and the next
    // voiced frame does not glide in from a random bin. Before the first voiced frame there is
    // none to keep, and the frame's own bin stays where it is.
    if (voiced) {
        last_voiced_bin_ = sb;
        last_voiced_hz_ = hz;
    } else if (last_voiced_bin_) {
        sb = *last_voiced_bin_;
        hz = last_voiced_hz_;
    } else {
        sb = bin;
        hz = bin_hz(bin);
    }

    // Histories, newest first. Until a history fills, its oldest entry is hop 0's, since live
    // input cannot look ahead.
    size_t dim = spec_.phone_dim;
    std::memmove(phone_hist_.data() + dim, phone_hist_.data(),
                 (phone_hist_.size() - dim) * sizeof(float));
    std::copy(phone_out_->f.begin(), phone_out_->f.end(), phone_hist_.begin());
    std::memmove(log_amp_.data() + 1, log_amp_.data(), (log_amp_.size() - 1) * sizeof(float));
    log_amp_[0] = la;
    size_t p = std::min<uint64_t>(hops_, lead_), a = std::min<uint64_t>(hops_, lead_ + 1);

    std::copy_n(phone_hist_.begin() + static_cast<long>(p * dim), dim, job_.phone.begin());
    job_.bin = sb;
    job_.side = {log_amp_[a], ft[0], ft[1], ft[2]};

    // Pitch track: entry k is where frame k's glide starts, entry k + 1 where it ends.
    if (pitch_track.empty()) pitch_track.push_back(hz);
    pitch_track.push_back(hz);
    ++hops_;

    if (worker) {
        // The thread vocodes this job's frame with the glide it will have, one hop later.
        uint64_t k = vocoded_ - track_base_;
        size_t last = pitch_track.size() - 1;
        float from = pitch_track[std::min<uint64_t>(k, last)],
              to = pitch_track[std::min<uint64_t>(k + 1, last)];
        if (auto s = worker->send(job_, from, to); !s) return s;
        ++vocoded_;
        if (in_flight_) {
            if (auto r = worker->recv_audio(out); !r) return r;
        } else {
            out.resize(out.size() + kHop, 0.0f);
        }
        in_flight_ = true;
    } else {
        DecResult r = dec_.run(job_);
        if (!r) return std::unexpected(r.error());
        if (*r) pending.push(**r);
        auto f = pending.pop();
        if (f)
            vocode_frame(*f);
        else
            out.resize(out.size() + kHop, 0.0f);
    }

    // Keep the track short in long live runs: entries before the next glide are done with.
    uint64_t used = vocoded_ - track_base_;
    if (used > 512) {
        pitch_track.erase(pitch_track.begin(), pitch_track.begin() + static_cast<long>(used));
        track_base_ += used;
    }
    return {};
}

} // namespace voice
