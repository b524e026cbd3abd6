// Small text helpers on UTF-8 bytes.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/text.hpp"

namespace account::text {

using platform::text::valid_utf8;
// Number of characters (code points); a stray continuation byte does not start one.
size_t char_count(std::string_view s);
// The first n characters, never splitting one.
std::string_view first_chars(std::string_view s, size_t n);
// Every occurrence of `from`, left to right without overlap, replaced by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// Without Unicode white space (the White_Space property) at both ends.
std::string_view trim(std::string_view s);
// The value of an environment variable when it is set and valid UTF-8.
bool env_text(const char* name, std::string& out);

} // namespace account::text
