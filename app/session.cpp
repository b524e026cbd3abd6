#include "app/session.hpp"

namespace app {

// Placeholder until voice sessions land: they add the speaker-file write and the voice_used and
// voice_stopped events here, before the session is cleared.
void end_session(AppState& state, bool) { state.session.reset(); }

} // namespace app
