// An installed voice's description as read from the "voice.json" of its folder, and the record
// of one voice that the page's voice list holds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"
#include "voice/voice_text.hpp"

namespace voice {

using platform::json::Json;

// An installed voice's description; its sample is a file in the voice's folder.
struct VoiceFile : VoiceText {
    // The effect list (an array of effect specifications) of a voice that runs as effects;
    // none for a voice that converts with a model. Present even when empty.
    std::optional<Json> effects;
    // The whole description as read, for the model keys ("neural", "meta", "models") that voice
    // loading reads; other unknown keys ("files" among them) are ignored by everything else.
    Json raw;

    // Reads the text of a "voice.json"; a missing required key or a value of the wrong kind fails
    // with the reader's text.
    static std::expected<VoiceFile, std::string> deserialize(std::string_view text);
    // The same from a parsed value; throws platform::json::DecodeError.
    static VoiceFile read(const Json& v);
};

// An installed voice: its description and the folder it was read from.
using InstalledVoice = std::pair<VoiceFile, std::filesystem::path>;
using Installed = std::vector<InstalledVoice>;

// The record of one voice in the page's list, written compactly in this key order.
struct Voice {
    std::string id;
    std::string name;
    std::string description;
    std::string color;
    bool ai = false;
    bool has_sample = false;
    std::string category;
    std::string genre;
    bool downloaded = false;
    uint64_t size = 0;
    std::string picture;

    Json to_json() const;
};

// One record per installed voice, in list order; the tables give genre and picture by voice id.
std::vector<Voice> voice_record(const Installed& installed,
                                const std::map<std::string, std::string>& genres,
                                const std::map<std::string, std::string>& pictures);

// Removes every entry whose voice has that id, keeping the order of the rest.
void remove_installed_voice(Installed& installed, std::string_view id);

} // namespace voice
