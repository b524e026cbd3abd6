// Background failures: one standard-error line each, and an app_error usage event at most
// once per key in 600 s.
#pragma once

#include <string_view>

namespace app {

void log_error(std::string_view kind, std::string_view area, std::string_view message);

} // namespace app
