/*
 * Fills the shell's configuration from compiled-in constants and connects page requests to the
 * asset table.
 */
#include "frontend/config.hpp"

#include "frontend/assets.hpp"

namespace frontend {

bool dev_server_build() {
#ifdef BC_DEV_SERVER
    return true;
#else
    return false;
#endif
}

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
    c.main_window.decorations = true;
    c.main_window.resizable = true;
    c.main_window.visible = true;
    // The span points at the static icon array; no pixels are copied here.
    c.icon_rgba = std::span<const uint8_t>(kWindowIcon, sizeof kWindowIcon);
    c.serve_page = [](std::string_view path) -> std::optional<platform::shell::PageFile> {
        auto a = answer_request(assets(), path);
        if (!a) return std::nullopt;
        return platform::shell::PageFile{std::move(a->bytes), std::move(a->content_type)};
    };
    // serve_page is set in either build; only a development build adds the address of the page's
    // server.
    if (dev_server_build()) c.dev_url = kDevServerUrl;
    return c;
}

} // namespace frontend
