/*
 * Loads the pronunciation model and spells words with it. G2p::load walks the header's tensor list
 * with a running offset, takes the bytes after the last tensor as dictionary text, and then checks
 * the sizes that predict relies on. predict feeds a word through the encoder GRU, lets the decoder
 * GRU carry on from the resulting state and picks the best-scoring phoneme at each step. Both
 * networks go through step, which works on raw pointers and checks nothing, so its callers must
 * test them first. g2p::tokens uses no model data.
 */
#include "speech/g2p.hpp"

#include <cmath>
#include <limits>

#include "platform/text/text.hpp"
#include "speech/model_file.hpp"
#include "speech/utf8.hpp"

namespace speech {
namespace {

using model_file::Json;

// Entries that are not strings are skipped and the later ones move down: ["a", 5, "b"] gives "b"
// index 1. A missing key or a non-array gives an empty list, which load refuses later through its
// minimum counts.
std::vector<std::string> texts(const Json& h, const char* key) {
    std::vector<std::string> out;
    auto it = h.find(key);
    if (it == h.end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// A dimension that is not a non-negative integer reads as 0 here (g2p.bin is lenient).
size_t lenient_dim(const Json& d) {
    if (d.is_number_unsigned()) return d.get<size_t>();
    if (d.is_number_integer() && d.get<int64_t>() >= 0) return size_t(d.get<int64_t>());
    return 0;
}

// Each line is a word, a space, then phonemes split at single spaces: "cat K AE T" stores cat with
// three phonemes. Two spaces in a row give an empty phoneme, a line without a space gives a word
// with no phonemes, and a repeated word keeps its last line.
void parse_dictionary(std::string_view text,
                      std::unordered_map<std::string, std::vector<std::string>>& dict) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t sp = line.find(' ');
        std::vector<std::string> phones;
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            size_t a = 0;
            for (;;) {
                const size_t b = rest.find(' ', a);
                phones.emplace_back(rest.substr(a, b == std::string_view::npos ? b : b - a));
                if (b == std::string_view::npos) break;
                a = b + 1;
            }
        }
        // Without a space sp is npos, and substr(0, npos) takes the whole line as the word.
        dict.insert_or_assign(std::string(line.substr(0, sp)), std::move(phones));
    }
}

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

float dot(const float* w, const float* v, size_t n) {
    float s = 0.0f;
    for (size_t j = 0; j < n; ++j)
        s += w[j] * v[j];
    return s;
}

} // namespace

