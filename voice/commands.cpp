#include "voice/commands.hpp"

#include "app/commands.hpp"

namespace voice {

void register_commands() {}

} // namespace voice
