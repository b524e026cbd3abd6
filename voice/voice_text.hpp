// What every voice description says about itself: the same keys in a catalogue record and in an
// installed voice's "voice.json".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace voice {

struct VoiceText {
    std::string id;
    std::string name;
    std::string description;
    std::string color;
    std::optional<std::string> category;
    std::optional<std::string> genre;
    // The file name of the voice's sample.
    std::optional<std::string> sample;

    // "id", "name", "description" and "color" must be text; the others may be absent or null.
    // Throws platform::json::DecodeError.
    static VoiceText read(const platform::json::Record& r);
};

// A sample file name that could leave the voice's folder or hide in it: empty, starting with a
// dot, or holding "..", a slash, a backslash or a NUL byte.
bool bad_sample_name(std::string_view s);

// "#" and six hex digits: the only colour form the page may put into a style. Records come from
// the service and from other users, so anything else is dropped before it reaches the page.
bool is_hex_color(std::string_view s);

} // namespace voice
