// Loading a voice into a converter and a post-effect chain.
//
// A voice's description (its voice.json) says how it converts:
//   "effects": [...]            an effect voice: one chain of its effects then the user's tweaks,
//                               run as the converter (no post chain);
//   "neural": {...}             an AI voice of the three-network kind:
//       {"phone": file, "pitch": file, "decoder": file, "target_f0": Hz,
//        "spec": {"version": 1, "phone_dim", "pitch_bins", "pitch_bins_per_octave", "bands",
//                 "phone_window", "pitch_window", "states": {"phone": [n..], ...}}}
//   "meta": {...}, "models": {}  a streaming ONNX model; "models" maps the quality (decimal
//       text) to its file, "meta" is {"hop", "window" (default hop), "out_rate",
//       "latency_ms" (default 0), "states": [n..]}.
// The unchanged voice "natural" needs no description: an effect chain of the tweaks, or nothing.
// Model voices get a post chain of the tweaks (none when there are none).
//
// Every file name is checked with the plain-file-name rule before it becomes a path, so no
// description can make the loader read outside its voice folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/state.hpp"
#include "fx/fx.hpp"
#include "library/voice_file.hpp"
#include "voice/converter.hpp"

namespace voice {

// Whether the AI voice loaded last for a live session runs its networks on worker threads.
inline std::atomic<bool> THREADED{false};
// Whether all three of its networks run on an interpreter of our own. There is none: every
// network runs on ONNX Runtime, so this stays false (BRINDLECAST_RUNTIME is read for the record
// and changes nothing).
inline std::atomic<bool> FAST{false};

struct Loaded {
    std::optional<Converter> converter;
    std::optional<fx::FxChain> post;
};

// The description's part after the look-up: the voice's converter and post chain.
std::expected<Loaded, std::string> load_voice(const library::VoiceFile& voice,
                                              const std::filesystem::path& folder, uint32_t quality,
                                              const fx::FxList& tweaks, bool live);

// Looks the voice up in the state (under its lock, briefly) and loads it without the lock.
// `live` is true only for the user's own session (load_model): such an AI voice learns the
// user's pitch and may use the network threads.
std::expected<Loaded, std::string> load_converter(app::SharedState& state, const std::string& voice_id,
                                                  uint32_t quality, const fx::FxList& tweaks, bool live);

// The voice of a session: the user's tweaks copied under the lock, then load_converter(live).
std::expected<Loaded, std::string> load_model(app::SharedState& state, const std::string& voice_id,
                                              uint32_t quality);

// High (true) when the installed AI voice's target pitch is above 165 Hz, low (false) at 165 Hz
// or below, none when the voice isn't installed or isn't an AI voice of the three-network kind.
std::optional<bool> voice_is_high(app::SharedState& state, const std::string& voice_id);

// The state's records as this folder reads them (the state may still hold stand-ins).
template <class V> library::VoiceFile as_voice_file(const V& v) {
    if constexpr (std::is_same_v<V, library::VoiceFile>) return v;
    else return library::VoiceFile::read(v.description);
}
template <class T> fx::FxList as_tweaks(const std::vector<T>& list) {
    if constexpr (std::is_same_v<T, fx::FxSpec>) return list;
    else {
        fx::FxList out;
        for (const auto& s : list)
            if (auto r = fx::read_spec(s)) out.push_back(std::move(*r));
        return out;
    }
}

// The reason code of a load failure for usage events: "not_downloaded" for a voice that isn't
// installed or downloaded, else "model_load".
std::string failure_reason(const std::string& text);

} // namespace voice
