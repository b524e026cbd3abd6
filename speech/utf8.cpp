/*
 * Converts between UTF-8 bytes and code points, and builds trimming and cutting on that
 * conversion. Both decode first, choose their limits by code point and encode the result, so they
 * can't split a character. Malformed input is not an error: it turns into replacement characters,
 * which encode() then writes as ordinary text.
 */
#include "speech/utf8.hpp"

#include <unicode/uchar.h>

namespace speech::utf8 {

std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        size_t len = 0;
        char32_t c = 0, min = 0;
        // Bytes c0, c1 and f5 upwards can't start a valid sequence, so len stays 0 for them and
        // for stray continuation bytes.
        if (b0 >= 0xc2 && b0 <= 0xdf)
            len = 2, c = b0 & 0x1f, min = 0x80;
        else if (b0 >= 0xe0 && b0 <= 0xef)
            len = 3, c = b0 & 0x0f, min = 0x800;
        else if (b0 >= 0xf0 && b0 <= 0xf4)
            len = 4, c = b0 & 0x07, min = 0x10000;
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xc0) != 0x80)
                ok = false;
            else
                c = c << 6 | (b & 0x3f);
        }
        // Refuses overlong forms such as e0 80 80, surrogates and values beyond Unicode.
        if (ok && (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))) ok = false;
        if (!ok) {
            out.push_back(0xfffd);
            // Skips just one byte, so a good character after a broken start is kept: e2 41 reads
            // as U+FFFD and "A".
            ++i;
            continue;
        }
        out.push_back(c);
        i += len;
    }
    return out;
}

// Expects a code point up to 0x10ffff and doesn't check it.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xc0 | c >> 6));
        out.push_back(char(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(char(0xe0 | c >> 12));
        out.push_back(char(0x80 | (c >> 6 & 0x3f)));
        out.push_back(char(0x80 | (c & 0x3f)));
    } else {
        out.push_back(char(0xf0 | c >> 18));
        out.push_back(char(0x80 | (c >> 12 & 0x3f)));
        out.push_back(char(0x80 | (c >> 6 & 0x3f)));
        out.push_back(char(0x80 | (c & 0x3f)));
    }
}

std::string encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s)
        append(out, c);
    return out;
}

bool white_space(char32_t c) { return u_isUWhiteSpace(UChar32(c)); }

std::string trim(std::string_view s) {
    const std::u32string cs = decode(s);
    size_t a = 0, b = cs.size();
    while (a < b && white_space(cs[a]))
        ++a;
    while (b > a && white_space(cs[b - 1]))
        --b;
    return encode(std::u32string_view(cs).substr(a, b - a));
}

std::string cut(std::string_view s, size_t max) {
    std::u32string cs = decode(s);
    if (cs.size() <= max) return std::string(s);
    size_t end = max;
    // With max 100 this looks at positions 100 down to 91, and the white space found is left out.
    // Below 10 the range is empty and the cut is exact.
    for (size_t k = max; k > max - max / 10; --k)
        if (white_space(cs[k])) {
            end = k;
            break;
        }
    cs.resize(end);
    return encode(cs);
}

} // namespace speech::utf8
