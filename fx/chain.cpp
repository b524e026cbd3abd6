// Building stages from specifications, and the chain that holds them.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "fx/stages_delay.hpp"
#include "fx/stages_level.hpp"
#include "fx/stages_lpc.hpp"
#include "fx/stages_pitch.hpp"

namespace fx {

namespace {

// d milliseconds as samples, divided first.
float ms_to_samples(float d) { return d / 1000.0f * SAMPLE_RATE; }
// The pitch-shifter windows: multiplied first, then rounded half away from zero.
float shifter_window(float ms) {
    // The result lies between 480 and 3840 samples; 30 ms gives 1440.
    return std::round(clampf(ms, 10.0f, 80.0f) * SAMPLE_RATE / 1000.0f);
}
// Twelve semitones double the ratio; the bounds keep it between 1/16 and 16.
float ratio_of(float semitones) { return std::pow(2.0f, clampf(semitones, -48.0f, 48.0f) / 12.0f); }

// Bounds for the parameters that are otherwise taken as given: wide enough for any sound a
// user means, narrow enough that no value (1e39 reads as infinity) makes a stage's output or
// state non-finite.
float bounded_level(float x) { return clampf(x, -10.0f, 10.0f); }
float bounded_hz(float hz) { return clampf(hz, -24000.0f, 24000.0f); }

// Inherits the call operator of each lambda, so std::visit picks one by the type of the
// alternative. A new effect kind without its own lambda in build does not compile.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

} // namespace

std::unique_ptr<Stage> build(const FxSpec& spec, uint32_t seed) {
    return std::visit(
        Overloaded{
            [](const FxSpec::Pitch& p) -> std::unique_ptr<Stage> {
                return std::make_unique<Pitch>(ratio_of(p.semitones), shifter_window(p.window_ms));
            },
            [](const FxSpec::Voice& v) -> std::unique_ptr<Stage> {
                return std::make_unique<LpcVoice>(v);
            },
            [](const FxSpec::Wah& w) -> std::unique_ptr<Stage> {
                // The sweep limits and q go in as given, because Wah::process clamps the swept
                // frequency and puts a floor under q itself.
                return std::make_unique<Wah>(bounded_hz(w.hz), w.low, w.high, w.q);
            },
            [](const FxSpec::Reverse& r) -> std::unique_ptr<Stage> {
                // Clearing the lowest bit makes the window even, 1441 becoming 1440, because
                // Reverse::process works with two equal halves of it.
                uint64_t W = count(ms_to_samples(clampf(r.ms, 30.0f, 500.0f))) & ~uint64_t{1};
                return std::make_unique<Reverse>(W);
            },
            [seed](const FxSpec::Beeps& b) -> std::unique_ptr<Stage> {
                auto s = std::make_unique<Beeps>();
                // Setting the lowest bit keeps the state from being zero, whatever the seed.
                s->generator.state = seed | 1u;
                s->level = bounded_level(b.level);
                return s;
            },
            [seed](const FxSpec::Crackle& c) -> std::unique_ptr<Stage> {
                auto s = std::make_unique<Crackle>();
                s->generator.state = seed | 3u;
                s->level = bounded_level(c.level);
                return s;
            },
            [](const FxSpec::Ring& r) -> std::unique_ptr<Stage> {
                auto s = std::make_unique<Ring>();
                s->rate = bounded_hz(r.hz) / SAMPLE_RATE;
                s->mix = clampf(r.mix, 0.0f, 1.0f);
                return s;
            },
            [](const FxSpec::Filter& f) -> std::unique_ptr<Stage> {
                // Only the upper end of q is bounded here, as coefficients applies the lower one.
                // The top of 21600 Hz stays below half the sample rate, where the sine in alpha
                // would reach zero.
                return std::make_unique<Biquad>(coefficients(f.kind, clampf(f.hz, 10.0f, 21600.0f),
                                                             std::fmin(f.q, 1000.0f),
                                                             clampf(f.gain_db, -60.0f, 60.0f)));
            },
            [](const FxSpec::Drive& d) -> std::unique_ptr<Stage> {
                auto s = std::make_unique<Drive>();
                s->k = clampf(d.amount, 0.1f, 1000.0f);
                // For the smallest amount, 0.1, tanh is about 0.0997, so the floor of 0.1 takes
                // over.
                s->norm = std::fmax(std::tanh(s->k), 0.1f);
                s->mix = clampf(d.mix, 0.0f, 1.0f);
                return s;
            },
            [](const FxSpec::Crush& c) -> std::unique_ptr<Stage> {
                auto s = std::make_unique<Crush>();
                uint32_t b = std::min<uint32_t>(16, std::max<uint32_t>(2, c.bits));
                // One bit goes to the sign: 8 bits give 128 steps up to full scale, 2 bits give 2.
                s->levels = static_cast<float>(1u << (b - 1));
                // Crush::process counts modulo hold, so a zero would divide by zero.
                s->hold = c.hold == 0 ? 1 : c.hold;
                return s;
            },
            [](const FxSpec::Echo& e) -> std::unique_ptr<Stage> {
                // Feedback stays below 1 so that the repeats die away; 250 ms become a delay of
                // 12000 samples.
                return std::make_unique<Echo>(count(ms_to_samples(clampf(e.ms, 1.0f, 2000.0f))),
                                              clampf(e.feedback, 0.0f, 0.95f),
                                              bounded_level(e.mix));
            },
            [](const FxSpec::Reverb& r) -> std::unique_ptr<Stage> {
                // Size and damp are clamped in the Reverb constructor, while mix is bounded only
                // here.
                return std::make_unique<Reverb>(r.size, r.damp, bounded_level(r.mix));
            },
            [](const FxSpec::Vibrato& v) -> std::unique_ptr<Stage> {
                return std::make_unique<Vibrato>(bounded_hz(v.hz) / SAMPLE_RATE,
                                                 ms_to_samples(clampf(v.depth_ms, 0.1f, 20.0f)));
            },
            [](const FxSpec::Chorus& c) -> std::unique_ptr<Stage> {
                auto s = std::make_unique<Chorus>();
                s->shifters.reserve(c.semitones.size());
                for (std::size_t j = 0; j < c.semitones.size(); ++j) {
                    // Each voice gets its own window: 26, 33, 40 ms and so on. The eighth, the
                    // last the reader accepts, has 75 ms, still under the 80 ms limit of
                    // shifter_window.
                    float ms = 26.0f + 7.0f * static_cast<float>(j);
                    s->shifters.emplace_back(ratio_of(c.semitones[j]), shifter_window(ms));
                }
                s->mix = clampf(c.mix, 0.0f, 1.0f);
                return s;
            },
            [seed](const FxSpec::Noise& n) -> std::unique_ptr<Stage> {
                auto s = std::make_unique<Noise>();
                s->generator.state = seed | 1u;
                s->level = bounded_level(n.level);
                return s;
            },
            [](const FxSpec::Gain& g) -> std::unique_ptr<Stage> {
                auto s = std::make_unique<Gain>();
                // Decibels of amplitude: 6 dB is a factor of about 2, and the bounds allow
                // 0.000001 to 1000.
                s->factor = std::pow(10.0f, clampf(g.db, -120.0f, 60.0f) / 20.0f);
                return s;
            },
        },
        spec.kind);
}

FxChain FxChain::create(std::span<const FxSpec> specs) {
    FxChain chain;
    chain.stages.reserve(specs.size() + 1);
    // The seed depends on nothing but the place in the list, so building the same list again
    // starts its random stages from the same states.
    for (std::size_t i = 0; i < specs.size(); ++i)
        chain.stages.push_back(build(specs[i], static_cast<uint32_t>(i) ^ 0x12345678u));
    // The limiter comes last so that it sees what all effects together produce; an empty list
    // still gets one.
    chain.stages.push_back(std::make_unique<Limiter>());
    chain.prepare(48000, block);
    return chain;
}

void FxChain::prepare(uint32_t rate, std::size_t largest_block) {
    // Filter coefficients and phase steps were worked out for 48000 Hz when the stages were built,
    // so another rate is refused before any stage is touched.
    if (rate != 48000)
        throw std::invalid_argument("effect chains run at 48000 Hz, not " + std::to_string(rate));
    // A stage never needs room for more than block samples, since process cuts longer spans: 600
    // samples run as 256, 256 and 88.
    for (auto& s : stages)
        s->prepare(std::min(largest_block, block));
}

void FxChain::process(std::span<float> samples) noexcept {
    for (std::size_t at = 0; at < samples.size(); at += block) {
        auto part = samples.subspan(at, std::min(block, samples.size() - at));
        // A sample beyond the input bound is a fault, not sound: at its full size it would hold
        // the limiter's envelope up, and the voice silent, for seconds.
        for (float& x : part)
            x = std::isfinite(x) ? std::clamp(x, -INPUT_BOUND, INPUT_BOUND) : 0.0f;
        // Each stage finishes the whole part before the next one starts, so the order of the list
        // is the order of the effects.
        for (auto& s : stages)
            s->process(part);
        for (float& x : part)
            if (!std::isfinite(x)) x = 0.0f;
    }
}

std::size_t FxChain::latency() const {
    // The stages run in series, so their delays add up; one that does not override latency counts
    // as 0.
    std::size_t sum = 0;
    for (const auto& s : stages)
        sum += s->latency();
    return sum;
}

void FxChain::reset() noexcept {
    for (auto& s : stages)
        s->reset();
}

} // namespace fx
