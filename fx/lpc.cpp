// The LPC voice: an order-32 all-pole model fitted every block, its residual reshaped (noise,
// pulses, shifted pitch) and filtered again through a possibly warped envelope.
#include <complex>

#include "fx/stages_lpc.hpp"

namespace fx {

namespace {

constexpr int ORDER = LpcVoice::ORDER;
constexpr std::size_t HISTORY = 1024;
constexpr int BINS = 192;

// Keeps the newest samples of `buf` (fixed length) followed by the end of `block`.
void slide(std::vector<float>& buf, std::span<const float> block) {
    std::size_t m = std::min(block.size(), buf.size());
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(m), buf.end(), buf.begin());
    std::copy(block.end() - static_cast<std::ptrdiff_t>(m), block.end(),
              buf.end() - static_cast<std::ptrdiff_t>(m));
}

// Levinson-Durbin on r[0..32]; reflection coefficients into k, final error into E.
// Fails on a non-finite or unstable coefficient.
bool levinson(const double* r, float* k, double& E) {
    double a[ORDER + 1] = {1.0};
    double prev[ORDER + 1];
    E = r[0];
    for (int i = 1; i <= ORDER; ++i) {
        double acc = r[i];
        for (int j = 1; j < i; ++j)
            acc += a[j] * r[i - j];
        double ki = -acc / E;
        if (!std::isfinite(ki) || std::fabs(ki) >= 1.0) return false;
        std::copy(a, a + i, prev);
        for (int j = 1; j < i; ++j)
            a[j] = prev[j] + ki * prev[i - j];
        a[i] = ki;
        E = E * (1.0 - ki * ki);
        k[i - 1] = static_cast<float>(ki);
    }
    return true;
}

// One sample through the all-pole lattice of reflection coefficients k, whose state is `state`.
float lattice(float in, const float* k, float* state) {
    float f = in - k[ORDER - 1] * state[ORDER - 1];
    for (int i = ORDER - 2; i >= 0; --i) {
        f = f - k[i] * state[i];
        state[i + 1] = state[i] + k[i] * f;
    }
    state[0] = f;
    return f;
}

} // namespace

std::optional<float> PitchTracker::feed(std::span<const float> block) {
    slide(buffer, block);
    float d[512];
    double energy = 0.0;
    for (int m = 0; m < 512; ++m) {
        const float* b = &buffer[4 * static_cast<std::size_t>(m)];
        d[m] = 0.25f * (b[0] + b[1] + b[2] + b[3]);
        energy += double(d[m]) * d[m];
    }
    if (energy < 1e-6 * 512) return std::nullopt;
    constexpr int LO = 24, HI = 200;
    // Energies of every head and tail of d, so that each lag costs one product sum.
    double head[513];
    head[0] = 0.0;
    for (int m = 0; m < 512; ++m)
        head[m + 1] = head[m] + double(d[m]) * d[m];
    // Every lag's product sum at once: each sum still runs over m in increasing order, but
    // the lags side by side leave the loop free to use vector registers.
    double c[HI + 1] = {};
    for (int m = 0; m + LO <= 511; ++m) {
        const double dm = d[m];
        const int top = std::min(HI, 511 - m);
        for (int L = LO; L <= top; ++L)
            c[L] += dm * double(d[m + L]);
    }
    double value[HI - LO + 1];
    double M = -1.0;
    for (int L = LO; L <= HI; ++L) {
        double e1 = head[512 - L];
        double e2 = head[512] - head[L];
        double v = e1 * e2 > 0 ? c[L] / std::sqrt(e1 * e2) : 0.0;
        value[L - LO] = v;
        M = std::max(M, v);
    }
    if (M < 0.6) return std::nullopt;
    constexpr int N = HI - LO + 1;
    int pick = -1;
    for (int i = 1; i < N - 1; ++i)
        if (value[i] >= 0.88 * M && value[i] >= value[i - 1] && value[i] >= value[i + 1]) {
            pick = i;
            break;
        }
    if (pick < 0)
        for (int i = 0; i < N; ++i)
            if (value[i] == M) {
                pick = i;
                break;
            }
    return std::log2(12000.0f / static_cast<float>(pick + LO));
}

