// The per-user folders named by the application id, the folder of shipped files, and the
// registry of process-lifetime objects (managed state).
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

namespace platform::paths {

// Per-user folders named by the application id; nullopt when neither XDG_* nor HOME is set.
// Resolving creates nothing.
std::optional<std::string> data_dir();
std::optional<std::string> config_dir();
std::optional<std::string> cache_dir();
// The folder of files shipped with the program (resources/), in the build tree or installed.
std::string resource_dir();
void set_app_id(const std::string& app_id);
// The text for a per-user folder (`which`: "data", "config", "cache") that does not resolve.
std::string unresolved(std::string_view which);
std::string app_id();

// A registry of process-lifetime objects reached by type.
class Managed {
public:
    template <class T> void manage(std::shared_ptr<T> v) {
        std::lock_guard lk(mu_);
        items_.emplace(std::type_index(typeid(T)), std::move(v));
    }
    template <class T> std::shared_ptr<T> get() const {
        std::lock_guard lk(mu_);
        auto it = items_.find(std::type_index(typeid(T)));
        if (it == items_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    mutable std::mutex mu_;
    std::map<std::type_index, std::any> items_;
};
Managed& managed();

} // namespace platform::paths
