#pragma once

#include <expected>
#include <memory>

#include "platform/ipc/ipc.hpp"

namespace library {

class Library;

// The shared voice library, or the error record {code "not_ready", message "Voices aren't
// ready yet."} before start-up created it. A body answers the error as it is.
std::expected<std::shared_ptr<Library>, platform::ipc::Answer> lib();

// Registers this folder's front-end commands in the command table.
void register_commands(platform::ipc::Commands& table);

} // namespace library
