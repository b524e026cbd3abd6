// System-wide key combinations over X11 key grabs on the root window.
//
// Accelerator texts are parts joined by "+": modifiers, then one key.
//   Modifiers: Control, Alt, Shift, Super (exactly so: the page writes them this way).
//   Keys, by their W3C key code names: KeyA … KeyZ, Digit0 … Digit9, F1 … F24, Numpad0 …
//   Numpad9, NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal,
//   NumpadEnter, Space, Enter, Tab, Escape, Backspace, Delete, Insert, Home, End, PageUp,
//   PageDown, ArrowUp, ArrowDown, ArrowLeft, ArrowRight, Minus, Equal, BracketLeft,
//   BracketRight, Backslash, Semicolon, Quote, Backquote, Comma, Period, Slash; a single letter
//   or digit is read as its key.
// A grab holds whatever the lock keys (Caps Lock, Num Lock) are doing. Grabs live on one X
// connection served by a thread of its own; handlers run on the async runtime, never on it.
// Without an X display (Wayland alone, or no desktop) every registration fails with a text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::hotkeys {

struct Combo {
    uint32_t modifiers = 0; // X modifier mask bits: Shift, Control, Mod1 (Alt), Mod4 (Super)
    uint64_t keysym = 0;
    bool operator==(const Combo&) const = default;
};

// The combination of an accelerator text, or why it does not read.
std::expected<Combo, std::string> parse(std::string_view accelerator);

// Called with whether the combination went down (true) or up (false).
using Handler = std::function<void(bool pressed)>;

// Grabs the combination for the whole desktop. Fails when there is no display, when the
// combination is already registered here, or when another program holds the same grab.
std::expected<void, std::string> register_combo(const Combo& combo, Handler handler);
// Releases every combination registered here.
void unregister_all();

} // namespace platform::hotkeys