LpcVoice::LpcVoice(const FxSpec::Voice& v)
    : formant(clampf(v.formant, 0.5f, 2.0f)), breath(clampf(v.breath, 0.0f, 1.0f)),
      range(clampf(v.range, 0.25f, 3.0f)),
      base_ratio(std::pow(2.0f, clampf(v.pitch, -48.0f, 48.0f) / 12.0f)), whisper(v.whisper) {
    if (v.buzz) buzz = clampf(*v.buzz, 30.0f, 1000.0f);
    window.resize(HISTORY);
    for (std::size_t i = 0; i < HISTORY; ++i) {
        window[i] = 0.5f - 0.5f * std::cos(TWO_PI * (static_cast<float>(i) + 0.5f) / 1024.0f);
        float sq = window[i] * window[i];
        window_energy += sq;
    }
    cosines.resize((ORDER + 1) * BINS);
    for (int k = 0; k <= ORDER; ++k)
        for (int b = 0; b < BINS; ++b)
            cosines[k * BINS + b] = static_cast<float>(std::cos(k * M_PI * (b + 0.5) / BINS));
    excitation.reserve(256);
    breath_buf.reserve(256);

    if (std::fabs(v.pitch) > 0.01f) {
        shifter.emplace(base_ratio, 1440.0f, 2048);
        frame_delay = 3;
    }
    if (!buzz && !whisper && std::fabs(range - 1.0f) > 0.01f) {
        if (!shifter) {
            shifter.emplace(1.0f, 1440.0f, 2048);
            frame_delay = 3;
        }
        tracker.emplace();
    }
    if (v.smooth && !whisper && !buzz && shifter) {
        psola.emplace(shifter->ratio);
        shifter.reset();
        frame_delay = 6;
        if (!tracker) tracker.emplace();
    }
}

std::size_t LpcVoice::latency() const {
    if (psola) return Psola::LATENCY;
    if (shifter) return shifter->latency();
    return 0;
}

void LpcVoice::range_step(std::optional<float> v, std::size_t n) {
    if (v) {
        if (!tracker->mean) tracker->mean = *v;
        float m0 = *tracker->mean;
        float target = clampf(12.0f * (range - 1.0f) * (*v - m0), -7.0f, 7.0f);
        tracker->mean = m0 + (*v - m0) * static_cast<float>(n) / 144000.0f;
        range_offset += (target - range_offset) * 0.3f;
    } else {
        range_offset += (0.9f * range_offset - range_offset) * 0.3f;
    }
}