std::expected<G2p, std::string> G2p::load(std::span<const uint8_t> bytes) {
    auto header = model_file::read_header(bytes);
    if (!header) return std::unexpected(header.error());
    const Json& h = header->json;
    G2p g;
    auto tensors = h.is_object() ? h.find("tensors") : h.end();
    if (!h.is_object() || tensors == h.end() || !tensors->is_array())
        return std::unexpected("no tensors");
    // Tensors have no offsets of their own: each starts where the one before ended. A wrong shape
    // would therefore shift every later tensor and the dictionary as well.
    size_t offset = header->data_start;
    for (const auto& entry : *tensors) {
        std::string name;
        size_t count = 0;
        // An entry without a usable name is still stored, under an empty name, and still advances
        // the offset. Without a shape array it counts 0 elements; an empty shape array counts 1.
        if (entry.is_array() && !entry.empty() && entry[0].is_string())
            name = entry[0].get<std::string>();
        if (entry.is_array() && entry.size() > 1 && entry[1].is_array()) {
            std::vector<size_t> shape;
            for (const auto& d : entry[1])
                shape.push_back(lenient_dim(d));
            auto n = model_file::element_count(shape);
            if (!n) return std::unexpected("short");
            count = *n;
        }
        // This test has to come before decode, which allocates and reads without checking. A shape
        // of [2, 3] is 6 elements and needs 24 bytes from offset on.
        if (!model_file::fits(offset, count, 4, bytes.size())) return std::unexpected("short");
        g.weights.insert_or_assign(name, model_file::decode(bytes, offset, count, 4));
        offset += count * 4;
    }
    std::string_view dict(reinterpret_cast<const char*>(bytes.data()) + offset,
                          bytes.size() - offset);
    if (!platform::text::valid_utf8(dict))
        return std::unexpected("the pronunciation dictionary is not valid UTF-8");
    parse_dictionary(dict, g.dictionary);

    const auto graphemes = texts(h, "graphemes");
    // A grapheme's id is its place in the list, which is also its row in enc_emb. Entries that are
    // not exactly one character get no id but keep their place, so the ids after them still match
    // their rows.
    for (size_t i = 0; i < graphemes.size(); ++i) {
        const std::u32string cs = utf8::decode(graphemes[i]);
        if (cs.size() == 1) g.grapheme_ids.insert_or_assign(cs[0], uint32_t(i));
    }
    auto bhh = g.weights.find("enc_b_hh");
    if (g.weights.empty() || bhh == g.weights.end()) return std::unexpected("no weights");
    // The bias has one value per unit for each of the three gates, so 768 values mean 256 units.
    // Rounding down keeps 3 * hidden within the tensor, which is why enc_b_hh is absent from the
    // size table below.
    g.hidden = bhh->second.size() / 3;
    auto emb = g.weights.find("enc_emb");
    if (emb == g.weights.end()) return std::unexpected("no encoder embedding (enc_emb)");
    // One row per grapheme, so the width comes from the tensor's length. Rounding down means the
    // row of any listed grapheme lies inside enc_emb. The max avoids dividing by zero for an empty
    // list, which is refused a few lines on.
    g.emb_width = emb->second.size() / std::max<size_t>(1, graphemes.size());
    g.phonemes = texts(h, "phonemes");

    // Everything predict reads must be there in full: grapheme ids 1 and 2, phoneme ids up to
    // the table's end (2 and 3 included), every gate of both GRUs and the output layer.
    const size_t H = g.hidden, E = g.emb_width, G = graphemes.size(), P = g.phonemes.size();
    if (H == 0 || E == 0) return std::unexpected("unusable pronunciation model: no units");
    if (G < 3) return std::unexpected("unusable pronunciation model: fewer than 3 graphemes");
    if (P < 4) return std::unexpected("unusable pronunciation model: fewer than 4 phonemes");
    const std::pair<const char*, size_t> need[] = {
        {"dec_emb", P * E},  {"enc_w_ih", 3 * H * E}, {"enc_w_hh", 3 * H * H},
        {"enc_b_ih", 3 * H}, {"dec_w_ih", 3 * H * E}, {"dec_w_hh", 3 * H * H},
        {"dec_b_ih", 3 * H}, {"dec_b_hh", 3 * H},     {"fc_w", P * H},
        {"fc_b", P},
    };
    // A tensor longer than needed is accepted and its tail is never read; only a missing or short
    // one is refused.
    for (const auto& [name, size] : need) {
        auto it = g.weights.find(name);
        if (it == g.weights.end() || it->second.size() < size)
            return std::unexpected(std::string("unusable pronunciation model: ") + name +
                                   (it == g.weights.end() ? " is missing" : " is too short"));
    }
    return g;
}

// The pointers borrow from the vectors in weights and hold only while that map is unchanged. A
// missing tensor gives nullptr, which cell and predict test before they call step.
G2p::Gru G2p::gru(std::string_view prefix) const {
    auto get = [&](const char* suffix) {
        auto it = weights.find(std::string(prefix) + suffix);
        return it == weights.end() ? nullptr : it->second.data();
    };
    return {get("_w_ih"), get("_w_hh"), get("_b_ih"), get("_b_hh")};
}

// The three gates are stacked in each matrix: rows 0 to H-1 are r, H to 2H-1 are z, 2H to 3H-1 are
// n. With H = 2, z of unit 1 is row 3. out must not overlap h, because every unit reads the whole
// old state.
void G2p::step(const Gru& g, const float* x, const float* h, float* out) const {
    const size_t H = hidden, E = emb_width;
    for (size_t i = 0; i < H; ++i) {
        const float r = sigmoid(
            ((dot(g.w_ih + i * E, x, E) + g.b_ih[i]) + dot(g.w_hh + i * H, h, H)) + g.b_hh[i]);
        const float z = sigmoid(
            ((dot(g.w_ih + (H + i) * E, x, E) + g.b_ih[H + i]) + dot(g.w_hh + (H + i) * H, h, H)) +
            g.b_hh[H + i]);
        // The reset gate scales the finished state product together with its bias, not the state
        // before the product. Weights trained for this form would give other results with the
        // other one.
        const float n = std::tanh((dot(g.w_ih + (2 * H + i) * E, x, E) + g.b_ih[2 * H + i]) +
                                  r * (dot(g.w_hh + (2 * H + i) * H, h, H) + g.b_hh[2 * H + i]));
        // z is the share of the old state that is kept: z = 0.75, n = 0 and h = 1 give 0.75.
        out[i] = (1.0f - z) * n + z * h[i];
    }
}

