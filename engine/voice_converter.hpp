// The voice folder's converter in the worker's interface. Whoever hands a loaded voice to a
// running engine wraps it here: shared.set_model(engine::wrap(std::move(loaded.converter))).
#pragma once

#include <optional>

#include "engine/converter_slot.hpp"
#include "engine/engine.hpp"
#include "voice/commands.hpp"
#include "voice/converter.hpp"

namespace engine {

ConverterBox wrap(voice::Converter c);
// None gives an empty box: a pending removal (the microphone passes through).
ConverterBox wrap(std::optional<voice::Converter> c);

// A voice command's change for a running engine: each member that is present replaces what is
// pending in its slot (a present none removes the converter or the chain).
void hand_over(Shared& shared, voice::Change change);

} // namespace engine
