/*
 * Turns the bytes of a model file into a ready Tts and looks up symbol ids in it. The load reads a
 * JSON header, then the tensors that follow it, and derives the width, the block counts and the
 * reading mode from what it found. It accepts weights whose shapes do not fit together; check() is
 * the separate pass that proves the sizes frames() relies on. The symbol index built during the
 * load serves the id lookups afterwards.
 */
#include <algorithm>
#include <cmath>

#include "speech/model_file.hpp"
#include "speech/tts.hpp"
#include "speech/utf8.hpp"

namespace speech {
namespace {

using model_file::Json;

// The pointer refers into h, so h must outlive it. A header that is not an object acts like one
// without the key.
const Json* find(const Json& h, const char* key) {
    if (!h.is_object()) return nullptr;
    auto it = h.find(key);
    return it == h.end() ? nullptr : &*it;
}

// Unsigned values are taken first, because one above the int64_t range would not survive the
// signed read. A number written with a fraction, even 3.0, is refused.
std::optional<size_t> non_negative(const Json& v) {
    if (v.is_number_unsigned()) return v.get<size_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return size_t(v.get<int64_t>());
    return std::nullopt;
}

// JSON numbers are doubles; narrowing one past the float range is undefined, so it saturates.
float f32(const Json& v) {
    const double d = v.get<double>();
    if (d > 3.4028234663852886e38) return INFINITY;
    if (d < -3.4028234663852886e38) return -INFINITY;
    return float(d);
}

// Entries that are not strings leave no gap: in ["a", 7, "b"], "b" lands at index 1. For speakers
// and styles that index is the table row.
std::vector<std::string> texts(const Json* v) {
    std::vector<std::string> out;
    if (!v || !v->is_array()) return out;
    for (const auto& e : *v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

} // namespace

// The order matters: tensors come before the width and the block counts, and the symbol index
// before the choice of reading mode. A failure returns only its message, never a partly filled
// reader.
std::expected<Tts, std::string> Tts::load(std::span<const uint8_t> bytes,
                                          std::optional<std::span<const uint8_t>> g2p_bytes) {
    auto header = model_file::read_header(bytes);
    if (!header) return std::unexpected(header.error());
    const Json& h = header->json;
    Tts t;

    const Json* dtype = find(h, "dtype");
    // Bytes per stored value: 2 for "f16", 4 for anything else, including a missing dtype.
    const size_t elem = dtype && dtype->is_string() && dtype->get<std::string>() == "f16" ? 2 : 4;

    // The rows are joined into one list, so [[1, 2], [3, 4]] gives offsets 1, 2 and scales 3, 4. A
    // tensor named "norm" in the list below would replace it.
    if (const Json* norm = find(h, "norm"); norm && norm->is_array()) {
        Weight w;
        for (const auto& row : *norm) {
            if (!row.is_array()) return std::unexpected("a \"norm\" row is not a list");
            for (const auto& v : row) {
                if (!v.is_number()) return std::unexpected("a \"norm\" value is not a number");
                w.values.push_back(f32(v));
            }
        }
        w.shape = {2, w.values.size() / 2};
        t.weights.insert_or_assign("norm", std::move(w));
    }

    const Json* tensors = find(h, "tensors");
    if (!tensors || !tensors->is_array()) return std::unexpected("no tensors");
    // Tensors carry no offsets of their own; each starts where the previous one ended, so their
    // order in the header is the order of the data. Shape [2, 3] in f16 moves the offset by 12
    // bytes.
    size_t offset = header->data_start;
    for (const auto& entry : *tensors) {
        if (!entry.is_array() || entry.size() < 2 || !entry[0].is_string() || !entry[1].is_array())
            return std::unexpected("a \"tensors\" entry is not [name, shape]");
        Weight w;
        for (const auto& d : entry[1]) {
            auto n = non_negative(d);
            if (!n)
                return std::unexpected("tensor " + entry[0].get<std::string>() +
                                       " has a dimension that is not a non-negative integer");
            w.shape.push_back(*n);
        }
        // The range is tested before anything is decoded, so a huge shape ends in an error instead
        // of a read past the file.
        auto count = model_file::element_count(w.shape);
        if (!count || !model_file::fits(offset, *count, elem, bytes.size()))
            return std::unexpected("tensor " + entry[0].get<std::string>() +
                                   " runs past the end of the file");
        w.values = model_file::decode(bytes, offset, *count, elem);
        offset += *count * elem;
        t.weights.insert_or_assign(entry[0].get<std::string>(), std::move(w));
    }

    auto emb = t.weights.find("emb.weight");
    if (emb == t.weights.end()) return std::unexpected("no weight emb.weight");
    if (emb->second.shape.size() < 2)
        return std::unexpected("emb.weight has fewer than two dimensions");
    // The embedding's row length becomes the width that check() demands of the other tables and
    // blocks.
    t.dim = emb->second.shape[1];

    // A string gives one symbol per code point, while a list allows longer texts. "AA1" can
    // therefore come only from a list, so a model with a string here reads characters.
    const Json* symbols = find(h, "symbols");
    if (symbols && symbols->is_string()) {
        for (char32_t c : utf8::decode(symbols->get<std::string>())) {
            t.symbols.emplace_back();
            utf8::append(t.symbols.back(), c);
        }
    } else if (symbols && symbols->is_array()) {
        t.symbols = texts(symbols);
    } else {
        return std::unexpected("no symbols");
    }
    // try_emplace keeps the first position of a repeated symbol: in "aba", "a" stays 0.
    for (size_t i = 0; i < t.symbols.size(); ++i)
        t.symbol_index_.try_emplace(t.symbols[i], i);

    // The symbol "AA1" alone decides the mode. Without it, pronunciation data passed in is
    // ignored.
    t.reads_sounds = t.symbol_index_.contains("AA1");
    if (t.reads_sounds) {
        if (!g2p_bytes)
            return std::unexpected("this model reads sounds and needs the pronunciation data");
        auto g = G2p::load(*g2p_bytes);
        if (!g) return std::unexpected(g.error());
        t.g2p = std::move(*g);
    }

    // Optional entries of the wrong type are skipped without failing the load, unlike "bpo" and
    // "phone" below, which must be there.
    if (const Json* e = find(h, "emoticons"); e && e->is_object())
        for (const auto& [k, v] : e->items())
            if (v.is_string()) t.emoticons.insert_or_assign(k, v.get<std::string>());
    // In frames() the first number scales every duration of that speaker and the second only the
    // pauses.
    if (const Json* e = find(h, "timing"); e && e->is_object())
        for (const auto& [k, v] : e->items())
            if (v.is_array() && v.size() >= 2 && v[0].is_number() && v[1].is_number())
                t.timing.insert_or_assign(k, std::pair{f32(v[0]), f32(v[1])});

    const Json* bpo = find(h, "bpo");
    if (!bpo || !bpo->is_number()) return std::unexpected("the header has no number \"bpo\"");
    t.bpo = f32(*bpo);
    const Json* phone = find(h, "phone");
    auto p = phone ? non_negative(*phone) : std::nullopt;
    if (!p) return std::unexpected("the header has no non-negative integer \"phone\"");
    t.phone = *p;

    // Counting stops at the first gap: enc.0, enc.1 and enc.3 give 2, and enc.3 is never run.
    auto count_blocks = [&](const char* prefix) {
        size_t i = 0;
        while (t.weights.contains(std::string(prefix) + "." + std::to_string(i) + ".conv.weight"))
            ++i;
        return i;
    };
    t.enc_blocks = count_blocks("enc");
    t.dec_blocks = count_blocks("dec");

    t.speakers = texts(find(h, "speakers"));
    t.styles = texts(find(h, "styles"));
    // Only the first code point of a key is kept. Of two keys that share it, such as a heart with
    // and without a variation selector, the one later in byte order wins.
    if (const Json* e = find(h, "emoji"); e && e->is_object())
        for (const auto& [k, v] : e->items()) // std::map: ascending byte order
            if (!k.empty() && v.is_string())
                t.emoji.insert_or_assign(utf8::decode(k)[0], v.get<std::string>());
    if (const Json* e = find(h, "speaker_hz"); e && e->is_object())
        for (const auto& [k, v] : e->items())
            if (v.is_number()) t.speaker_hz.insert_or_assign(k, f32(v));

    t.pause_scale = 1.0f;
    return t;
}

// Mirrors the reads of frames() and returns the first problem found. A new weight or index there
// needs its test here.
std::expected<void, std::string> Tts::check() const {
    auto missing = [](const std::string& name) {
        return std::unexpected("unusable model: no weight " + name);
    };
    auto get = [&](const std::string& name) -> const Weight* {
        auto it = weights.find(name);
        return it == weights.end() ? nullptr : &it->second;
    };
    const size_t d = dim;
    // Must come first, since table() divides by d.
    if (d == 0) return std::unexpected("unusable model: width 0");
    // Rows indexed by a symbol id (unknown texts become 3), a speaker or a style (0 when absent).
    const size_t rows_sym = std::max<size_t>(symbols.size(), 4);
    const size_t rows_spk = std::max<size_t>(speakers.size(), 1);
    const size_t rows_sty = std::max<size_t>(styles.size(), 1);
    auto table = [&](const std::string& name, size_t rows,
                     bool required) -> std::expected<void, std::string> {
        const Weight* w = get(name);
        if (!w) return required ? missing(name) : std::expected<void, std::string>{};
        if (w->values.size() / d < rows)
            return std::unexpected("unusable model: " + name + " has too few rows");
        return {};
    };
    // An out of 0 accepts any number of output channels; it is used for the last layer, whose
    // count is tested afterwards.
    auto conv_ok = [&](const std::string& name, size_t out,
                       size_t in) -> std::expected<void, std::string> {
        const Weight* w = get(name + ".weight");
        const Weight* b = get(name + ".bias");
        if (!w) return missing(name + ".weight");
        if (!b) return missing(name + ".bias");
        if (w->shape.size() != 3 || w->shape[2] == 0 || w->shape[1] != in ||
            (out != 0 && w->shape[0] != out) || b->values.size() < w->shape[0])
            return std::unexpected("unusable model: " + name + " has the wrong shape");
        return {};
    };
    auto block_ok = [&](const std::string& name) -> std::expected<void, std::string> {
        if (auto r = conv_ok(name + ".conv", d, d); !r) return r;
        for (const char* part : {".norm.weight", ".norm.bias"}) {
            const Weight* w = get(name + part);
            if (!w) return missing(name + part);
            if (w->values.size() < d)
                return std::unexpected("unusable model: " + name + part + " is too short");
        }
        return {};
    };
    if (auto r = table("emb.weight", rows_sym, true); !r) return r;
    for (const auto& [spk, sty] :
         {std::pair{"spk_e.weight", "sty_e.weight"}, std::pair{"spk_l.weight", "sty_l.weight"},
          std::pair{"spk_d.weight", "sty_d.weight"}}) {
        // True for the duration and decoder pairs, whose style table frames() reads as soon as the
        // speaker table exists. The encoder's style table is tested on its own there and stays
        // optional.
        const bool pair = std::string_view(spk) != "spk_e.weight";
        if (auto r = table(spk, rows_spk, false); !r) return r;
        if (auto r = table(sty, rows_sty, pair && get(spk)); !r) return r;
    }
    for (size_t i = 0; i < enc_blocks; ++i)
        if (auto r = block_ok("enc." + std::to_string(i)); !r) return r;
    for (const char* b : {"dur.0", "dur.1"})
        if (auto r = block_ok(b); !r) return r;
    if (auto r = conv_ok("dur_out", 1, d); !r) return r;
    // The two extra inputs are the position channels added when symbols are stretched to frames.
    if (auto r = conv_ok("dec_in", d, d + 2); !r) return r;
    for (size_t i = 0; i < dec_blocks; ++i)
        if (auto r = block_ok("dec." + std::to_string(i)); !r) return r;
    if (auto r = conv_ok("out", 0, d); !r) return r;
    // get() cannot be null here, as conv_ok has just found this weight. The 5 channels after the
    // phone features are pitch, amplitude and the three side values.
    const size_t c = get("out.weight")->shape[0];
    if (c < phone + 5)
        return std::unexpected("unusable model: out has fewer than phone + 5 channels");
    const Weight* norm = get("norm");
    if (!norm) return missing("norm");
    // The size must match exactly, because the scales are read starting at index c: 85 channels
    // need 170 values.
    if (norm->values.size() != 2 * c)
        return std::unexpected("unusable model: norm does not hold two values per output channel");
    return {};
}

// Dropped texts make the result shorter than the input, so positions in the two need not match.
std::vector<uint32_t> Tts::ids(std::span<const std::string> texts) const {
    std::vector<uint32_t> out;
    out.reserve(texts.size());
    for (const auto& s : texts)
        if (auto it = symbol_index_.find(s); it != symbol_index_.end()) out.push_back(it->second);
    return out;
}

// Id 3 is used even when the model has fewer than four symbols, which is why check() asks for at
// least four embedding rows.
uint32_t Tts::symbol_or_3(std::string_view text) const {
    auto it = symbol_index_.find(std::string(text));
    return it == symbol_index_.end() ? 3 : it->second;
}

// Each code point is encoded again with utf8::append, as load() does for a string of symbols, so
// the keys compare equal. The result has one id per code point.
std::vector<uint32_t> Tts::char_ids(std::string_view text) const {
    std::vector<uint32_t> out;
    for (char32_t c : utf8::decode(text)) {
        std::string s;
        utf8::append(s, c);
        out.push_back(symbol_or_3(s));
    }
    return out;
}

} // namespace speech
