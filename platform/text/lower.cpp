// Case folding needs ICU; kept apart so that build-time tools reading UTF-8 do not link it.
#include "platform/text/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace platform::text {

std::string lower(std::string_view s) {
    bool ascii = true;
    for (char c : s)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

} // namespace platform::text
