// An effect list from any text: read strictly, and when it reads, built and run on a little
// sound with one non-finite sample in it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "fx/fx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto list = fx::list_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!list) return 0;
    auto chain = fx::FxChain::create(*list);
    (void)chain.latency();
    std::vector<float> x(700);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = 0.5f * std::sin(0.05f * float(i));
    x[300] = std::numeric_limits<float>::quiet_NaN();
    chain.process(x);
    for (float v : x)
        if (!std::isfinite(v) || std::fabs(v) > 0.8875f) __builtin_trap();
    chain.reset();
    return 0;
}
