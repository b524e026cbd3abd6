#include "account/text.hpp"

#include <utility>

namespace account::text {

namespace {
bool starts_char(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }
} // namespace

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (char c : s)
        if (starts_char(c)) ++n;
    return n;
}

std::string_view first_chars(std::string_view s, size_t n) {
    size_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (!starts_char(s[i])) continue;
        if (seen == n) return s.substr(0, i);
        ++seen;
    }
    return s;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

bool env_text(const char* name, std::string& out) {
    auto v = platform::text::env_utf8(name);
    if (!v) return false;
    out = std::move(*v);
    return true;
}

} // namespace account::text
