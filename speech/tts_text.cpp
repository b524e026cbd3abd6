// Text analysis: emoticons, emoji styles, English normalisation and symbols.
#include <algorithm>
#include <charconv>

#include "platform/text/text.hpp"
#include "speech/tts.hpp"
#include "speech/utf8.hpp"

namespace speech {
namespace {

// number() indexes this directly with values 0 to 19, so the entries must stay in numeric order
// and all twenty must be present.
constexpr std::string_view kOnes[20] = {"zero",    "one",     "two",       "three",    "four",
                                        "five",    "six",     "seven",     "eight",    "nine",
                                        "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                        "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. The first two entries stay empty because number() takes values below
// 20 from kOnes; they only keep the index equal to the digit.
constexpr std::string_view kTens[10] = {"",      "",      "twenty",  "thirty", "forty",
                                        "fifty", "sixty", "seventy", "eighty", "ninety"};

// Gives the index of the first equal entry. dflt comes back as passed, without a check against the
// length of the list, so an empty list with dflt 0 still yields 0.
size_t position_or(const std::vector<std::string>& list, std::string_view name, size_t dflt) {
    auto it = std::find(list.begin(), list.end(), name);
    return it == list.end() ? dflt : size_t(it - list.begin());
}

// True when cutting s at this byte offset splits no character: bytes of the form 10xxxxxx continue
// a sequence. For "é" (c3 a9) offsets 0 and 2 pass and 1 fails. The offset must not exceed
// s.size().
bool utf8_boundary(std::string_view s, size_t at) {
    return at == 0 || at == s.size() || (static_cast<unsigned char>(s[at]) & 0xc0) != 0x80;
}

// The characters that survive normalize(). All are ASCII, which is what makes the narrowing to
// char there lossless. Capitals and digits are absent because earlier steps have lowered the text
// and spelled the numbers out.
bool keep_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || c == '\'' || c == '.' || c == ',' || c == '?' || c == '!' ||
           c == '-' || c == ';' || c == ':';
}

} // namespace

namespace tts {

// Spells n by splitting off hundreds and thousands and recursing on the parts: 342 gives "three
// hundred forty two", 12005 gives "twelve thousand five". A remainder of zero is skipped, so
// "zero" is not added after a round number.
std::string number(uint64_t n) {
    if (n < 20) return std::string(kOnes[n]);
    if (n < 100) {
        std::string s(kTens[n / 10]);
        if (n % 10) s += " " + std::string(kOnes[n % 10]);
        return s;
    }
    if (n < 1000) {
        std::string s = std::string(kOnes[n / 100]) + " hundred";
        if (n % 100) s += " " + number(n % 100);
        return s;
    }
    if (n < 1000000) {
        std::string s = number(n / 1000) + " thousand";
        if (n % 1000) s += " " + number(n % 1000);
        return s;
    }
    // From one million on the digits are read one by one: 1000000 becomes "one" followed by six
    // times "zero".
    std::string digits = std::to_string(n), s;
    for (char d : digits) {
        if (!s.empty()) s += ' ';
        s += kOnes[d - '0'];
    }
    return s;
}

} // namespace tts

// Tells whether word ends in the emoticon key with something before it, as "hello:)" does for
// ":)". A word equal to the key gives false; parse() finds that case by direct lookup first. Both
// arguments are expected in lower case.
bool Tts::faces(std::string_view word, std::string_view key) {
    const std::u32string k = utf8::decode(key);
    // A one-character key such as ":" would match ordinary punctuation at the end of a word. The
    // check also guarantees that k[0] exists.
    if (k.size() < 2) return false;
    if (std::u32string_view(U":;<=>").find(k[0]) == std::u32string_view::npos) return false;
    return key.size() < word.size() && word.ends_with(key);
}

// Works in three passes: digit runs become words, then & and % become words, then whatever
// keep_char() refuses becomes a single space. "50% off" ends as "fifty percent off". The result is
// empty when nothing in the text can be spoken, and parse() relies on that.
std::string Tts::normalize(std::string_view text) {
    const std::u32string in = utf8::decode(platform::text::lower(text));
    std::u32string a;
    a.reserve(in.size() + 16);
    std::string run;
    // Writes the collected digits as words, padded with spaces so they don't fuse with
    // neighbouring letters, then the character that ended the run. "3.5" therefore turns into
    // "three . five".
    auto flush_run = [&](char32_t ending) {
        a.push_back(' ');
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
        // A run too large for 64 bits fails to convert and adds no words; only the spaces and the
        // ending character remain.
        if (ec == std::errc() && p == run.data() + run.size())
            for (char c : tts::number(v))
                a.push_back(char32_t(c));
        a.push_back(' ');
        a.push_back(ending);
        run.clear();
    };
    // Goes one step past the end with a made-up space, so that digits at the very end of the text
    // are flushed too. The last pass drops that space again.
    for (size_t i = 0; i <= in.size(); ++i) {
        const char32_t c = i < in.size() ? in[i] : U' ';
        if (c >= '0' && c <= '9') {
            run.push_back(char(c));
        } else if (!run.empty()) {
            flush_run(c);
        } else {
            a.push_back(c);
        }
    }
    std::u32string b;
    b.reserve(a.size() + 16);
    for (char32_t c : a) {
        if (c == '&')
            b += U" and ";
        else if (c == '%')
            b += U" percent ";
        else
            b.push_back(c);
    }
    std::string out;
    out.reserve(b.size());
    // A gap is only remembered here and written before the next kept character. Runs of dropped
    // characters thus collapse to one space, and the result has none at either end.
    bool space = false;
    for (char32_t c : b) {
        if (!keep_char(c)) {
            space = true;
            continue;
        }
        if (space && !out.empty()) out.push_back(' ');
        space = false;
        out.push_back(char(c));
    }
    return out;
}

// Turns normalised text into phoneme ids, token by token: the dictionary comes first, the
// network's prediction is the fallback. Each token is followed by a " " entry, and the second half
// tidies the surplus ones. g2p must hold a value, which parse() checks before calling.
std::vector<uint32_t> Tts::phoneme_ids(std::string_view normalised) const {
    std::vector<std::string> work;
    for (const std::string& tok : g2p::tokens(normalised)) {
        // One letter is enough to make a token a word; tokens without letters, such as
        // punctuation, go through as their own symbol.
        const bool word =
            std::any_of(tok.begin(), tok.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        if (!word) {
            work.push_back(tok);
        } else if (auto it = g2p->dictionary.find(tok); it != g2p->dictionary.end()) {
            work.insert(work.end(), it->second.begin(), it->second.end());
        } else if (tok.size() > MAX_WORD) {
            // The network's work grows with the word; a word this long is no word anyway.
            for (char c : tok) {
                // Apostrophes and other marks inside an overlong word have no letter to say, so
                // they are skipped.
                if (c < 'a' || c > 'z') continue;
                const std::string letter(1, c);
                if (auto l = g2p->dictionary.find(letter); l != g2p->dictionary.end()) {
                    work.insert(work.end(), l->second.begin(), l->second.end());
                } else {
                    auto p = g2p->predict(letter);
                    work.insert(work.end(), std::make_move_iterator(p.begin()),
                                std::make_move_iterator(p.end()));
                }
                work.emplace_back(" ");
            }
        } else {
            auto p = g2p->predict(tok);
            work.insert(work.end(), std::make_move_iterator(p.begin()),
                        std::make_move_iterator(p.end()));
        }
        work.emplace_back(" ");
    }
    // Removes the separator after the last token.
    if (!work.empty()) work.pop_back();
    std::vector<std::string> clean;
    clean.reserve(work.size());
    for (std::string& e : work) {
        const std::u32string cs = utf8::decode(e);
        // all_of is true for an empty range, so an empty entry also turns into a space and is
        // subject to the merging below.
        if (std::all_of(cs.begin(), cs.end(), utf8::white_space)) e = " ";
        if (e == " ") {
            // Drops leading and repeated spaces, such as the double one that a spelled-out word
            // leaves behind.
            if (clean.empty() || clean.back() == " ") continue;
        } else if (e == "." || e == "," || e == "?" || e == "!") {
            // These marks attach to the sound before them: "hi", " ", "," becomes "hi", ",".
            if (!clean.empty() && clean.back() == " ") clean.pop_back();
        }
        clean.push_back(std::move(e));
    }
    while (!clean.empty() && clean.back() == " ")
        clean.pop_back();
    return ids(clean);
}

// Returns ids and style_ids of equal length, one style for each symbol, including the start and
// end symbols. The order of the steps matters: emoticons are replaced first, so a replacement that
// is an emoji can set a style in step 2.
Parsed Tts::parse(std::string_view text, std::string_view default_style) const {
    // 1. Emoticons, matched on the lower-cased word.
    std::string line;
    if (emoticons.empty()) {
        line = text;
    } else {
        // Splits at every single space and puts each one back, so empty words between double
        // spaces survive and the spacing stays as it was.
        size_t pos = 0;
        bool first = true;
        while (true) {
            const size_t end = text.find(' ', pos);
            const std::string_view word =
                text.substr(pos, end == std::string_view::npos ? end : end - pos);
            if (!first) line.push_back(' ');
            first = false;
            const std::string low = platform::text::lower(word);
            if (auto it = emoticons.find(low); it != emoticons.end()) {
                line += it->second;
            } else {
                // The longest matching ending wins: with keys "=)" and ">=)", the word "hi>=)"
                // loses all three characters of its tail.
                const std::pair<const std::string, std::string>* best = nullptr;
                for (const auto& kv : emoticons)
                    if (faces(low, kv.first) && (!best || kv.first.size() > best->first.size()))
                        best = &kv;
                // The match was made on the lower-cased word but the cut is made in the original,
                // and lowering can change the number of bytes. If the cut would fall outside the
                // word or inside a character, the word stays as it is.
                const bool ok = best && best->first.size() <= word.size() &&
                                utf8_boundary(word, word.size() - best->first.size());
                if (ok) {
                    line += word.substr(0, word.size() - best->first.size());
                    line += ' ';
                    line += best->second;
                } else {
                    line += word;
                }
            }
            if (end == std::string_view::npos) break;
            pos = end + 1;
        }
    }

    // 2. Emoji segmentation: an emoji styles the text before it.
    struct Segment {
        size_t style;
        std::string text;
    };
    // A style name that isn't in the list falls back to the first style, index 0.
    const size_t dflt = position_or(styles, default_style, 0);
    std::vector<Segment> segments;
    std::u32string buffer;
    // The style of an emoji that had nothing speakable before it. It applies to the final stretch
    // of text unless a later emoji claims text first. In "hi 😀😢 bye", with both emoji known, the
    // first styles "hi" and the second styles "bye".
    std::optional<size_t> pending;
    for (char32_t c : utf8::decode(line)) {
        if (!emoji.empty()) {
            if (auto it = emoji.find(c); it != emoji.end()) {
                const size_t style = position_or(styles, it->second, 0);
                std::string raw = utf8::encode(buffer);
                if (!normalize(raw).empty()) {
                    segments.push_back({style, std::move(raw)});
                    pending.reset();
                } else {
                    pending = style;
                }
                buffer.clear();
                continue;
            }
        }
        // The zero width joiner and the emoji variation selector belong to emoji sequences, while
        // the map is keyed by single code points. Left in, normalize() would turn them into
        // spaces.
        if (c == 0x200d || c == 0xfe0f) continue;
        buffer.push_back(c);
    }
    // Text after the last emoji, possibly empty; the loop below skips segments that normalise to
    // nothing.
    segments.push_back({pending ? *pending : dflt, utf8::encode(buffer)});

    // 3-5. Start, the segments' symbols with their separators, end.
    Parsed p;
    const bool phonemes = reads_sounds && g2p.has_value();
    p.ids.push_back(symbol_or_3("^"));
    for (const Segment& s : segments) {
        const std::string norm = normalize(s.text);
        if (norm.empty()) continue;
        // More than the start symbol means something was already added, so a separator is due. It
        // carries the style of the segment that follows it.
        if (p.ids.size() > 1) {
            p.ids.push_back(symbol_or_3(" "));
            p.style_ids.push_back(uint32_t(s.style));
        }
        const std::vector<uint32_t> ids = phonemes ? phoneme_ids(norm) : char_ids(norm);
        p.ids.insert(p.ids.end(), ids.begin(), ids.end());
        p.style_ids.insert(p.style_ids.end(), ids.size(), uint32_t(s.style));
    }
    // More symbols than a line's frames could never be said.
    if (p.ids.size() > MAX_FRAMES - 1) {
        // One place is kept for the end symbol, so the result holds at most MAX_FRAMES ids.
        // style_ids is one shorter at this point because the start symbol gets its style only
        // below.
        p.ids.resize(MAX_FRAMES - 1);
        p.style_ids.resize(MAX_FRAMES - 2);
    }
    p.ids.push_back(symbol_or_3("$"));
    // The start and end symbols copy the style of their neighbours. Text without any symbols
    // yields just the two, both in the default style.
    const uint32_t front = p.style_ids.empty() ? uint32_t(dflt) : p.style_ids.front();
    const uint32_t back = p.style_ids.empty() ? uint32_t(dflt) : p.style_ids.back();
    p.style_ids.insert(p.style_ids.begin(), front);
    p.style_ids.push_back(back);
    return p;
}

} // namespace speech
