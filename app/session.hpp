// Voice session control: the parts of it that start-up and exit call.
#pragma once

#include "app/state.hpp"

namespace app {

// Ends the current voice session; called with the application-state lock held. `blocking`
// sends its usage events on the caller's thread (exit, the update installer).
void end_session(AppState& state, bool blocking);

} // namespace app
