#include "account/commands.hpp"

#include "app/commands.hpp"

namespace account {

void register_commands() {}

} // namespace account
