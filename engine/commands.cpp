#include "engine/commands.hpp"

#include "app/commands.hpp"

namespace engine {

void register_commands() {}

} // namespace engine
