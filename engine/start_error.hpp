// Why starting the engine or loading a voice failed: a reason code for usage events and the
// user's text.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace engine {

enum class StartReason : uint8_t {
    no_microphone,
    no_output,
    sample_format,
    not_downloaded,
    model_load,
    other
};
// The code's usage-event text ("no_microphone", ...).
std::string_view reason_code(StartReason r);

struct StartError {
    StartReason reason = StartReason::other;
    std::string text;
};
inline std::ostream& operator<<(std::ostream& o, const StartError& e) { return o << e.text; }

} // namespace engine
