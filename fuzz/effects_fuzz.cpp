// An effect list from any text: read strictly, and when it reads, built.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fx/fx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto list = fx::list_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!list) return 0;
    auto chain = fx::FxChain::create(*list);
    (void)chain.latency();
    return 0;
}
