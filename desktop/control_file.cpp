// control.json as text: its layout and its strict reading, with no I/O.
#include "desktop/control.hpp"

#include "platform/json/json.hpp"

namespace control {

namespace pj = platform::json;

std::string config_text(const Config& c) {
    Json j = Json::object();
    j["enabled"] = c.enabled;
    j["audio"] = c.audio;
    j["port"] = c.port;
    j["token"] = c.token;
    return pj::dump(j, 2);
}

Config parse_config(std::string_view text) {
    auto parsed = pj::parse(text);
    if (!parsed || !parsed->is_object()) return {};
    const Json& j = *parsed;
    Config c;
    auto enabled = j.find("enabled");
    if (enabled == j.end() || !enabled->is_boolean()) return {};
    c.enabled = enabled->get<bool>();
    if (auto a = j.find("audio"); a != j.end()) {
        if (!a->is_boolean()) return {};
        c.audio = a->get<bool>();
    }
    if (auto p = j.find("port"); p != j.end()) {
        if (!p->is_number_unsigned() || p->get<uint64_t>() > 65535) return {};
        c.port = static_cast<uint16_t>(p->get<uint64_t>());
    }
    if (auto t = j.find("token"); t != j.end()) {
        if (!t->is_string()) return {};
        c.token = t->get<std::string>();
    }
    return c;
}

} // namespace control
