// Text analysis: normalisation, number words, emoticons, emoji styles and both symbol modes.
#include <gtest/gtest.h>

#include "speech/tts.hpp"
#include "tests/speech/reader_files.hpp"

using namespace reader_files;
using speech::Tts;

namespace {

// Character mode: id 3 is "#", and ";" and ":" are not symbols.
const std::vector<std::string> kChars = [] {
    // The position in this list is the symbol's id: "#" is 3, the space is 4, and the letters
    // follow the eleven entries here, so "a" is 11 and "z" is 36. Putting anything before "#"
    // would move the fallback id that the tests below rely on.
    std::vector<std::string> s = {"_", "^", "$", "#", " ", ",", ".", "!", "?", "-", "'"};
    for (char c = 'a'; c <= 'z'; ++c)
        s.emplace_back(1, c);
    return s;
}();

const std::string kHappy = "\xF0\x9F\x98\x80"; // U+1F600
const std::string kSad = "\xF0\x9F\x98\xA2";   // U+1F622

// Builds a Tts good enough for text analysis only: a header plus one weight of zeros. Entries in
// extra are laid over the header and replace one with the same key. Passing g2p adds pronunciation
// data, which a model with sound symbols needs. A load error is thrown, so the calling test fails
// with the loader's own message.
Tts reader(const std::vector<std::string>& symbols, Json extra = Json::object(),
           std::optional<std::vector<uint8_t>> g2p = std::nullopt) {
    Json h = {{"symbols", symbols},
              {"bpo", 48},
              {"phone", 2},
              {"styles", {"calm", "happy", "sad"}},
              {"emoji", {{kHappy, "happy"}, {kSad, "sad"}}}};
    for (auto& [k, v] : extra.items())
        h[k] = v;
    // The weight has one row per symbol, so its shape must follow symbols.size() whichever list a
    // test passes.
    auto bytes = file(h, {{"emb.weight", {symbols.size(), 1}, std::vector<float>(symbols.size())}});
    std::optional<std::span<const uint8_t>> g;
    // The span borrows from g2p, a by-value parameter that lives until this function returns, so
    // it stays valid throughout load.
    if (g2p) g = std::span<const uint8_t>(*g2p);
    auto t = Tts::load(bytes, g);
    if (!t) throw std::runtime_error(t.error());
    return std::move(*t);
}

// The symbols of a parse joined, and its styles as digits.
std::pair<std::string, std::string> show(const Tts& t, const speech::Parsed& p) {
    // at() throws on an id outside the symbol table, so a bad id fails the test instead of reading
    // past the end.
    std::string text, styles;
    for (uint32_t id : p.ids)
        text += t.symbols.at(id);
    // One character per style keeps the digits aligned with the ids, which holds for styles 0 to
    // 9; the header above has three, so 0 to 2.
    for (uint32_t s : p.style_ids)
        styles += char('0' + s);
    return {text, styles};
}

} // namespace

TEST(ReaderText, Normalize) {
    // Digits are split from what surrounds them, so "1,000" is 1, a comma and 000, read as "one ,
    // zero". Value decides, not length: 28 digits with leading zeros still read as forty two,
    // while 18446744073709551616, one past the largest 64-bit number, leaves nothing. A dropped
    // letter acts as a break, hence "n code". That literal is split in two because the hex escape
    // would otherwise swallow the "c".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"50%", "fifty percent"},
        {"Tom & Jerry", "tom and jerry"},
        {"1,000", "one , zero"},
        {"3.14", "three . fourteen"},
        {"-5", "- five"},
        {"5th", "five th"},
        {"007", "seven"},
        {"1234567", "one two three four five six seven"},
        {"999999", "nine hundred ninety nine thousand nine hundred ninety nine"},
        {"1000000", "one zero zero zero zero zero zero"},
        {"999999999999999999999", ""},
        {"18446744073709551615", "one eight four four six seven four four zero seven three seven "
                                 "zero nine five five one six one five"},
        {"18446744073709551616", ""},
        {"0000000000000000000000000042", "forty two"},
        {"\xC3\x9Cn\xC3\xAF"
         "code",
         "n code"},
        {"\xE2\x84\xAA", "k"}, // KELVIN SIGN lower-cases to k
        {"HELLO,\tWorld!\n", "hello, world!"},
        {"a;b:c'd-e?", "a;b:c'd-e?"},
        {"x\xC2\xA0y\xE3\x80\x80z", "x y z"},
        {"(quote) \"this\" [x] {y} #1 @ * / \\ ~ ` ^ _ + = < > |", "quote this x y one"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(Tts::normalize(in), want) << in;
}

TEST(ReaderText, NumberWords) {
    using speech::tts::number;
    // Below a million, thousands and the rest are read separately and a zero rest adds nothing:
    // 12304 is 12 thousand and 304, but 1000 is just "one thousand". From 1000000 on, the digits
    // are read one by one.
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        {0, "zero"},
        {7, "seven"},
        {19, "nineteen"},
        {20, "twenty"},
        {27, "twenty seven"},
        {99, "ninety nine"},
        {100, "one hundred"},
        {312, "three hundred twelve"},
        {1000, "one thousand"},
        {1001, "one thousand one"},
        {12304, "twelve thousand three hundred four"},
        {999999, "nine hundred ninety nine thousand nine hundred ninety nine"},
        {1000000, "one zero zero zero zero zero zero"},
        {18446744073709551615ull,
         "one eight four four six seven four four zero seven three seven zero nine five five one "
         "six one five"},
    };
    for (const auto& [n, want] : cases)
        EXPECT_EQ(number(n), want) << n;
}

