/*
 * Makes SSE arithmetic on the calling thread treat denormal numbers as zero.
 */
#include "dsp/rt.hpp"

#include <pmmintrin.h>
#include <xmmintrin.h>

namespace dsp {

void set_flush_to_zero() {
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
}

} // namespace dsp
