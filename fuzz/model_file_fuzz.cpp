// A sealed model file from any bytes: opened under the key it would be sealed with.
#include <cstddef>
#include <cstdint>
#include <span>

#include "voice/model_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = voice::open_model(std::span(data, size), "phone.onnx", "fuzz-key");
    (void)r;
    return 0;
}
