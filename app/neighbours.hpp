// Stand-ins for the types that other folders own and the application state holds. Each is
// small on purpose: when the owning folder's type lands, the alias or struct here is replaced
// by that type (see the note on each) and nothing else in app/ changes shape.
#pragma once

#include "desktop/updater.hpp"
#include "engine/aec.hpp"
#include "engine/vad.hpp"
#include "fx/fx.hpp"
#include "library/downloads.hpp"
#include "voice/converter.hpp"
#include "voice/voice_file.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/engine.hpp"
#include "engine/monitor.hpp"
#include "engine/recorder.hpp"
#include "platform/json/json.hpp"

namespace app {

using platform::json::Json;

// The running engine, the running recording, the hear-myself settings and the running
// monitor are the engine's own types: dropping an engine stops it and joins its control
// thread; dropping a monitor stops it; a recording is finished with `finish`.
using Engine = engine::Engine;
using Recording = engine::Recording;
using Monitor = engine::Monitor;
using Hear = engine::Hear;

// An installed voice's description.
using VoiceFile = voice::VoiceFile;

// The live voice processor, as the control server's loader hands it out.
using Converter = voice::Converter;

// One effect specification (fx::FxSpec).
using FxSpec = fx::FxSpec;

// The post-effect chain built from the user's tweaks.
using FxChain = fx::FxChain;

// The control server's level meter and event stream (desktop's control::level and
// control::event). Neither blocks; until the control server lands they send nothing.
void control_level(float level);
void control_event(const std::string& name, const Json& payload);

// The speech-gate settings and the echo-canceller tuning, with their readers.
using engine::GateSettings;
using engine::read_gate_settings;
using engine::aec::read_tuning;
using engine::aec::Tuning;

// The updater's pending-update slot (desktop's Pending), registered empty.
using Pending = desktop::updater::Pending;

// The running downloads: voice id to cancel flag, registered empty.
using Downloads = library::Downloads;

} // namespace app
