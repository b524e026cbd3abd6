#include "community/commands.hpp"

#include "platform/ipc/ipc.hpp"

namespace community {

void register_commands(platform::ipc::Commands& /*table*/) {}

} // namespace community
