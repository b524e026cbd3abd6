// This folder's front-end events, through the event slot of platform/ipc that start-up fills
// with the shell's emit (or a test with a recorder).
#pragma once

#include <functional>
#include <string>

#include "platform/json/json.hpp"

namespace app::events {

using Emit = std::function<void(const std::string& event, const platform::json::Json& payload)>;

// To every window; never blocks, failures are ignored.
void emit(const std::string& event, const platform::json::Json& payload);
// Replaces the sender (an empty function drops events).
void set_emitter(Emit e);

} // namespace app::events
