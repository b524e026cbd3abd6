// Loading the reader's model files: the container, the header tables, the dictionary.
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "speech/model_file.hpp"
#include "speech/tts.hpp"
#include "tests/speech/reader_files.hpp"

using namespace reader_files;
using speech::G2p;
using speech::Tts;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The smallest tts.bin the loader accepts, with extra header keys.
std::vector<uint8_t> tts_file(Json extra = Json::object(), std::vector<T> more = {}) {
    // Keys in `extra` replace these defaults, so a case can spoil one header value and leave the
    // rest valid.
    Json h = {{"symbols", "ab"}, {"bpo", 24}, {"phone", 2}};
    for (auto& [k, v] : extra.items())
        h[k] = v;
    std::vector<T> ts = {{"emb.weight", {2, 3}, std::vector<float>(6, 0.5f)}};
    // Extra tensors go after emb.weight, and their bytes follow in the same order.
    ts.insert(ts.end(), more.begin(), more.end());
    return file(h, ts);
}

// Returns an empty text when the load succeeds, so one comparison covers both outcomes.
std::string load_error(const std::vector<uint8_t>& tts,
                       std::optional<std::vector<uint8_t>> g2p = std::nullopt) {
    std::optional<std::span<const uint8_t>> g;
    // The span points into the by-value parameter, which lives until this function returns and so
    // outlasts the load.
    if (g2p) g = std::span<const uint8_t>(*g2p);
    auto t = Tts::load(tts, g);
    return t ? "" : t.error();
}

std::vector<uint8_t> f16_file(const std::string& dtype, std::vector<uint16_t> halves) {
    Json h = {{"symbols", "ab"}, {"bpo", 24}, {"phone", 2}, {"dtype", dtype}};
    // The shape has two dimensions because the loader refuses an emb.weight with fewer. Its single
    // row for two symbols doesn't stop the load.
    h["tensors"] = Json::array({Json::array({"emb.weight", {1, halves.size()}})});
    std::vector<uint8_t> body;
    for (uint16_t v : halves)
        body.push_back(uint8_t(v)), body.push_back(uint8_t(v >> 8));
    // Enough tail bytes for the same shape read as 4-byte floats.
    body.resize(body.size() * 2, 0);
    return raw(h.dump(), body);
}

} // namespace

