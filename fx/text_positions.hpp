// Where the values of a parsed document stand in its text.
#pragma once

#include <unordered_map>

#include "fx/fx.hpp"

namespace fx {

enum class Where { value_end, key_end };

struct TextPositions::Impl {
    std::string_view text;
    // Byte offsets just past each value, and past the key of each object member's value.
    std::unordered_map<const platform::json::Json*, std::size_t> value_end;
    std::unordered_map<const platform::json::Json*, std::size_t> key_end;

    // " at line L column C", or empty when the value is not from this text.
    std::string describe(const platform::json::Json* at, Where where) const;
};

} // namespace fx
