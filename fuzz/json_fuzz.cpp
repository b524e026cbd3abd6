// Any bytes through the strict JSON reader, then the typed decoders and printing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace pj = platform::json;
    auto v = pj::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!v) return 0;
    (void)pj::dump(*v);
    (void)pj::dump(*v, 2);
    try {
        (void)pj::as_u32(*v);
    } catch (const pj::DecodeError&) {
    }
    try {
        (void)pj::as_f32(*v);
    } catch (const pj::DecodeError&) {
    }
    try {
        (void)pj::as_string_pairs(*v);
    } catch (const pj::DecodeError&) {
    }
    return 0;
}