TEST(ReaderLoad, MalformedFilesFailWithTheirText) {
    const std::vector<uint8_t> g2p_ok = g2p_file("");
    struct Case {
        const char* what;
        std::vector<uint8_t> tts;
        std::string error; // a prefix of the message
    };
    // The first four bytes hold the header length, lowest byte first. Setting the first to 200
    // announces 200 bytes where only the 2 of "{}" follow.
    std::vector<uint8_t> past_end = raw("{}");
    past_end[0] = 200;
    // The size cases sit at the edges. A [2,3] tensor needs 24 bytes and gets 23. The product 2^40
    // * 2^40 and the byte count 2^62 * 4 both wrap to 0 in 64 bits, so an unchecked multiplication
    // would make the tensor seem to fit.
    const std::vector<Case> cases = {
        {"3 bytes", {1, 0, 0}, "short"},
        {"header length past the end", past_end, "the header runs past the end"},
        {"not JSON", raw("{\"symbols\":"), "parse error at line 1, column "},
        {"JSON then text", raw("{} x"), "parse error at line 1, column "},
        {"a list header", raw("[1,2]"), "no tensors"},
        {"tensors not a list", raw(R"({"tensors":{}})"), "no tensors"},
        {"tensor past the end",
         raw(R"({"symbols":"ab","bpo":1,"phone":1,"tensors":[["emb.weight",[2,3]]]})",
             std::vector<uint8_t>(23)),
         "tensor emb.weight runs past the end"},
        {"shape overflows",
         raw(R"({"symbols":"ab","bpo":1,"phone":1,"tensors":[["x",[1099511627776,1099511627776]]]})"),
         "tensor x runs past the end"},
        {"bytes overflow", raw(R"({"tensors":[["x",[4611686018427387904]]]})"),
         "tensor x runs past the end"},
        {"name not text", raw(R"({"tensors":[[5,[1]]]})", std::vector<uint8_t>(4)),
         "a \"tensors\" entry is not [name, shape]"},
        {"shape not a list", raw(R"({"tensors":[["x",3]]})"), "a \"tensors\" entry"},
        {"negative dimension", raw(R"({"tensors":[["x",[-1]]]})"),
         "tensor x has a dimension that is not"},
        {"fractional dimension", raw(R"({"tensors":[["x",[1.5]]]})"),
         "tensor x has a dimension that is not"},
        {"norm row not a list", tts_file({{"norm", {1, 2}}}), "a \"norm\" row is not a list"},
        {"norm value not a number", tts_file({{"norm", {{1, "2"}}}}),
         "a \"norm\" value is not a number"},
        {"no emb.weight", file({{"symbols", "ab"}, {"bpo", 1}, {"phone", 1}}, {}),
         "no weight emb.weight"},
        {"1-D emb.weight",
         file({{"symbols", "ab"}, {"bpo", 1}, {"phone", 1}}, {{"emb.weight", {2}, {1, 2}}}),
         "emb.weight has fewer than two dimensions"},
        {"symbols a number", tts_file({{"symbols", 5}}), "no symbols"},
        {"bpo text", tts_file({{"bpo", "24"}}), "the header has no number \"bpo\""},
        {"phone fractional", tts_file({{"phone", 96.5}}), "the header has no non-negative"},
        {"phone negative", tts_file({{"phone", -1}}), "the header has no non-negative"},
        {"sounds without g2p", tts_file({{"symbols", {"a", "AA1"}}}),
         "this model reads sounds and needs the pronunciation data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string e = load_error(c.tts);
        // Only the start is compared, since the parse errors go on with a column and text that
        // come from the JSON library.
        EXPECT_TRUE(e.starts_with(c.error)) << e;
    }
    // The unchanged file loads, so each tts_file case above fails because of the one key it
    // changes.
    EXPECT_EQ(load_error(tts_file()), "");
}

TEST(ReaderLoad, MalformedPronunciationFilesFail) {
    std::vector<uint8_t> past_end = raw("{}");
    // Raising the second byte to 1 adds 256 to the length, which makes it 258 with just 2 bytes
    // present.
    past_end[1] = 1;
    // The entries also fix the order of the checks. Without enc_b_hh the answer is "no weights",
    // even when enc_emb is there. With it but no enc_emb, a bad dictionary is reported before the
    // missing embedding. The byte counts are again one short of 12, or a product that wraps to 0.
    const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
        {{0, 0, 0}, "short"},
        {past_end, "the header runs past the end"},
        {raw("[]"), "no tensors"},
        {raw(R"({"tensors":[["enc_b_hh",[3]]]})", std::vector<uint8_t>(11)), "short"},
        {raw(R"({"tensors":[["x",[4611686018427387904,4]]]})"), "short"},
        {raw(R"({"tensors":[]})"), "no weights"},
        {file(Json::object(), {{"enc_emb", {3}, {0, 0, 0}}}), "no weights"},
        {file(Json::object(), {{"enc_b_hh", {3}, {0, 0, 0}}}), "no encoder embedding"},
        {file(Json::object(), {{"enc_b_hh", {3}, {0, 0, 0}}}, "w \xff\n"),
         "the pronunciation dictionary is not valid UTF-8"},
        {file({{"graphemes", {"<pad>", "<unk>", "</w>"}}, {"phonemes", {"a", "b", "c", "d"}}},
              {{"enc_b_hh", {3}, {0, 0, 0}}, {"enc_emb", {3}, {0, 0, 0}}}),
         "unusable pronunciation model: dec_emb is missing"},
    };
    // Inside the loop `file` is the bytes of the case and hides the builder of the same name. The
    // symbol "AA1" in the last check makes the acoustic model ask for pronunciation data; without
    // it these bytes would be ignored.
    for (const auto& [file, error] : cases) {
        auto g = G2p::load(file);
        ASSERT_FALSE(g.has_value()) << error;
        EXPECT_TRUE(g.error().starts_with(error)) << g.error();
        // Through the acoustic model's loader the message is the same.
        EXPECT_EQ(load_error(tts_file({{"symbols", {"AA1"}}}), file), g.error());
    }
}