void LpcVoice::process(std::span<float> x) noexcept {
    const std::size_t n = x.size();
    if (n == 0) return;
    DenormalGuard guard;
    const float nf = static_cast<float>(n);
    double in_sum = 0.0;
    for (float& v : x) {
        v = finite_or_zero(v);
        in_sum += double(v) * v;
    }

    // 1-2. History and the previous model.
    slide(history, x);
    std::copy(std::begin(ana), std::end(ana), prev_ana);

    // 3. Analysis in double precision.
    {
        double f[HISTORY];
        for (std::size_t i = 0; i < HISTORY; ++i)
            f[i] = static_cast<double>(history[i] * window[i]);
        // All lags side by side; each sum still runs over i in increasing order.
        double r[ORDER + 1] = {};
        for (std::size_t i = 0; i < HISTORY; ++i) {
            const double fi = f[i];
            const std::size_t top = std::min<std::size_t>(ORDER, HISTORY - 1 - i);
            for (std::size_t k = 0; k <= top; ++k)
                r[k] += fi * f[i + k];
        }
        for (int k = 0; k <= ORDER; ++k) {
            double lag = 2.0 * M_PI * 80.0 * k / 48000.0;
            r[k] = r[k] * std::exp(-0.5 * lag * lag);
        }
        r[0] = r[0] * 1.0001 + 1e-10;
        float k[ORDER];
        double E = 0.0;
        if (r[0] <= 1e-9 || !levinson(r, k, E)) {
            gain = 0.0f;
        } else {
            std::copy(k, k + ORDER, ana);
            gain = static_cast<float>(0.5 * std::sqrt(E / window_energy));
            if (std::fabs(formant - 1.0f) < 0.001f) {
                std::copy(std::begin(ana), std::end(ana), syn);
                formant_gain = 1.0f;
            } else {
                // The envelope, read at frequencies scaled by 1/formant, fitted again.
                double a[ORDER + 1] = {1.0}, prev[ORDER + 1];
                for (int i = 1; i <= ORDER; ++i) {
                    double ki = ana[i - 1];
                    std::copy(a, a + i, prev);
                    for (int j = 1; j < i; ++j)
                        a[j] = prev[j] + ki * prev[i - j];
                    a[i] = ki;
                }
                double P[BINS];
                for (int b = 0; b < BINS; ++b) {
                    double w = std::min((b + 0.5) * M_PI / BINS / static_cast<double>(formant),
                                        0.999 * M_PI);
                    std::complex<double> z = std::polar(1.0, -w), sum = a[ORDER];
                    for (int m = ORDER - 1; m >= 0; --m)
                        sum = sum * z + a[m];
                    P[b] = E / std::max(std::norm(sum), 1e-12);
                }
                double R[ORDER + 1];
                for (int kk = 0; kk <= ORDER; ++kk) {
                    double acc = 0.0;
                    for (int b = 0; b < BINS; ++b)
                        acc += P[b] * double(cosines[kk * BINS + b]) / BINS;
                    R[kk] = acc;
                }
                R[0] *= 1.0001;
                float k2[ORDER];
                double E2 = 0.0;
                if (R[0] > 1e-9 && levinson(R, k2, E2)) {
                    std::copy(k2, k2 + ORDER, syn);
                    formant_gain = static_cast<float>(std::clamp(std::sqrt(E2 / E), 0.05, 20.0));
                }
            }
        }
    }

    // 4-5. Pitch, range and the ratio for this block.
    std::optional<float> v;
    if (tracker) {
        v = tracker->feed(x);
        if (psola)
            psola->period = v ? std::optional<float>(48000.0f / std::exp2(*v)) : std::nullopt;
        if (std::fabs(range - 1.0f) > 0.01f) range_step(v, n);
    }
    const float ratio = std::pow(2.0f, range_offset / 12.0f) * base_ratio;
    if (shifter) shifter->ratio = ratio;
    if (psola) psola->ratio = ratio;

    // 6. The frame of c blocks ago.
    Frame now;
    std::copy(std::begin(syn), std::end(syn), now.k);
    now.formant_gain = formant_gain;
    now.gain = gain;
    frames.push(now);
    while (frames.size > frame_delay + 1)
        frames.pop_front();
    const Frame F = frames.front();

    // 7. Residual through the analysis lattice.
    excitation.clear();
    double res_power = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        float t = static_cast<float>(j + 1) / nf;
        float f = x[j], b = x[j];
        for (int i = 0; i < ORDER; ++i) {
            float ki = prev_ana[i] + (ana[i] - prev_ana[i]) * t;
            float s = ana_state[i];
            float f2 = f + ki * s;
            float b2 = s + ki * f;
            ana_state[i] = b;
            f = f2;
            b = b2;
        }
        excitation.push_back(f);
        res_power += double(f) * f;
    }
    const float rms2 = static_cast<float>(res_power / n);

    // 8. Excitation.
    const bool shift = shifting();
    const float A = shift ? 1.0f : std::sqrt(rms2);
    if (whisper) {
        for (float& e : excitation)
            e = noise.value() * A * 1.7f;
    } else if (buzz) {
        const float P = 48000.0f / *buzz;
        for (float& e : excitation) {
            if (buzz_phase + 1.0f >= P) {
                e = A * std::sqrt(P);
                buzz_phase = buzz_phase + 1.0f - P;
            } else {
                e = 0.0f;
                buzz_phase += 1.0f;
            }
        }
    } else if (shift) {
        level_power = std::fmax(rms2, level_power * std::exp(-nf / 1440.0f));
        float target = level_power > 1e-14f ? 1.0f / std::sqrt(level_power) : 0.0f;
        float start = level_gain > 0.0f ? std::fmin(level_gain, target) : target;
        for (std::size_t j = 0; j < n; ++j)
            excitation[j] *= start + (target - start) * static_cast<float>(j + 1) / nf;
        level_gain = target;
    }
    if (shifter) shifter->run(excitation);
    if (psola) psola->process(excitation);

    // 9. Breath: differentiated white noise.
    const bool breathing = breath > 0.0f && !whisper;
    if (breathing) {
        breath_buf.clear();
        for (std::size_t j = 0; j < n; ++j) {
            float u = noise.value();
            breath_buf.push_back(u - last_breath);
            last_breath = u;
        }
    }

    // 10. Synthesis through the (warped) envelope.
    double voice_sum = 0.0, breath_sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        float t = static_cast<float>(j + 1) / nf;
        float g = prev_formant_gain + (F.formant_gain - prev_formant_gain) * t;
        if (shift) g *= prev_gain + (F.gain - prev_gain) * t;
        float k[ORDER];
        for (int i = 0; i < ORDER; ++i)
            k[i] = prev_syn[i] + (F.k[i] - prev_syn[i]) * t;
        float f = lattice(excitation[j] * g, k, syn_state);
        x[j] = f;
        voice_sum += double(f) * f;
        if (breathing) {
            float fb = lattice(breath_buf[j], k, breath_state);
            breath_buf[j] = fb;
            breath_sum += double(fb) * fb;
        }
    }

    // 11. Breath mixed in at a share of the voice's power.
    if (breathing) {
        voice_power += (static_cast<float>(voice_sum / n) - voice_power) * 0.3f;
        breath_power += (static_cast<float>(breath_sum / n) - breath_power) * 0.3f;
        float scale =
            breath_power > 1e-12f ? std::sqrt(0.7f * breath * voice_power / breath_power) : 0.0f;
        float dry = std::sqrt(1.0f - 0.7f * breath);
        for (std::size_t j = 0; j < n; ++j)
            x[j] = x[j] * dry + breath_buf[j] * (breath_scale + (scale - breath_scale) *
                                                                    static_cast<float>(j + 1) / nf);
        breath_scale = scale;
    }

    if (shift) match_level(x, in_sum);

    // 12.
    std::copy(std::begin(F.k), std::end(F.k), prev_syn);
    prev_formant_gain = F.formant_gain;
    prev_gain = F.gain;

    // A sample far beyond full scale can still overflow the model or a lattice; then the
    // voice starts over rather than carry the overflow into every later block.
    if (!state_finite()) {
        reset();
        std::fill(x.begin(), x.end(), 0.0f);
    }
}

