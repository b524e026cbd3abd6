// UTF-8 checks shared by everything that reads outside text: files, answers, the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, no cut sequence.
bool valid_utf8(std::string_view s);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

} // namespace platform::text
