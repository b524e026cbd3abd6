// The page's usage events: a fixed allow-list, the voice's description, and the sound-system
// facts of a missing virtual microphone.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "engine/devices.hpp"
#include "platform/json/json.hpp"

namespace account {

using platform::json::Json;

// Whether the page may send this event name (exact bytes).
bool allowed_event(std::string_view name);

// What "virtual_mic_not_found" adds about the sound system.
struct SoundProbe {
    std::function<std::expected<engine::Devices, std::string>()> devices; // engine::list_devices
    std::string pactl = "pactl";                                          // found through PATH
    // The device layer's default host by name ("pulseaudio", "alsa"); empty: asked of it.
    std::function<std::string()> host;
};
Json sound_facts(const SoundProbe& probe);

// The command's work: drops names off the list, describes the voice, adds the facts, and hands
// the event to track.
void track_event(std::string name, Json props, const SoundProbe& probe = {});

} // namespace account