float LpcVoice::BlockPowers::delayed(std::size_t delay, std::size_t n) const {
    std::size_t skipped = 0, i = 0;
    while (i < size && skipped + count[(head + i) % SIZE] <= delay)
        skipped += count[(head + i++) % SIZE];
    double s = 0.0;
    std::size_t taken = 0;
    for (; i < size && taken < n; ++i) {
        s += sum[(head + i) % SIZE];
        taken += count[(head + i) % SIZE];
    }
    return taken ? static_cast<float>(s / static_cast<double>(taken)) : 0.0f;
}

// The whitened, normalised and shifted excitation comes out of the envelope at a level of its
// own (half the speaker's for speech, far above it for a steady tone, whose envelope is one
// narrow peak). So the output is matched, slowly, to the input it was made from: the input's
// power as many samples back as the shift delays, against the output's, both smoothed over
// about 200 ms, the gain falling at once where a block would come out more than 6 dB above its
// input. Silence holds the gain.
void LpcVoice::match_level(std::span<float> x, double in_sum) noexcept {
    const std::size_t n = x.size();
    const float nf = static_cast<float>(n);
    input_powers.push(in_sum, n);
    double out_sum = 0.0;
    for (float v : x)
        out_sum += double(v) * v;
    const float a = 1.0f - std::exp(-nf / 9600.0f);
    const float in_now = input_powers.delayed(latency(), n);
    const float out_now = static_cast<float>(out_sum / static_cast<double>(n));
    match_in += (in_now - match_in) * a;
    match_out += (out_now - match_out) * a;
    float next = match_gain;
    if (match_in > 1e-10f && match_out > 1e-10f)
        next = clampf(std::sqrt(match_in / match_out), 1.0f / 64.0f, 64.0f);
    // While the averages settle, a block far louder than its input is brought down at once.
    if (in_now > 1e-10f && out_now > 1e-10f)
        next = std::fmin(next, 2.0f * std::sqrt(in_now / out_now));
    for (std::size_t j = 0; j < n; ++j)
        x[j] *= match_gain + (next - match_gain) * static_cast<float>(j + 1) / nf;
    match_gain = next;
}

bool LpcVoice::state_finite() const noexcept {
    bool ok = true;
    auto check = [&ok](const float* a, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            ok = ok && std::isfinite(a[i]);
    };
    for (const float* a : {prev_ana, prev_syn, ana, syn, ana_state, syn_state, breath_state})
        check(a, ORDER);
    const float scalars[] = {prev_formant_gain, formant_gain, prev_gain,    gain,
                             level_gain,        level_power,  last_breath,  voice_power,
                             breath_power,      breath_scale, range_offset, buzz_phase,
                             match_in,          match_out,    match_gain};
    check(scalars, std::size(scalars));
    for (std::size_t i = 0; i < frames.size; ++i) {
        const Frame& f = frames.slot[(frames.head + i) % 8];
        check(f.k, ORDER);
        check(&f.formant_gain, 1);
        check(&f.gain, 1);
    }
    return ok;
}

void LpcVoice::reset() noexcept {
    std::fill(history.begin(), history.end(), 0.0f);
    for (float* a : {prev_ana, prev_syn, ana, syn, ana_state, syn_state, breath_state})
        std::fill(a, a + ORDER, 0.0f);
    prev_formant_gain = formant_gain = 1.0f;
    prev_gain = gain = level_gain = level_power = 0.0f;
    last_breath = voice_power = breath_power = breath_scale = 0.0f;
    range_offset = 0.0f;
    input_powers.clear();
    match_in = match_out = 0.0f;
    match_gain = 1.0f;
    frames.clear();
    if (tracker) tracker->clear();
    if (shifter) shifter->clear();
    if (psola) psola->restart(psola->ratio);
}

} // namespace fx
