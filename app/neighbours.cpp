#include "app/neighbours.hpp"

namespace app {

void control_level(float) {}
void control_event(const std::string&, const Json&) {}

} // namespace app
