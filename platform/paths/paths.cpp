/*
 * Builds each per-user folder path by joining an XDG variable, or HOME plus a default subfolder,
 * with the current application id. It also picks the folder of shipped files and holds the
 * process-wide registry. The environment and the id are read again on each folder call, so
 * set_app_id changes what later calls return.
 */
#include "platform/paths/paths.hpp"

#include <cstdlib>
#include <filesystem>

namespace platform::paths {

namespace {
std::mutex app_id_mu;
std::string g_app_id = "app.brindlecast.desktop";

std::optional<std::string> xdg(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    // A relative or empty value counts as unset. With XDG_DATA_HOME=/data and the initial id,
    // data_dir gives /data/app.brindlecast.desktop.
    if (v && *v == '/') return std::string(v) + "/" + app_id();
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::string(home) + "/" + fallback + "/" + app_id();
}
} // namespace

std::string app_id() {
    std::lock_guard lk(app_id_mu);
    return g_app_id;
}

void set_app_id(const std::string& id) {
    std::lock_guard lk(app_id_mu);
    g_app_id = id;
}

std::string unresolved(std::string_view which) {
    return "cannot resolve the per-user " + std::string(which) +
           " folder: neither its XDG variable nor HOME is set";
}

std::optional<std::string> data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<std::string> config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<std::string> cache_dir() { return xdg("XDG_CACHE_HOME", ".cache"); }

std::string resource_dir() {
    namespace fs = std::filesystem;
    // Installed: <prefix>/bin/brindlecast with the files in <prefix>/share/brindlecast.
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // For /usr/bin/brindlecast the two parent steps leave /usr, giving /usr/share/brindlecast.
        fs::path installed = exe.parent_path().parent_path() / "share" / "brindlecast";
        if (fs::is_directory(installed, ec)) return installed.string();
    }
    // The build tree: the source folder's resources.
    return BC_RESOURCE_DIR;
}

Managed& managed() {
    static Managed m;
    return m;
}

} // namespace platform::paths
