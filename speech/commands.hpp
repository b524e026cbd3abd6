#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/ipc/ipc.hpp"
#include "voice/converter.hpp"

namespace speech {

// A private converter for a voice (quality 1, no tweaks) with the voice's pitch class, as the
// application loads it: for lines said in a voice outside the running session.
struct SpeechVoice {
    std::optional<voice::Converter> converter;
    std::optional<bool> high;
};
using VoiceSource = std::function<std::expected<SpeechVoice, std::string>(const std::string& id)>;
// Filled by start-up; until then every voice fails to load.
void set_voice_source(VoiceSource source);
std::expected<SpeechVoice, std::string> load_voice(const std::string& id);

// The cleaned suggestion for a saved line: letters, digits and " -_'" kept, other characters
// made spaces, words joined by one space, at most 60 characters; "Brindlecast line" when empty.
std::string line_file_name(std::string_view name);

// Registers this folder's front-end commands in the command table.
void register_commands(platform::ipc::Commands& table);

} // namespace speech
