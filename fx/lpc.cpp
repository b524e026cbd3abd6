// Placeholder until the LPC voice lands: passes audio through.
#include "fx/stages.hpp"

namespace fx {

LpcVoice::LpcVoice(const FxSpec::Voice& v)
    : formant(v.formant), breath(v.breath), range(v.range), base_ratio(1.0f), whisper(v.whisper) {}
void LpcVoice::process(std::span<float>) {}
void LpcVoice::reset() {}
std::size_t LpcVoice::latency() const { return 0; }
void LpcVoice::range_step(std::optional<float>, std::size_t) {}
Psola::Psola(float r) : ratio(r) {}
void Psola::process(std::span<float>) {}
std::optional<float> PitchTracker::feed(std::span<const float>) { return std::nullopt; }

} // namespace fx
