#include "speech/commands.hpp"

#include "app/commands.hpp"

namespace speech {

void register_commands() {}

} // namespace speech