TEST(ReaderLoad, HalfPrecisionWidensExactly) {
    const std::vector<uint16_t> halves = {0x3C00, 0x0001, 0x7C00, 0xFC00, 0x8000,
                                          0x7E00, 0x0400, 0x03FF, 0xC000, 0x7BFF};
    auto t = Tts::load(f16_file("f16", halves), std::nullopt);
    ASSERT_TRUE(t.has_value()) << t.error();
    const auto& v = t->weights.at("emb.weight").values;
    // Each half becomes exactly one float. This has to hold before the fixed indexes below are
    // used.
    ASSERT_EQ(v.size(), halves.size());
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[1], std::ldexp(1.0f, -24));
    EXPECT_EQ(v[2], std::numeric_limits<float>::infinity());
    EXPECT_EQ(v[3], -std::numeric_limits<float>::infinity());
    // Compared as bits, because -0.0 == 0.0 is true and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint32_t>(v[4]), 0x80000000u);
    // NaN never equals itself, so its bits are compared. The payload bit 0x200 moves up 13 places
    // to 0x400000 and joins the exponent bits 0x7F800000.
    EXPECT_EQ(std::bit_cast<uint32_t>(v[5]), 0x7FC00000u);
    // 0x0400 is the smallest normal half, right above the subnormal in the next check.
    EXPECT_EQ(v[6], std::ldexp(1.0f, -14));
    EXPECT_EQ(v[7], std::ldexp(1023.0f, -24)); // the largest subnormal
    EXPECT_EQ(v[8], -2.0f);
    // The largest finite half: 2047 * 2^5 = 65504.
    EXPECT_EQ(v[9], 65504.0f);
    // Every pattern against its value by formula.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const float f = speech::model_file::widen_f16(uint16_t(h));
        // Splits the half into its 5 exponent bits and 10 mantissa bits; the shift binds tighter
        // than the mask.
        const int e = int(h >> 10 & 31), m = int(h & 1023);
        const float sign = (h & 0x8000) ? -1.0f : 1.0f;
        // Exponent 31 means infinity when the mantissa is 0 and NaN otherwise. The sign of an
        // infinity isn't tested here but by the two fixed values above.
        if (e == 31) {
            EXPECT_TRUE(m == 0 ? std::isinf(f)
                               : std::bit_cast<uint32_t>(f) ==
                                     ((h & 0x8000u) << 16 | 0x7F800000u | uint32_t(m) << 13))
                << h;
        } else {
            // Subnormals count in steps of 2^-24, while normal values have a hidden leading 1,
            // which is the 1024. For 0x3C00, e is 15 and m is 0, so the value is 1024 * 2^-10 = 1.
            const float want = e == 0 ? sign * std::ldexp(float(m), -24)
                                      : sign * std::ldexp(float(1024 + m), e - 25);
            // Stops at the first wrong pattern, and the bit comparison covers both zeros.
            ASSERT_EQ(std::bit_cast<uint32_t>(f), std::bit_cast<uint32_t>(want)) << h;
        }
    }
    // "F16" is not the marker: the same shape reads 4-byte floats.
    auto t32 = Tts::load(f16_file("F16", halves), std::nullopt);
    ASSERT_TRUE(t32) << t32.error();
    // The first two halves, 0x3C00 and 0x0001, are stored as bytes 00 3C 01 00. Read as one
    // little-endian float they give 0x00013C00.
    EXPECT_EQ(std::bit_cast<uint32_t>(t32->weights.at("emb.weight").values[0]), 0x00013C00u);
}

