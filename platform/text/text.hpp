// UTF-8 checks shared by everything that reads outside text: files, answers, the environment.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, no cut sequence.
bool valid_utf8(std::string_view s);

// Invalid sequences replaced by U+FFFD, the longest valid prefix of a broken one at a time.
std::string utf8_lossy(std::string_view bytes);
// Length in bytes of the first `chars` characters; a byte that starts no valid sequence counts
// as one character.
size_t utf8_prefix(std::string_view s, size_t chars);

// ASCII white space: space, tab, line feed, carriage return, form feed, vertical tab.
inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// Without ASCII white space at both ends.
std::string_view trim(std::string_view s);

// Lower case by Unicode's rules in the root locale (ASCII text without ICU's round trip).
std::string lower(std::string_view s);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

} // namespace platform::text
