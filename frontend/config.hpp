// The application configuration compiled into the program.
#pragma once

#include "platform/shell/shell.hpp"

namespace frontend {

inline constexpr const char* kProductName = "Brindlecast";
inline constexpr const char* kVersion = "0.1.56";
inline constexpr const char* kDescription = "Real-time AI voice changer";
inline constexpr const char* kPackageName = "brindlecast";
inline constexpr const char* kAppId = "app.brindlecast.desktop";
// Where a development build loads the page from (the page's own dev server).
inline constexpr const char* kDevServerUrl = "http://localhost:5173";

// The window icon: 32 x 32 RGBA, row by row.
extern const unsigned char kWindowIcon[4096];

// Whether this build loads the page from the development server.
bool dev_server_build();

// The whole record: identity, the main window, the icon and the page (the asset table, or the
// development server in a development build).
platform::shell::Config app_config();

} // namespace frontend