TEST(ReaderLoad, TensorsConsumeTheirBytesInOrder) {
    // An empty shape holds one element; a repeated name consumes its bytes and the later wins;
    // a header "norm" becomes a [2, n/2] weight that a tensor of that name replaces; bytes after
    // the last tensor are ignored.
    auto t = Tts::load(
        file({{"symbols", "ab"}, {"bpo", 24}, {"phone", 2}, {"norm", {{1, 2, 3}, {4, 5, 6}}}},
             {{"s", {}, {7}},
              {"emb.weight", {1, 2}, {1, 2}},
              {"s", {2}, {8, 9}},
              {"enc.0.conv.weight", {1}, {0}},
              {"enc.1.conv.weight", {1}, {0}},
              {"enc.3.conv.weight", {1}, {0}},
              {"dec.0.conv.weight", {1}, {0}}},
             "tail bytes"),
        std::nullopt);
    ASSERT_TRUE(t) << t.error();
    // The first "s" takes one float, the 7. If it took none, the values of emb.weight and of the
    // second "s" would be read from the wrong place.
    EXPECT_EQ(t->weights.at("s").values, (std::vector<float>{8, 9}));
    EXPECT_EQ(t->weights.at("norm").shape, (std::vector<size_t>{2, 3}));
    EXPECT_EQ(t->weights.at("norm").values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // The width is the second dimension of emb.weight.
    EXPECT_EQ(t->dim, 2u);
    // Blocks are counted from 0 up to the first gap, so enc.3 isn't counted when enc.2 is absent.
    EXPECT_EQ(t->enc_blocks, 2u);
    EXPECT_EQ(t->dec_blocks, 1u);
    EXPECT_EQ(t->bpo, 24.0f);
    EXPECT_EQ(t->pause_scale, 1.0f);
    EXPECT_FALSE(t->reads_sounds);

    auto replaced = Tts::load(
        tts_file({{"norm", {{1, 2, 3}, {4, 5, 6}}}}, {{"norm", {2, 1}, {7, 8}}}), std::nullopt);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->weights.at("norm").values, (std::vector<float>{7, 8}));
    // The shape is replaced along with the values, so nothing of the header's [2, 3] remains.
    EXPECT_EQ(replaced->weights.at("norm").shape, (std::vector<size_t>{2, 1}));
}

TEST(ReaderLoad, HeaderTables) {
    // Most tables here mix good entries with ones of the wrong type, which are skipped without
    // failing the load. The emoji keys are split into two literals because a hex escape takes in
    // all hex digits that follow, and "a" and "b" are such digits.
    auto t =
        Tts::load(tts_file({{"symbols", {"b", 3, "a", "b"}},
                            {"emoticons", {{":)", "smile"}, {":(", 4}}},
                            {"timing", {{"willow", {1.5, 2}}, {"short", {1}}, {"text", {"1", 2}}}},
                            {"speakers", {"willow", 1, "x"}},
                            {"styles", {"calm", "happy"}},
                            {"emoji",
                             {{"\xF0\x9F\x98\x80"
                               "b",
                               "happy"},
                              {"\xF0\x9F\x98\x80"
                               "a",
                               "calm"},
                              {"", "x"},
                              {"z", 3}}},
                            {"speaker_hz", {{"willow", 180}, {"x", "high"}}}}),
                  std::nullopt);
    ASSERT_TRUE(t) << t.error();
    // The number 3 is dropped and the later symbols move up, so "a" has id 1 and not 2.
    EXPECT_EQ(t->symbols, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(t->emoticons, (std::map<std::string, std::string>{{":)", "smile"}}));
    // Only "willow" has two numbers; "short" has one, and "text" starts with a string.
    ASSERT_EQ(t->timing.size(), 1u);
    EXPECT_EQ(t->timing.at("willow"), (std::pair{1.5f, 2.0f}));
    EXPECT_EQ(t->speakers, (std::vector<std::string>{"willow", "x"}));
    EXPECT_EQ(t->styles, (std::vector<std::string>{"calm", "happy"}));
    // Both keys start with U+1F600; the one later in byte order supplies the value.
    EXPECT_EQ(t->emoji, (std::map<char32_t, std::string>{{U'\U0001F600', "happy"}}));
    // "x" is a listed speaker, but its pitch is text and so is left out.
    EXPECT_EQ(t->speaker_hz, (std::map<std::string, float>{{"willow", 180.0f}}));

    auto chars = Tts::load(tts_file({{"symbols", "a\xC3\xA9$"}}), std::nullopt);
    ASSERT_TRUE(chars);
    // A text instead of a list is split into characters and not bytes: the two bytes of U+00E9
    // form one symbol.
    EXPECT_EQ(chars->symbols, (std::vector<std::string>{"a", "\xC3\xA9", "$"}));

    // Texts that equal a symbol become the first equal position; others are dropped.
    auto ba = Tts::load(tts_file({{"symbols", {"b", "a"}}}), std::nullopt);
    ASSERT_TRUE(ba);
    const std::vector<std::string> texts = {"a", "zz", "b"};
    // "a" is at position 1 and "b" at 0. "zz" leaves no placeholder, so the result can be shorter
    // than the input.
    EXPECT_EQ(ba->ids(texts), (std::vector<uint32_t>{1, 0}));
    // "b" stands at positions 0 and 2 in this table, and the lower one is returned.
    EXPECT_EQ(t->ids(std::vector<std::string>{"b"}), (std::vector<uint32_t>{0}));
}

TEST(ReaderLoad, PronunciationDataIsReadOnlyForASoundModel) {
    // A damaged g2p.bin does not matter to a model without "AA1".
    EXPECT_EQ(load_error(tts_file(), bytes("xx")), "");
    // "AA1" among the symbols is what marks a model as reading sounds, and only then is the second
    // file parsed.
    auto t = Tts::load(tts_file({{"symbols", {"a", "AA1"}}}), g2p_file("hello HH AH0 L OW1\n"));
    ASSERT_TRUE(t) << t.error();
    EXPECT_TRUE(t->reads_sounds);
    ASSERT_TRUE(t->g2p);
    EXPECT_EQ(t->g2p->dictionary.at("hello"), (std::vector<std::string>{"HH", "AH0", "L", "OW1"}));
}

TEST(ReaderLoad, Dictionary) {
    auto g = G2p::load(g2p_file("alone\nw1 A  B\r\nw2 X\nw1 C\r\nlast P Q"));
    ASSERT_TRUE(g) << g.error();
    // Five lines give four words, because "w1" appears twice and its later line replaces the
    // earlier one.
    EXPECT_EQ(g->dictionary.size(), 4u);
    // A word with nothing after it is kept, with an empty list of phonemes.
    EXPECT_EQ(g->dictionary.at("alone"), std::vector<std::string>{});
    // The carriage return of a CRLF line is removed; otherwise the phoneme would be "C\r".
    EXPECT_EQ(g->dictionary.at("w1"), std::vector<std::string>{"C"});
    EXPECT_EQ(g->dictionary.at("w2"), std::vector<std::string>{"X"});
    // The last line counts even without a newline at its end.
    EXPECT_EQ(g->dictionary.at("last"), (std::vector<std::string>{"P", "Q"}));
    auto two = G2p::load(g2p_file("w A  B\n"));
    ASSERT_TRUE(two);
    // The line is split at each single space, so two in a row leave an empty phoneme between them.
    EXPECT_EQ(two->dictionary.at("w"), (std::vector<std::string>{"A", "", "B"}));
    auto none = G2p::load(g2p_file(""));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->dictionary.empty());
    // g2p_file gives enc_b_hh 3 * H values and enc_emb E values per grapheme, with H and E both 1.
    EXPECT_EQ(none->hidden, 1u);
    EXPECT_EQ(none->emb_width, 1u);
}

