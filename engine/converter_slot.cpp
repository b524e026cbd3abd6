#include "engine/converter_slot.hpp"

namespace engine {

std::expected<void, std::string> EffectsConverter::process(std::span<const float> in) {
    // The output buffer holds one block from the start; it grows only when a caller hands in
    // more than that.
    out_.assign(in.begin(), in.end());
    chain_.process(out_);
    return {};
}

} // namespace engine
