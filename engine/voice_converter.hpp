// The voice folder's converter in the worker's interface. Whoever hands a loaded voice to a
// running engine wraps it here: shared.set_model(engine::wrap(std::move(loaded.converter))).
#pragma once

#include <optional>

#include "engine/converter_slot.hpp"
#include "voice/converter.hpp"

namespace engine {

ConverterBox wrap(voice::Converter c);
// None gives an empty box: a pending removal (the microphone passes through).
ConverterBox wrap(std::optional<voice::Converter> c);

} // namespace engine
