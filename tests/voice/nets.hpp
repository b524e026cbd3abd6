// The designed voice networks for tests, made once per test program by the tool that makes
// the shipped voice (tools/make_voice_networks.py), with target 440 Hz and the streaming model.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/json/json.hpp"
#include "voice/voice_file.hpp"

namespace nets {

inline const std::filesystem::path& dir() {
    static std::filesystem::path d = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "bc-voice-XXXXXX").string();
        std::filesystem::path p = mkdtemp(tmpl.data());
        std::string cmd =
            "/usr/bin/python3 " BC_SOURCE_DIR "/tools/make_voice_networks.py " + p.string() +
            " --target-f0 440 --stream --voice-json tone Tone 'Test voice' '#000000' > /dev/null";
        if (std::system(cmd.c_str()) != 0) p.clear();
        return p;
    }();
    return d;
}

inline voice::VoiceFile voice_file() {
    auto text = platform::json::read_file((dir() / "voice.json").string());
    return *voice::VoiceFile::deserialize(*text);
}

} // namespace nets
