#include "library/commands.hpp"

#include "app/commands.hpp"

namespace library {

void register_commands() {}

} // namespace library