TEST(ReaderText, EmojiStyleTheTextBeforeThem) {
    const Tts t = reader(kChars);
    // Each row is the text, its symbols, and one style digit per symbol, "^" and "$" included. In
    // "hello", happy, "world", the six symbols of "^hello" get 1 and the joining space already
    // belongs to the next part. With no text before it, an emoji styles what follows, and the last
    // of several leading ones wins. After text the first one wins, as the next has nothing left to
    // style. "(( " normalises to nothing, so it counts as no text.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"", "^$", "00"},
        {"   ", "^$", "00"},
        {kHappy, "^$", "00"},
        {"(%)", "^percent$", "000000000"},
        {"hello " + kHappy + " world", "^hello world$", "1111110000000"},
        {kHappy + " hello", "^hello$", "1111111"},
        {kHappy + "hello" + kSad + "there", "^hello there$", "2222220000000"},
        {kHappy + kSad + " hi", "^hi$", "2222"},
        {"hi " + kHappy + kSad, "^hi$", "1111"},
        {"(( " + kHappy + " hi", "^hi$", "1111"},
        {"hi\xE2\x80\x8D\xEF\xB8\x8F!", "^hi!$", "00000"},
        {"a;b", "^a#b$", "00000"},
    };
    for (const auto& [text, symbols, styles] : cases) {
        auto [got_symbols, got_styles] = show(t, t.parse(text, "calm"));
        EXPECT_EQ(got_symbols, symbols) << text;
        EXPECT_EQ(got_styles, styles) << text;
    }
    // The default style comes from its name; an unknown name is style 0.
    EXPECT_EQ(show(t, t.parse("hi", "sad")).second, "2222");
    EXPECT_EQ(show(t, t.parse("hi", "nope")).second, "0000");
}

TEST(ReaderText, Emoticons) {
    // An emoticon may stand for an emoji, which sets a style as ":)" does, or for a word that is
    // read out, as ":-)" does. The lower-cased word is compared with the key as written, so "LoL"
    // finds "lol" but the key ":D" is not found by ":D".
    const Tts t = reader(kChars, {{"emoticons",
                                   {{":)", kHappy},
                                    {":-)", "grin"},
                                    {"lol", "laughing"},
                                    {":D", "big"},
                                    {":\xE2\xB1\xA5", "yes"},                 // ":ⱥ"
                                    {":\xE2\xB1\xA5\xE2\xB1\xA5", "yes"}}}}); // ":ⱥⱥ"
    // The last three rows turn on U+023A, two bytes as typed but three once lower-cased. For the
    // first, 7 typed bytes less the 4-byte key give 3, inside the second accented letter. For the
    // second, 6 less 7 falls before the start. For the third, 6 less 4 gives 2, a character
    // boundary; the head is then one accented letter, which normalises to nothing, so only "yes"
    // remains.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"great:)", "^great$", "1111111"},
        {"great :) so", "^great so$", "1111110000"},
        {"LoL", "^laughing$", "0000000000"},
        {"ok:-)", "^ok grin$", "000000000"},
        {":)!", "^# !$", "00000"},
        {":D", "^#d$", "0000"},
        {"x:D", "^x#d$", "00000"},
        {"a  b", "^a b$", "00000"},
        // The head is cut from the word as typed: a cut inside a character, or before its
        // start, leaves the word as it is.
        {"\xC3\xA9\xC3\xA9:\xC8\xBA", "^#$", "000"},
        {"x:\xC8\xBA\xC8\xBA", "^x#$", "0000"},
        {"\xC3\xA9x:\xC8\xBA", "^yes$", "00000"},
    };
    for (const auto& [text, symbols, styles] : cases) {
        auto [got_symbols, got_styles] = show(t, t.parse(text, "calm"));
        EXPECT_EQ(got_symbols, symbols) << text;
        EXPECT_EQ(got_styles, styles) << text;
    }
    EXPECT_TRUE(Tts::faces("great:)", ":)"));
    EXPECT_FALSE(Tts::faces(":)", ":)")); // not shorter than the word
    EXPECT_FALSE(Tts::faces("x)", ")"));  // one character
    EXPECT_FALSE(Tts::faces("ab", "ab"));
    EXPECT_FALSE(Tts::faces("xab", "ab")); // does not start with a face character
    EXPECT_TRUE(Tts::faces("x>.<", ">.<"));
}

