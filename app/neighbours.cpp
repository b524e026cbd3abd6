/*
 * Forwards the voice level and named events to the control server, ignoring what the event call
 * answers.
 */
#include "app/neighbours.hpp"

#include "desktop/control.hpp"

namespace app {

void control_level(float level) { control::level(level); }
void control_event(const std::string& name, const Json& payload) {
    (void)control::event(name, payload);
}

} // namespace app
