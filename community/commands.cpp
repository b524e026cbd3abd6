#include "community/commands.hpp"

#include "app/commands.hpp"

namespace community {

void register_commands() {}

} // namespace community
