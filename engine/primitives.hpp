// The shared real-time primitives of dsp/, by the names the engine's code uses.
#pragma once

#include "dsp/formats.hpp"
#include "dsp/resample.hpp"
#include "dsp/rt.hpp"

namespace engine {

using dsp::Consumer;
using dsp::from_float;
using dsp::I24;
using dsp::make_ring;
using dsp::Producer;
using dsp::Resampler;
using dsp::saturate_u32;
using dsp::set_flush_to_zero;
using dsp::StopSignal;
using dsp::to_float;
using dsp::U24;
using dsp::with_sample_type;

} // namespace engine
