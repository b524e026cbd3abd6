/*
 * Reduces the type and online files under one folder to a single flag. The scan only gathers
 * whether a battery exists and how the mains adapters stand; the answer is formed after it, so the
 * order of entries does not matter.
 */
#include "engine/power.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace engine {

namespace fs = std::filesystem;

namespace {

// The file's text trimmed of white space; a missing or unreadable file reads as empty.
std::string read_trimmed(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    const char* ws = " \t\n\r\f\v";
    size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(ws);
    return s.substr(a, b - a + 1);
}

} // namespace

platform::json::Json power_props(const std::string& root) {
    enum class Mains { Unknown, Online, Offline };
    bool battery = false;
    Mains mains = Mains::Unknown;
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    if (ec) return platform::json::Json::object();
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path entry = it->path();
        std::string type = read_trimmed(entry / "type");
        if (type == "Battery") {
            battery = true;
        } else if (type == "Mains") {
            bool online = read_trimmed(entry / "online") == "1";
            // One online adapter is enough and is not overwritten: online values 1 then 0, or 0
            // then 1, both end as Online.
            mains = (online || mains == Mains::Online) ? Mains::Online : Mains::Offline;
        }
    }
    platform::json::Json out = platform::json::Json::object();
    // Without a battery this is false even when the adapters are offline.
    if (mains != Mains::Unknown) out["on_battery"] = battery && mains == Mains::Offline;
    return out;
}

} // namespace engine
