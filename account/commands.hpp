#pragma once

namespace account {

// Registers this folder's front-end commands in the command table.
void register_commands();

} // namespace account
