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
#include <utility>
#include <vector>

#include "engine/start_error.hpp"
#include "fx/fx.hpp"
#include "voice/converter.hpp"
#include "voice/voice_file.hpp"

namespace voice {

// Whether the AI voice loaded last for a live session runs its networks on worker threads.
inline std::atomic<bool> THREADED{false};
// Whether all three of its networks run on an interpreter of our own. There is none: every
// network runs on ONNX Runtime, so this stays false (BRINDLECAST_RUNTIME is read for the record
// and changes nothing).
inline std::atomic<bool> FAST{false};

// A failed load: not_downloaded (a file of the voice is missing) or model_load, with the
// user's text.
using LoadError = engine::StartError;

struct Loaded {
    std::optional<Converter> converter;
    std::optional<fx::FxChain> post;
};

// The description's part after the look-up: the voice's converter and post chain.
std::expected<Loaded, LoadError> load_voice(const voice::VoiceFile& voice,
                                            const std::filesystem::path& folder, uint32_t quality,
                                            const fx::FxList& tweaks, bool live);

// The unchanged voice: an effect chain of the tweaks as the converter, or nothing.
inline constexpr const char* kNatural = "natural";
Loaded load_natural(const fx::FxList& tweaks);

// High (true) when an AI voice's target pitch is above 165 Hz, low (false) at 165 Hz or below,
// none when the voice isn't an AI voice of the three-network kind.
std::optional<bool> is_high(const VoiceFile& voice);

} // namespace voice
