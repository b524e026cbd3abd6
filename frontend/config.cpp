#include "frontend/config.hpp"

namespace frontend {

platform::shell::Config app_config() {
    platform::shell::Config c;
    c.app_id = kAppId;
    c.product_name = kProductName;
    c.version = kVersion;
    c.main_window.label = "main";
    c.main_window.title = kProductName;
    c.main_window.width = 1040;
    c.main_window.height = 700;
    c.main_window.min_width = 760;
    c.main_window.min_height = 600;
    return c;
}

} // namespace frontend
