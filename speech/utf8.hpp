// Small UTF-8 helpers of the reader's text analysis.
#pragma once

#include <string>
#include <string_view>

namespace speech::utf8 {

// Code points of s; a byte that does not start a well-formed sequence reads as U+FFFD.
std::u32string decode(std::string_view s);
void append(std::string& out, char32_t c);
std::string encode(std::u32string_view s);
// Unicode White_Space.
bool white_space(char32_t c);
// s without Unicode white space at either end.
std::string trim(std::string_view s);
// At most `max` code points of s, cut after the last white space of the final tenth when there
// is one there, so a long line stops between words.
std::string cut(std::string_view s, size_t max);

} // namespace speech::utf8