TEST(ReaderLoad, GraphemeIdsKeepTheirPositions) {
    // Rewrite the grapheme list: several-character entries map nothing but keep positions, and a
    // later entry of the same character replaces the earlier id.
    auto g =
        G2p::load(file({{"graphemes", {"<pad>", "<unk>", "</w>", "a", "b", "a", 7, "\xC3\xA9"}},
                        {"phonemes", {"p0", "p1", "<s>", "</s>"}}},
                       {{"enc_emb", {7}, std::vector<float>(7)},
                        {"dec_emb", {4}, std::vector<float>(4)},
                        {"enc_w_ih", {3}, std::vector<float>(3)},
                        {"enc_w_hh", {3}, std::vector<float>(3)},
                        {"enc_b_ih", {3}, std::vector<float>(3)},
                        {"enc_b_hh", {3}, std::vector<float>(3)},
                        {"dec_w_ih", {3}, std::vector<float>(3)},
                        {"dec_w_hh", {3}, std::vector<float>(3)},
                        {"dec_b_ih", {3}, std::vector<float>(3)},
                        {"dec_b_hh", {3}, std::vector<float>(3)},
                        {"fc_w", {4}, std::vector<float>(4)},
                        {"fc_b", {4}, std::vector<float>(4)}}));
    ASSERT_TRUE(g) << g.error();
    // Entries of several characters hold ids 0 to 2, so the first "a" is 3, "b" is 4 and the
    // second "a" is 5. The number 7 isn't text and takes no position, which is why U+00E9 gets 6
    // and not 7.
    EXPECT_EQ(g->grapheme_ids,
              (std::unordered_map<char32_t, uint32_t>{{U'a', 5}, {U'b', 4}, {U'\u00e9', 6}}));
    // Seven values over the seven graphemes that are text make a width of 1, even though enc_emb
    // is stored with a single dimension.
    EXPECT_EQ(g->emb_width, 1u);
}
