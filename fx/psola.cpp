// Pitch-synchronous overlap-add: grains cut at pitch marks, laid again at the new spacing.
#include "fx/stages_pitch.hpp"

namespace fx {

namespace {

// Shifts pitch by cutting windowed grains around marks in the input and adding them up at a
// spacing divided by the ratio. LpcVoice sets period and ratio before it calls process, which
// stores the block, places marks, lays grains and reads the result out 1440 samples late.
// Positions are absolute sample counts since construction or the last restart. input_base and
// output_base say which position the first element of each store holds, so they must move with
// every trim. Marks and grains that lie too far ahead wait for a later block.
constexpr int64_t DELAY = 1440;
constexpr double LONGEST_PERIOD = 564.70588;

// The next mark position after `last`: in single precision while positions are exact in it,
// in double beyond, where single precision would stop marks from advancing at all.
int64_t after(int64_t last, float period) {
    if (last < (int64_t{1} << 24) && last > -(int64_t{1} << 24))
        return trunc_i64(static_cast<float>(last) + period);
    return trunc_i64(static_cast<double>(last) + static_cast<double>(period));
}

} // namespace

Psola::Psola(float r) : ratio(r) {
    input.reserve(8192);
    output.reserve(8192);
    weights.reserve(8192);
}

void Psola::restart(float r) noexcept {
    input.clear();
    marks.clear();
    output.clear();
    weights.clear();
    period.reset();
    input_base = last_mark = output_base = 0;
    synthesis_time = 0.0;
    ratio = r;
}

void Psola::process(std::span<float> s) noexcept {
    const int64_t n = static_cast<int64_t>(s.size());
    for (float x : s)
        input.push_back(finite_or_zero(x));
    const int64_t end = input_base + static_cast<int64_t>(input.size());
    auto in_at = [&](int64_t abs) -> float {
        int64_t i = abs - input_base;
        return i >= 0 && i < static_cast<int64_t>(input.size()) ? input[static_cast<std::size_t>(i)]
                                                                : 0.0f;
    };

    // Period of the new marks.
    const bool voiced = period.has_value();
    const float T = voiced ? clampf(*period, 96.0f, 564.70588f) : 240.0f;
    // With a voiced period of 200 the search runs 60 samples either side, so neighbouring marks
    // end up 140 to 260 apart.
    const int64_t r = static_cast<int64_t>(count(0.3f * T));

    // Marks, only where the whole search window is stored.
    int64_t c = after(last_mark, T);
    while (c + r + 1 < end) {
        int64_t mark = c;
        if (voiced) {
            float best = -1.0f;
            for (int64_t p = c - r; p <= c + r; ++p) {
                float a = std::fabs(in_at(p));
                // Of equal peaks the latest wins; over silence that is the last sample of the
                // window, c + r.
                if (a >= best) {
                    best = a;
                    mark = p;
                }
            }
        }
        marks.push_back(Mark{mark, T, voiced});
        last_mark = mark;
        c = after(mark, T);
    }

    // Synthesis. The ratio is bounded so that every grain advances time by at least 6 samples.
    const float q = clampf(ratio, 1.0f / MAX_RATIO, MAX_RATIO);
    // A grain centred at this limit or later starts beyond what this block reads, so it can wait
    // for the next call.
    const double limit = static_cast<double>(end - DELAY) + LONGEST_PERIOD;
    std::size_t grains = 0;
    const std::size_t max_grains = GRAIN_ALLOWANCE + s.size() / 2;
    while (synthesis_time < limit && !marks.empty() && grains < max_grains) {
        ++grains;
        const int64_t t = trunc_i64(std::round(synthesis_time));
        std::size_t best = 0;
        int64_t best_dist = std::numeric_limits<int64_t>::max();
        for (std::size_t i = 0; i < marks.size(); ++i) {
            int64_t d = marks[i].position > t ? marks[i].position - t : t - marks[i].position;
            // On a tie the earlier mark is kept.
            if (d < best_dist) {
                best_dist = d;
                best = i;
            }
        }
        const Mark m = marks[best];
        const int64_t L = static_cast<int64_t>(count(m.period));
        for (int64_t k = 0; k < 2 * L; ++k) {
            int64_t j = k - L;
            float w = 0.5f + 0.5f * std::cos(PI * static_cast<float>(j) / static_cast<float>(L));
            float x = in_at(m.position - L + k);
            int64_t o = t - L + k - output_base;
            // This part of the grain falls on output already read and dropped.
            if (o < 0) continue;
            auto uo = static_cast<std::size_t>(o);
            if (uo >= output.size()) {
                output.resize(uo + 1, 0.0f);
                weights.resize(uo + 1, 0.0f);
            }
            output[uo] += x * w;
            weights[uo] += w;
        }
        // At q = 2 a period of 200 steps 100 samples, so marks get reused; at q = 0.5 it steps 400
        // and marks are passed over. Unvoiced grains keep their own spacing whatever the ratio.
        synthesis_time +=
            m.voiced ? static_cast<double>(m.period / q) : static_cast<double>(m.period);
    }

    // Read the block, 1440 samples late.
    for (int64_t j = 0; j < n; ++j) {
        int64_t idx = (end - n) + j - DELAY - output_base;
        float y = 0.0f;
        if (idx >= 0 && idx < static_cast<int64_t>(output.size())) {
            auto u = static_cast<std::size_t>(idx);
            // Dividing by the summed windows evens out the overlap. The floor of 0.5 lets thin
            // overlap fade instead of boosting it: a weight of 0.1 leaves a fifth of the level.
            y = output[u] / std::fmax(weights[u], 0.5f);
        }
        s[static_cast<std::size_t>(j)] = y;
    }

    // Discard what no later block needs.
    int64_t drop = std::min<int64_t>(std::max<int64_t>(end - DELAY - output_base, 0),
                                     static_cast<int64_t>(output.size()));
    output.erase(output.begin(), output.begin() + drop);
    weights.erase(weights.begin(), weights.begin() + drop);
    output_base += drop;
    const int64_t now = trunc_i64(synthesis_time);
    while (marks.size() >= 3 && marks[1].position < now - 1692)
        marks.pop_front();
    // Input is kept about one longest period further back than the 1692 used for marks, so a grain
    // cut at a mark on that limit still finds its left half.
    drop = std::min<int64_t>(std::max<int64_t>(now - input_base - 2256, 0),
                             static_cast<int64_t>(input.size()));
    input.erase(input.begin(), input.begin() + drop);
    input_base += drop;
}

} // namespace fx
