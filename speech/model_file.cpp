/*
 * Reads the container's header and turns tensor bytes into floats. A loader calls read_header for
 * the JSON and the start of the data, then passes each shape through element_count and fits before
 * decode, which trusts its arguments. Numbers are put together byte by byte, so neither alignment
 * nor the machine's byte order matters.
 */
#include "speech/model_file.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "platform/json/json.hpp"

namespace speech::model_file {

float widen_f16(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t mant = h & 0x3ffu;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            // A subnormal m * 2^-24: shift the leading one up to the implicit bit.
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            // For the smallest subnormal, mant = 1 takes ten shifts and leaves e = 9, so the
            // exponent field is 103, which is 2^-24.
            bits = sign | uint32_t(127 - 15 - e) << 23 | (mant & 0x3ffu) << 13;
        }
    } else if (exp == 31) {
        // Infinity and NaN: the exponent becomes all ones and the mantissa bits are kept, so a NaN
        // stays a NaN.
        bits = sign | 0x7f800000u | mant << 13;
    } else {
        // 112 is the difference of the exponent biases, 127 - 15: 0x3C00 has exponent 15, which
        // becomes 127, the value 1.0.
        bits = sign | (exp + 112) << 23 | mant << 13;
    }
    return std::bit_cast<float>(bits);
}

std::expected<Header, std::string> read_header(std::span<const uint8_t> file) {
    if (file.size() < 4) return std::unexpected("short");
    uint32_t n = uint32_t(file[0]) | uint32_t(file[1]) << 8 | uint32_t(file[2]) << 16 |
                 uint32_t(file[3]) << 24;
    // The sum is made in 64 bits, since a length near 2^32 would wrap in 32 bits and pass.
    if (uint64_t(n) + 4 > file.size())
        return std::unexpected("the header runs past the end of the file");
    Header h;
    h.data_start = 4 + size_t(n);
    auto doc = platform::json::parse(
        std::string_view(reinterpret_cast<const char*>(file.data()) + 4, size_t(n)));
    if (!doc) return std::unexpected(doc.error());
    h.json = Json(*doc);
    return h;
}

// An empty shape gives 1. A zero dimension gives 0 and skips the division, but an overflow in the
// dimensions before it still fails.
std::expected<size_t, std::string> element_count(std::span<const size_t> shape) {
    size_t n = 1;
    for (size_t d : shape) {
        if (d != 0 && n > std::numeric_limits<size_t>::max() / d)
            return std::unexpected("a tensor's size overflows");
        n *= d;
    }
    return n;
}

bool fits(size_t offset, size_t count, size_t elem_size, size_t size) {
    if (count > std::numeric_limits<size_t>::max() / elem_size) return false;
    const size_t bytes = count * elem_size;
    // Subtracting only after offset <= size is known keeps the test from wrapping: offset 10 in a
    // file of 16 leaves 6 bytes, so 8 do not fit.
    return offset <= size && bytes <= size - offset;
}

std::vector<float> decode(std::span<const uint8_t> file, size_t offset, size_t count,
                          size_t elem_size) {
    std::vector<float> out(count);
    const uint8_t* p = file.data() + offset;
    if (elem_size == 2) {
        for (size_t i = 0; i < count; ++i)
            out[i] = widen_f16(uint16_t(p[2 * i] | p[2 * i + 1] << 8));
    } else {
        for (size_t i = 0; i < count; ++i) {
            uint32_t b = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 |
                         uint32_t(p[4 * i + 2]) << 16 | uint32_t(p[4 * i + 3]) << 24;
            out[i] = std::bit_cast<float>(b);
        }
    }
    return out;
}

} // namespace speech::model_file
