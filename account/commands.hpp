#pragma once

#include "platform/ipc/ipc.hpp"

namespace account {

// Registers this folder's front-end commands in the command table.
void register_commands(platform::ipc::Commands& table);

} // namespace account
