#pragma once

#include "platform/ipc/ipc.hpp"

namespace community {

// Registers this folder's front-end commands in the command table.
void register_commands(platform::ipc::Commands& table);

} // namespace community
