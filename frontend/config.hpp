// The application configuration compiled into the program.
#pragma once

#include "platform/shell/shell.hpp"

namespace frontend {

inline constexpr const char* kProductName = "Brindlecast";
inline constexpr const char* kVersion = "0.1.56";
inline constexpr const char* kDescription = "Real-time AI voice changer";
inline constexpr const char* kPackageName = "brindlecast";
inline constexpr const char* kAppId = "app.brindlecast.desktop";

platform::shell::Config app_config();

} // namespace frontend
