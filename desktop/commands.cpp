#include "desktop/commands.hpp"

#include "platform/ipc/ipc.hpp"

namespace desktop {

void register_commands(platform::ipc::Commands& /*table*/) {}

} // namespace desktop
