// Documents nested deeper than any reader of the program accepts.
#pragma once

#include <cstddef>
#include <string>

namespace support {

// `{"k":{"k":...inner...}}` with `depth` objects around `inner`, or `[[...inner...]]` with
// `depth` arrays.
inline std::string nested(std::size_t depth, bool objects = true, const std::string& inner = "1") {
    std::string s;
    s.reserve(depth * (objects ? 6 : 2) + inner.size());
    for (std::size_t i = 0; i < depth; ++i)
        s += objects ? "{\"k\":" : "[";
    s += inner;
    s.append(depth, objects ? '}' : ']');
    return s;
}

// The depths the readers meet: one past the bound, and a million (a few megabytes, which ended
// the program while the parser's result was copied, compared or printed).
inline constexpr std::size_t DEEP_DEPTHS[] = {129, 1000000};

} // namespace support
