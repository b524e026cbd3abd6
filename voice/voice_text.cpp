#include "voice/voice_text.hpp"

namespace voice {

namespace pj = platform::json;

VoiceText VoiceText::read(const pj::Record& r) {
    auto text = [&](const char* key) -> std::optional<std::string> {
        const pj::Json* m = r.find(key);
        if (!m || m->is_null()) return std::nullopt;
        return pj::as_string(*m);
    };
    VoiceText t;
    t.id = pj::as_string(r.need("id"));
    t.name = pj::as_string(r.need("name"));
    t.description = pj::as_string(r.need("description"));
    t.color = pj::as_string(r.need("color"));
    t.category = text("category");
    t.genre = text("genre");
    t.sample = text("sample");
    return t;
}

bool bad_sample_name(std::string_view s) {
    return s.empty() || s[0] == '.' || s.find("..") != std::string_view::npos ||
           s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos ||
           s.find('\0') != std::string_view::npos;
}

bool is_hex_color(std::string_view s) {
    if (s.size() != 7 || s[0] != '#') return false;
    for (char c : s.substr(1)) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

} // namespace voice
