#include "speech/commands.hpp"

#include "platform/ipc/ipc.hpp"

namespace speech {

void register_commands(platform::ipc::Commands& /*table*/) {}

} // namespace speech
