// A voice description (voice.json) from any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "voice/voice_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto v =
        voice::VoiceFile::deserialize(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)v;
    return 0;
}
