/*
 * Counts, cuts, replaces and trims UTF-8 held as plain bytes, and reads environment variables as
 * text. Counting and cutting only ask which bytes start a character, while trimming decodes code
 * points to recognise white space. Cut and trimmed results are views into the caller's bytes,
 * which must outlive them.
 */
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
        // Cutting at the start of the next character keeps the last one whole: "aéb" with n = 2
        // gives 3 bytes.
        if (seen == n) return s.substr(0, i);
        ++seen;
    }
    return s;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    // An empty pattern would match at pos without advancing it, so the loop would never end.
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

namespace {

bool white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point starting at s[i] and its length; a malformed byte counts as one non-space.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
    // Keeps the payload bits of the lead byte: 0xE3 has n = 3 and mask 0x0F, leaving 3, so E3 80
    // 80 decodes to 0x3000.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (cb & 0x3F);
    }
    return {c, n};
}

} // namespace

std::string_view trim(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        auto [c, n] = decode_at(s, start);
        if (!white(c)) break;
        start += n;
    }
    // Moves only past non-white characters, so inner spaces stay and all-white input gives an
    // empty view.
    size_t end = start;
    for (size_t i = start; i < s.size();) {
        auto [c, n] = decode_at(s, i);
        i += n;
        if (!white(c)) end = i;
    }
    return s.substr(start, end - start);
}

} // namespace account::text
