/*
 * Checks, repairs, measures and trims UTF-8 held in plain byte strings. Each function walks the
 * bytes by index and keeps no shared state, so calls need no particular order. Checking decodes a
 * whole character and then tests its value, while repairing narrows the range of the second byte
 * instead and never builds the value. The environment lookup rests on the check.
 */
#include "platform/text/text.hpp"

#include <cstdint>
#include <cstdlib>

namespace platform::text {

bool valid_utf8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            // Continuation bytes 80 to BF, the always overlong C0 and C1, and F5 upward can't
            // begin a character.
            return false;
        }
        // Tested before the loop below, which reads up to s[i + len - 1] without looking at n
        // again.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 0x82, then
            // 0x20AC.
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    // The null test comes first because a string_view can't be built from a null pointer. A
    // variable that is set but empty passes and gives an empty string, not nullopt.
    if (!v || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    size_t i = 0, n = s.size();
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char c = at(i);
        if (c < 0x80) {
            out.push_back(char(c));
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (which rules out overlong forms,
        // surrogates and code points above U+10FFFF).
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c == 0xE0)
            len = 3, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC)
            len = 3;
        else if (c == 0xED)
            len = 3, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF)
            len = 3;
        else if (c == 0xF0)
            len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3)
            len = 4;
        else if (c == 0xF4)
            len = 4, hi = 0x8F;
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Consume the longest valid prefix; a broken sequence becomes one replacement.
        size_t k = 1;
        // Stops at the first byte that doesn't fit, leaving k as the count of good bytes. F0 9F 41
        // stops with k = 2, giving one replacement, and 41 is then read afresh as a letter. E0 80
        // stops with k = 1, so 80 earns a replacement of its own.
        for (; k < len; ++k) {
            if (i + k >= n) break;
            unsigned char b = at(i + k);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (k == len)
            out.append(s.substr(i, len));
        else
            out += kReplacement;
        // k is at least 1 even for a broken sequence, so the loop moves forward.
        i += k;
    }
    return out;
}

// Length in bytes of the first `chars` characters of s; a byte that starts no valid sequence
// counts as one character.
size_t utf8_prefix(std::string_view s, size_t chars) {
    size_t i = 0;
    for (size_t n = 0; n < chars && i < s.size(); ++n) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
        bool ok = len != 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        // With chars = 1, C3 A9 61 gives 2, while E2 82 41 gives 1 because its third byte is no
        // continuation.
        i += ok ? len : 1;
    }
    return i;
}

// The result points into the caller's bytes and must not outlive them. Text made only of white
// space gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace platform::text
