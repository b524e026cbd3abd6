/*
 * Runs audio through an AI voice, a streaming model or an effect chain behind one interface,
 * choosing the branch by the variant's current kind. Live use feeds it chunks through process and
 * reads output after each. render_offline drives the same calls over a whole clip, adding
 * resampling, padding and the removal of the delay. State builds up from chunk to chunk, so
 * unrelated audio needs a reset in between.
 */
#include "voice/converter.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/resample.hpp"

namespace voice {

namespace {
constexpr uint32_t kEffectsRate = 48000;

// Joins several lambdas into one object whose call operators are all visible, so std::visit picks
// the one that fits the kind held. A kind without a lambda fails to compile.
template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;
} // namespace

std::expected<void, std::string> Converter::process(std::span<const float> in) {
    return std::visit(
        Overload{
            [&](Neural& n) { return n.voice->process(in); },
            [&](Model& m) -> std::expected<void, std::string> {
                // Checked before anything changes, so a wrong length leaves the history and the
                // last output alone. With a hop of 320, 640 samples make two runs and 500 are
                // refused.
                if (in.size() % m.hop != 0)
                    return std::unexpected("expected a multiple of " + std::to_string(m.hop) +
                                           " samples, got " + std::to_string(in.size()));
                m.out.clear();
                for (size_t at = 0; at < in.size(); at += m.hop) {
                    // The window slides by one hop, the oldest samples dropping out at the front.
                    // With a window of 640 and a hop of 320, the older half is what the previous
                    // hop brought in.
                    std::move(m.input.begin() + static_cast<long>(m.hop), m.input.end(),
                              m.input.begin());
                    sanitize_samples(in.subspan(at, m.hop),
                                     m.input.data() + m.input.size() - m.hop);
                    std::copy(m.input.begin(), m.input.end(), m.audio_in->f.begin());
                    // A failed run stops the chunk. Output from its earlier hops stays in the
                    // buffer, and the states aren't carried on.
                    if (auto r = m.net->run(); !r)
                        return std::unexpected("voice model: " + r.error());
                    m.out.insert(m.out.end(), m.audio_out->f.begin(), m.audio_out->f.end());
                    m.net->carry_states();
                }
                return {};
            },
            [&](Effects& e) -> std::expected<void, std::string> {
                // The chain works in place on this copy, so the caller's input isn't touched.
                e.out.assign(in.begin(), in.end());
                e.chain.process(e.out);
                return {};
            },
        },
        kind);
}

// Forgets the past audio but not the settings. A model needs both its recurrent states and its
// input window cleared, or the old sound would reach the next clip. Its last output stays readable
// until the next process call.
void Converter::reset() {
    std::visit(Overload{
                   [](Neural& n) { n.voice->reset(); },
                   [](Model& m) {
                       for (Tensor* t : m.states)
                           t->zero();
                       std::fill(m.input.begin(), m.input.end(), 0.0f);
                   },
                   [](Effects& e) { e.chain.reset(); },
               },
               kind);
}

// A view into the converter's own buffer, not a copy: use it before the next process call, which
// refills the buffer.
std::span<const float> Converter::output() const {
    return std::visit(Overload{
                          [](const Neural& n) { return std::span<const float>(n.voice->out); },
                          [](const Model& m) { return std::span<const float>(m.out); },
                          [](const Effects& e) { return std::span<const float>(e.out); },
                      },
                      kind);
}

uint32_t Converter::input_rate() const { return is_effects() ? kEffectsRate : kInputRate; }

uint32_t Converter::output_rate() const {
    return std::visit(Overload{
                          [](const Neural&) { return kVoiceRate; },
                          [](const Model& m) { return m.out_rate; },
                          [](const Effects&) { return kEffectsRate; },
                      },
                      kind);
}

size_t Converter::chunk() const {
    return std::visit(Overload{
                          [](const Neural&) { return size_t{kInHop}; },
                          [](const Model& m) { return m.hop; },
                          [](const Effects& e) { return e.chain.block; },
                      },
                      kind);
}

size_t Converter::delay() const {
    return std::visit(Overload{
                          [](const Neural& n) { return size_t{n.voice->delay_samples()}; },
                          [](const Model& m) {
                              // Milliseconds become samples at the output rate, so 20 ms at 24000
                              // Hz is 480. A latency that isn't above zero gives no delay.
                              double d = m.latency_ms * m.out_rate / 1000.0;
                              return d > 0 ? static_cast<size_t>(std::llround(d)) : size_t{0};
                          },
                          [](const Effects& e) { return e.chain.latency(); },
                      },
                      kind);
}

// Describes the expected tensors by name and shape, loads the network against them and keeps
// pointers to the ones process needs.
std::expected<Converter, std::string> make_model(std::span<const uint8_t> onnx, size_t hop,
                                                 size_t window, uint32_t out_rate,
                                                 double latency_ms,
                                                 const std::vector<unsigned>& states) {
    // The output length per hop follows from the rates.
    auto per_hop = static_cast<int64_t>(hop * out_rate / kInputRate);
    std::vector<TensorSpec> in{{"audio", {1, static_cast<int64_t>(window)}, false}};
    std::vector<TensorSpec> out{{"audio_out", {1, per_hop}, false}};
    for (size_t k = 0; k < states.size(); ++k) {
        in.push_back({"state_in_" + std::to_string(k), {1, int64_t{states[k]}}, false});
        out.push_back({"state_out_" + std::to_string(k), {1, int64_t{states[k]}}, false});
    }
    auto net = load_network(onnx, std::move(in), std::move(out));
    if (!net) return std::unexpected(net.error());
    Converter::Model m;
    m.net = std::move(*net);
    m.hop = hop;
    m.window = window;
    m.out_rate = out_rate;
    m.latency_ms = latency_ms;
    // These pointers, and those in states, lead into the network's own tensors. The network sits
    // behind a unique_ptr, so they stay valid when the Model is moved, but its input list must not
    // be resized.
    m.audio_in = m.net->input("audio");
    m.audio_out = m.net->output("audio_out");
    for (auto& t : m.net->inputs)
        if (t.spec.name.starts_with("state_in_")) m.states.push_back(&t);
    // The history starts as silence, so the first hop already runs with a full window.
    m.input.assign(window, 0.0f);
    // Room for eight hops, so chunks up to that size needn't allocate while running. Longer ones
    // still work.
    m.out.reserve(static_cast<size_t>(per_hop) * 8);
    return Converter(std::move(m));
}

namespace converter {

std::expected<std::vector<float>, std::string>
render_offline(Converter& c, std::span<const float> samples, uint32_t rate) {
    if (rate == 0) return std::unexpected("converting the clip: the sample rate is 0");
    c.reset();
    uint32_t in_rate = c.input_rate(), out_rate = c.output_rate();

    // Resample, flushing the resampler's look-ahead with silence.
    std::vector<float> x;
    if (rate == in_rate) {
        x.assign(samples.begin(), samples.end());
    } else {
        dsp::Resampler rs(rate, in_rate);
        rs.process(samples, x);
        // The resampler holds back its last samples until more input arrives. Silence pushes them
        // out, and the resize below then sets the exact length: 44100 samples at 44100 Hz become
        // 16000 at 16000 Hz.
        std::vector<float> tail(rs.half() + 1, 0.0f);
        rs.process(tail, x);
        auto want = static_cast<size_t>(std::llround(double(samples.size()) * in_rate / rate));
        x.resize(want, 0.0f);
    }

    // An AI voice takes the speaker's pitch from the whole clip, not from its first words.
    if (NeuralVoice* v = c.neural()) v->seed_speaker(x);

    // Silence after the clip lets its end come out of the delay; whole chunks only.
    size_t chunk = c.chunk();
    // The delay is counted in output samples and is needed here in input samples, rounded up: 480
    // at 24000 Hz is 320 at 16000 Hz.
    size_t delay_in = static_cast<size_t>(std::ceil(double(c.delay()) * in_rate / out_rate));
    size_t padded = x.size() + chunk + delay_in;
    // Rounds up to whole chunks. 16050 samples plus a chunk of 160 and a delay of 320 make 16530,
    // which becomes 16640, or 104 chunks.
    padded = (padded + chunk - 1) / chunk * chunk;
    x.resize(padded, 0.0f);

    std::vector<float> y;
    y.reserve(static_cast<size_t>(double(padded) * out_rate / in_rate) + chunk);
    for (size_t at = 0; at < x.size(); at += chunk) {
        if (auto r = c.process(std::span(x).subspan(at, chunk)); !r)
            return std::unexpected("converting the clip: " + r.error());
        // Copied out at once, because the next process call replaces it.
        auto o = c.output();
        y.insert(y.end(), o.begin(), o.end());
    }
    // Limited to what was produced, so the erase can't run past the end.
    size_t skip = std::min(c.delay(), y.size());
    y.erase(y.begin(), y.begin() + static_cast<long>(skip));
    // Worked out from the clip's own length and rate rather than from the padded input, so the
    // padding is cut off and the result lasts as long as the clip.
    auto want = static_cast<size_t>(std::llround(double(samples.size()) * out_rate / rate));
    y.resize(want, 0.0f);
    return y;
}

} // namespace converter

} // namespace voice
