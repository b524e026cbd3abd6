// A catalogue and a stored voice list from any text, each written back when it reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto c = library::read_catalog(text)) (void)library::write_voice_list(c->voices);
    if (auto l = library::read_voice_list(text)) (void)library::write_voice_list(*l);
    return 0;
}
