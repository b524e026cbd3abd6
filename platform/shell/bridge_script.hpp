// The script that the shell injects into every page and the calls it runs there.
#pragma once

#include <optional>
#include <string>

namespace platform::shell::detail {

// window.__BRINDLECAST__ for a window of this label; commands go to base + "/ipc/<name>".
std::string bridge_script(const std::string& label, const std::string& base);
// Delivers one event (payload already JSON text) to the page's listeners.
std::string dispatch_script(const std::string& event, const std::optional<std::string>& target,
                            const std::string& payload_json);

} // namespace platform::shell::detail
