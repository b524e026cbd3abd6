// Sealed model files: the bytes are sealed with the test key first, so that the fuzzer works
// inside a file that passes the seal. The first byte picks what is done to the sealed file
// before it is opened; each road checks what must come out, and aborts otherwise:
//   0  as sealed: opens to exactly the plain bytes
//   1  one byte flipped at a place the input chooses: refused (or, with the magic gone, taken
//      whole as a plain model)
//   2  cut short at a place the input chooses: refused, or taken whole as plain
//   3  opened under another file name: refused
//   4  the raw bytes themselves, unsealed, as any file on disk
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "voice/model_file.hpp"

namespace {

constexpr char KEY[] = "fuzz-key";
constexpr char NAME[] = "phone.onnx";

void require(bool ok) {
    if (!ok) std::abort();
}

bool has_magic(const voice::Bytes& f) {
    return f.size() >= 4 && std::memcmp(f.data(), "BCMF", 4) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t road = data[0] % 5;
    const size_t where = size_t(data[1]) << 8 | data[2];
    const std::span<const uint8_t> plain(data + 3, size - 3);
    if (road == 4) {
        (void)voice::open_model(plain, NAME, KEY);
        return 0;
    }
    voice::Bytes file = voice::seal_model(plain, NAME, KEY);
    switch (road) {
    case 0: {
        auto r = voice::open_model(file, NAME, KEY);
        require(r && *r == voice::Bytes(plain.begin(), plain.end()));
        break;
    }
    case 1: {
        file[where % file.size()] ^= uint8_t(1u << (where >> 13));
        auto r = voice::open_model(file, NAME, KEY);
        require(has_magic(file) ? !r : (r && *r == file));
        break;
    }
    case 2: {
        file.resize(where % file.size());
        auto r = voice::open_model(file, NAME, KEY);
        require(has_magic(file) ? !r : (r && *r == file));
        break;
    }
    default: {
        auto r = voice::open_model(file, "other.onnx", KEY);
        require(!r);
        break;
    }
    }
    return 0;
}
