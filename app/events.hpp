// Where this folder's front-end events go: the shell's emit to every window, or a recorder a
// test puts in its place.
#pragma once

#include <functional>
#include <string>

#include "platform/json/json.hpp"

namespace app::events {

using Emit = std::function<void(const std::string& event, const platform::json::Json& payload)>;

// To every window; never blocks, failures are ignored.
void emit(const std::string& event, const platform::json::Json& payload);
// Replaces the sender (an empty function restores the shell's).
void set_emitter(Emit e);

} // namespace app::events
