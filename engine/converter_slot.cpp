#include "engine/converter_slot.hpp"

namespace engine {

std::expected<void, std::string> EffectsConverter::process(std::span<const float> in) {
    // The work buffer was sized for one block when the chain was built; it grows only when a
    // caller hands in more than that.
    chain_.work.assign(in.begin(), in.end());
    for (auto& stage : chain_.stages) stage->process(chain_.work);
    return {};
}

} // namespace engine
