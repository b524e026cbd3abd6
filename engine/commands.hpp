#pragma once

#include "platform/ipc/ipc.hpp"

#include <functional>

namespace engine {

class Shared;

// Registers this folder's front-end commands in the command table.
void register_commands(platform::ipc::Commands& table);

// How the live-setting commands reach the running engine: the application core installs a
// function that locks the application state, calls `act` with the running engine's Shared
// (or not at all when no engine runs) and unlocks. Until one is installed the commands
// change nothing.
using EngineAccess = std::function<void(const std::function<void(Shared&)>& act)>;
void set_engine_access(EngineAccess access);

} // namespace engine