TEST(ReaderText, CharacterModeFallsBackToId3) {
    // No "^", "$" or " ": start, end and separators all use id 3, as does an unknown character.
    const Tts t = reader({"a", "b", "c", "d"});
    // The ids in order are start 3, "a" 0, "b" 1, the space 3, the unknown "x" 3 and end 3. The
    // emoji sets a style and adds no id.
    const auto p = t.parse("ab " + kHappy + " x", "calm");
    EXPECT_EQ(p.ids, (std::vector<uint32_t>{3, 0, 1, 3, 3, 3}));
    EXPECT_EQ(p.style_ids.size(), p.ids.size());
}

TEST(ReaderText, PhonemeMode) {
    std::vector<std::string> symbols = {"_", "^",  "$",   "#", " ",   ",", ".",   "!", "?",  "-",
                                        "'", "HH", "AH0", "L", "OW1", "W", "ER1", "D", "AA1"};
    // The odd entries test phones that are not symbols: "XX" is dropped, while the empty phone
    // between two spaces in "gap" and the no-break space in "space" both come out as the space
    // symbol.
    const auto g2p = g2p_file("hello HH AH0 L OW1\nworld W ER1 L D\nodd AA1 XX D\n"
                              "gap AA1  D\nspace AA1 \xC2\xA0 D\n",
                              /*emit=*/4); // unknown words read as twenty AA1
    const Tts t = reader(symbols, Json::object(), g2p);
    ASSERT_TRUE(t.reads_sounds);
    const std::string hello = "HHAH0LOW1", world = "WER1LD";
    // Punctuation that is a symbol attaches to the word before it, but "-" and "'" keep a space on
    // both sides. Here ";" and ":" disappear, where character mode turns them into "#".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hello, world.", "^" + hello + ", " + world + ".$"},
        {"Hello ; world :", "^" + hello + " " + world + "$"},
        {"hello - world", "^" + hello + " - " + world + "$"},
        {"hello 'world", "^" + hello + " ' " + world + "$"},
        {"hello ?!", "^" + hello + "?!$"},
        {"odd", "^AA1D$"},
        {"gap", "^AA1 D$"},
        {"space", "^AA1 D$"},
        {"hello " + kHappy + " world", "^" + hello + " " + world + "$"},
        {"zq", "^" +
                   [] {
                       std::string s;
                       for (int i = 0; i < 20; ++i)
                           s += "AA1";
                       return s;
                   }() +
                   "$"},
        {"...", "^...$"},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(show(t, t.parse(text, "calm")).first, want) << text;
    // A dictionary entry wins over the network.
    EXPECT_EQ(t.g2p->predict("hello").size(), 20u);
}

TEST(ReaderText, AWordTooLongForTheNetworkIsSpelledAndALineIsCapped) {
    std::vector<std::string> symbols = {"_", "^", "$", "#", " ", "HH", "D", "AA1"};
    // Letters h and d are in the dictionary; the network reads any other word as twenty AA1.
    const Tts t = reader(symbols, Json::object(), g2p_file("h HH\nd D\n", /*emit=*/4));
    auto repeat = [](const std::string& s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += s;
        return out;
    };
    const std::string twenty = repeat("AA1", 20);
    // Spelled letters are joined by a space with none at the end, so 34 letters are sixteen "HH D
    // " and a last "HH D".
    struct Case {
        std::string text, want;
    } cases[] = {
        {repeat("hd", 16), "^" + twenty + "$"}, // 32 letters: still a word for the network
        {repeat("hd", 17), "^" + repeat("HH D ", 16) + "HH D$"}, // 34: spelled
        // A letter the dictionary lacks goes through the network on its own.
        {repeat("hx", 17), "^" + repeat("HH " + twenty + " ", 16) + "HH " + twenty + "$"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(t, t.parse(c.text, "calm")).first, c.want) << c.text;

    // One 100,000-letter word: spelled, and cut to what a line's frames could ever say.
    const auto p = t.parse(std::string(100000, 'h'), "calm");
    // Each letter adds a sound and a separator, so the uncut line would hold about 200,000 ids.
    // The cut takes from the tail and still ends in "$", as the next checks show.
    ASSERT_EQ(p.ids.size(), Tts::MAX_FRAMES);
    EXPECT_EQ(p.style_ids.size(), p.ids.size());
    EXPECT_EQ(t.symbols.at(p.ids.back()), "$");
    EXPECT_EQ(t.symbols.at(p.ids[1]), "HH");
}
