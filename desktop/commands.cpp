#include "desktop/commands.hpp"

#include "app/commands.hpp"

namespace desktop {

void register_commands() {}

} // namespace desktop