std::vector<float> G2p::cell(std::string_view prefix, std::span<const float> x,
                             std::span<const float> h) const {
    std::vector<float> out(hidden, 0.0f);
    const Gru g = gru(prefix);
    // Load checked both networks; another prefix or wrong sizes give zeros, never a stray read.
    if (!g.w_ih || !g.w_hh || !g.b_ih || !g.b_hh || x.size() < emb_width || h.size() < hidden)
        return out;
    step(g, x.data(), h.data(), out.data());
    return out;
}

std::vector<std::string> G2p::predict(std::string_view word) const {
    std::vector<std::string> out;
    const Gru enc = gru("enc"), dec = gru("dec");
    auto find = [&](const char* name) {
        auto it = weights.find(name);
        return it == weights.end() ? nullptr : it->second.data();
    };
    const float* enc_emb = find("enc_emb");
    const float* dec_emb = find("dec_emb");
    const float* fc_w = find("fc_w");
    const float* fc_b = find("fc_b");
    const size_t H = hidden, E = emb_width, P = phonemes.size();
    // Only a record that G2p::load accepted has every weight in full.
    if (!enc.w_ih || !enc.w_hh || !enc.b_ih || !enc.b_hh || !dec.w_ih || !dec.w_hh || !dec.b_ih ||
        !dec.b_hh || !enc_emb || !dec_emb || !fc_w || !fc_b || P < 4 || H == 0)
        return out;

    // Encoder and decoder share this one state, so the decoder starts from what the encoder made
    // of the word. step writes into next and the swap makes it current, which keeps input and
    // output apart.
    std::vector<float> h(H, 0.0f), next(H, 0.0f);
    auto run = [&](const Gru& g, const float* x) {
        step(g, x, h.data(), next.data());
        h.swap(next);
    };
    for (char32_t c : utf8::decode(word)) {
        auto it = grapheme_ids.find(c);
        run(enc, enc_emb + size_t(it == grapheme_ids.end() ? 1 : it->second) * E);
    }
    // The end-of-word row also runs for an empty word, so the decoder never starts from an
    // untouched state.
    run(enc, enc_emb + 2 * E);

    size_t token = 2;
    while (true) {
        run(dec, dec_emb + token * E);
        // The strict comparison keeps the lowest index among equal scores. A NaN score never wins,
        // and if none wins best stays 0.
        float best_logit = std::numeric_limits<float>::lowest();
        size_t best = 0;
        for (size_t p = 0; p < P; ++p) {
            const float logit = dot(fc_w + p * H, h.data(), H) + fc_b[p];
            if (logit > best_logit) best_logit = logit, best = p;
        }
        // Stop is tested before the push, so it never appears in the result; a word may thus end
        // with no phonemes. The length test below ends a decode that never picks stop.
        if (best == 3) break;
        out.push_back(phonemes[best]);
        if (out.size() == MAX_PHONEMES) break;
        token = best;
    }
    return out;
}

namespace g2p {

// Unwanted bytes are dropped before the text is split, so their neighbours join: "a2b" becomes
// "ab". Capitals are dropped too, so the text must already be in lower case.
std::vector<std::string> tokens(std::string_view text) {
    std::string kept;
    for (char c : text)
        if ((c >= 'a' && c <= 'z') || std::string_view(" '.,?!-").find(c) != std::string_view::npos)
            kept.push_back(c);
    auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
    std::vector<std::string> out;
    size_t i = 0;
    const size_t n = kept.size();
    while (i < n) {
        const char c = kept[i];
        if (c == ' ') {
            ++i;
        } else if (letter(c)) {
            size_t j = i + 1;
            // A mark stays inside a word only with a letter right after it: "well-known" is one
            // token, "dogs' " gives "dogs" and "'", and "a--b" gives four tokens.
            while (j < n && (letter(kept[j]) || ((kept[j] == '\'' || kept[j] == '-') && j + 1 < n &&
                                                 letter(kept[j + 1]))))
                ++j;
            out.push_back(kept.substr(i, j - i));
            i = j;
        } else {
            out.emplace_back(1, c);
            ++i;
        }
    }
    return out;
}

} // namespace g2p
} // namespace speech
