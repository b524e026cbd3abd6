// The reader's model container, shared by tts.bin and g2p.bin:
//
//   u32 header length N (little-endian) | N bytes of JSON header | tensors back to back | rest
//
// The header's "tensors" list names each tensor and its shape; elements are little-endian f32,
// or f16 when the caller says so (widened exactly to f32 here, once). Nothing is aligned.
// Every size is checked against the file before anything is allocated, so a damaged file costs
// at most twice its own size in memory and never reads past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace speech::model_file {

// Header keys are looked up in a std::map, so object keys come in ascending byte order.
using Json = nlohmann::json;

// The exact single-precision value of a half-precision bit pattern.
float widen_f16(uint16_t h);

struct Header {
    Json json;
    size_t data_start = 0; // 4 + N
};

// Steps shared by both loaders: "short" under 4 bytes, then the header length and the JSON.
std::expected<Header, std::string> read_header(std::span<const uint8_t> file);

// The element count of a shape, or none when the product overflows.
std::expected<size_t, std::string> element_count(std::span<const size_t> shape);

// Decodes `count` elements of `elem_size` (2: f16, 4: f32) bytes at `offset`; the caller has
// checked that they lie inside the file.
std::vector<float> decode(std::span<const uint8_t> file, size_t offset, size_t count,
                          size_t elem_size);

// The bytes needed for `count` elements of `elem_size` starting at `offset`, when they fit in a
// file of `size` bytes: false on overflow or when they run past the end.
bool fits(size_t offset, size_t count, size_t elem_size, size_t size);

} // namespace speech::model_file
