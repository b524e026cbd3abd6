// Temporary folders and whole-file reads and writes for tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

namespace support {

// A fresh, empty folder, removed with everything in it when the scope ends.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& tag = "bc") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "_XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make " + tmpl);
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path operator/(const std::string& s) const { return path / s; }
};

// The file's bytes, or empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the whole file, making its folder first.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A fresh user's folders below `root` (home, run with mode 0700, data, config and cache) and
// the environment that points a program at them.
inline std::map<std::string, std::string> user_folders(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    for (const char* d : {"home", "run", "data", "config", "cache"})
        fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    return {{"HOME", (root / "home").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()}};
}

// Sets each name in this process's environment, which its children inherit.
inline void set_env(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env)
        ::setenv(k.c_str(), v.c_str(), 1);
}

} // namespace support
