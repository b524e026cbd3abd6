// Whether the machine runs from its battery, for the usage events of a voice session.
#pragma once

#include <string>

#include "platform/json/json.hpp"

namespace engine {

// {"on_battery": bool} when a mains adapter was found, else an empty object. `root` is the
// kernel's power-supply folder (tests point it elsewhere). Never fails, never writes.
platform::json::Json power_props(const std::string& root = "/sys/class/power_supply");

} // namespace engine
