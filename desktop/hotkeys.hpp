// Global hotkeys: the start/stop key, the speak-box key and one key per soundboard sound, kept
// in memory as the page sends them and registered with the desktop's key grabs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ipc/ipc.hpp"

namespace desktop::hotkeys {

// Whether an accelerator may be registered at all: a listed modifier (Alt, Shift, Super,
// Control, exactly so), or a key F1 to F24, or a numeric-pad key; a plain letter would take the
// key away from every other program.
bool acceptable(std::string_view accelerator);

// Rebuilds every registration from the three stores; answers the refused accelerators: those
// that lost to an equal binding, then those the grab or the rules refused.
std::vector<std::string> register_hotkeys();

// Replace one store, then rebuild. For the two single keys: whether the key holds its
// combination; a key that lost to an equal binding of another does not.
bool set_toggle_key(std::optional<std::string> key);
bool set_speak_key(std::optional<std::string> key);
std::vector<std::string> set_sound_keys(std::vector<std::pair<std::string, std::string>> keys);

// While paused no combination is grabbed, so none of them acts and every press reaches the
// focused window; the stores still change and answer as they would. Unpausing grabs again.
void pause(bool paused);

// What the speak-box key does; start-up fills it with the speak box's show.
void set_speak_box_opener(std::function<void()> open);

void register_commands(platform::ipc::Commands& table);

} // namespace desktop::hotkeys
