// The voice folder's converter in the engine's interface. Whoever hands a loaded voice to a
// running engine wraps it here: shared.set_model(voice::wrap(std::move(loaded.converter))).
#pragma once

#include <optional>

#include "engine/converter_slot.hpp"
#include "fx/fx.hpp"
#include "voice/converter.hpp"

namespace voice {

engine::ConverterBox wrap(Converter c);
// None gives an empty box: a pending removal (the microphone passes through).
engine::ConverterBox wrap(std::optional<Converter> c);
// An effect chain as the converter (48 kHz in and out, any chunk length, never fails).
engine::ConverterBox effects_converter(fx::FxChain chain);

} // namespace voice
