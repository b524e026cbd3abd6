// A page path from any bytes: decoded, keyed and looked up as the scheme handler does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frontend/assets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view path(reinterpret_cast<const char*>(data), size);
    (void)frontend::percent_decode(path);
    (void)frontend::request_key(path);
    return 0;
}
