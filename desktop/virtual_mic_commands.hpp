// The page's commands for the virtual microphone: its status, check and listen test, the
// install (or repair) on request, and the privacy page this system does not have.
#pragma once

#include "platform/ipc/ipc.hpp"

namespace desktop::virtual_mic {

void register_commands(platform::ipc::Commands& table);

} // namespace desktop::virtual_mic
