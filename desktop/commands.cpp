#include "desktop/commands.hpp"

#include "desktop/hotkeys.hpp"
#include "platform/ipc/ipc.hpp"

namespace desktop {

void register_commands(platform::ipc::Commands& table) { hotkeys::register_commands(table); }

} // namespace desktop
