// Builders of reader model files for the speech tests: the container layout, and a small
// acoustic model whose weights are chosen by hand so that its frames can be worked out exactly.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace reader_files {

using Json = nlohmann::json;

struct T {
    std::string name;
    std::vector<size_t> shape;
    std::vector<float> values;
};

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// Header text and raw bytes after it.
inline std::vector<uint8_t> raw(const std::string& header, const std::vector<uint8_t>& body = {}) {
    std::vector<uint8_t> out;
    put_u32(out, uint32_t(header.size()));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline void put_f32(std::vector<uint8_t>& out, float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    put_u32(out, b);
}

// A container whose "tensors" list is made from `tensors` (f32 data), with `tail` after them.
inline std::vector<uint8_t> file(Json header, const std::vector<T>& tensors,
                                 const std::string& tail = "") {
    header["tensors"] = Json::array();
    std::vector<uint8_t> body;
    for (const T& t : tensors) {
        header["tensors"].push_back(Json::array({t.name, t.shape}));
        for (float v : t.values)
            put_f32(body, v);
    }
    body.insert(body.end(), tail.begin(), tail.end());
    return raw(header.dump(), body);
}

inline std::vector<uint8_t> read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A valid pronunciation model: 3 graphemes + "a", 5 phonemes, H = 1, E = 1, every weight zero
// except the output bias, so the decoder always emits `emit` (or stops when it is 3).
inline std::vector<uint8_t> g2p_file(const std::string& dictionary, int emit = 3) {
    const size_t H = 1, E = 1, G = 4, P = 5;
    std::vector<float> fc_b(P, 0.0f);
    fc_b[size_t(emit)] = 1.0f;
    auto z = [](size_t n) { return std::vector<float>(n, 0.0f); };
    return file({{"graphemes", {"<pad>", "<unk>", "</w>", "a"}},
                 {"phonemes", {"p0", "p1", "<s>", "</s>", "AA1"}}},
                {{"enc_emb", {G, E}, z(G * E)},
                 {"dec_emb", {P, E}, z(P * E)},
                 {"enc_w_ih", {3 * H, E}, z(3 * H * E)},
                 {"enc_w_hh", {3 * H, H}, z(3 * H * H)},
                 {"enc_b_ih", {3 * H}, z(3 * H)},
                 {"enc_b_hh", {3 * H}, z(3 * H)},
                 {"dec_w_ih", {3 * H, E}, z(3 * H * E)},
                 {"dec_w_hh", {3 * H, H}, z(3 * H * H)},
                 {"dec_b_ih", {3 * H}, z(3 * H)},
                 {"dec_b_hh", {3 * H}, z(3 * H)},
                 {"fc_w", {P, H}, z(P * H)},
                 {"fc_b", {P}, fc_b}},
                dictionary);
}

// The hand-made acoustic model. Width d = 4, phone width 2, 7 output channels, kernel 1, no
// encoder or decoder blocks. Channel 0 of a symbol's embedding is its log duration
// ln(1 + frames); the duration blocks pass it through (zero convolutions, zero norm bias) and
// "dur_out" reads it. The decoder input copies the two position channels to channels 0 and 1
// and the output copies those to the phone features, so phone_feats hold m/n and (n-m)/20.
// The pitch channel is the constant `pitch` (times bpo gives the bin before rounding), the log
// amplitude channel copies channel 0 of the embedding.
struct Analytic {
    Json header;
    std::vector<T> tensors;

    std::vector<uint8_t> bytes() const { return file(header, tensors); }
    T& get(const std::string& name) {
        for (T& t : tensors)
            if (t.name == name) return t;
        throw std::runtime_error("no tensor " + name);
    }
    void drop(const std::string& name) {
        std::erase_if(tensors, [&](const T& t) { return t.name == name; });
    }
};

inline Analytic analytic(const std::vector<std::string>& symbols,
                         const std::vector<float>& frames_per_symbol, float pitch = 3.0f,
                         float bpo = 48.0f) {
    const size_t d = 4, P = 2, C = 7, N = symbols.size();
    Analytic a;
    a.header = {{"symbols", symbols},
                {"bpo", bpo},
                {"phone", P},
                {"norm", {std::vector<float>(C, 0.0f), std::vector<float>(C, 1.0f)}}};
    std::vector<float> emb(N * d, 0.0f);
    for (size_t i = 0; i < N; ++i)
        emb[i * d] = std::log(1.0f + frames_per_symbol[i]);
    a.tensors.push_back({"emb.weight", {N, d}, emb});
    for (const char* b : {"dur.0", "dur.1"}) {
        const std::string n(b);
        a.tensors.push_back({n + ".conv.weight", {d, d, 1}, std::vector<float>(d * d, 0.0f)});
        a.tensors.push_back({n + ".conv.bias", {d}, std::vector<float>(d, 0.0f)});
        a.tensors.push_back({n + ".norm.weight", {d}, std::vector<float>(d, 1.0f)});
        a.tensors.push_back({n + ".norm.bias", {d}, std::vector<float>(d, 0.0f)});
    }
    std::vector<float> dur(d, 0.0f);
    dur[0] = 1.0f;
    a.tensors.push_back({"dur_out.weight", {1, d, 1}, dur});
    a.tensors.push_back({"dur_out.bias", {1}, {0.0f}});
    std::vector<float> din(d * (d + 2), 0.0f);
    din[0 * (d + 2) + d] = 1.0f;     // m / n
    din[1 * (d + 2) + d + 1] = 1.0f; // (n - m) / 20
    din[2 * (d + 2) + 0] = 1.0f;     // the symbol's log duration
    a.tensors.push_back({"dec_in.weight", {d, d + 2, 1}, din});
    a.tensors.push_back({"dec_in.bias", {d}, std::vector<float>(d, 0.0f)});
    std::vector<float> out(C * d, 0.0f), bias(C, 0.0f);
    out[0 * d + 0] = 1.0f;
    out[1 * d + 1] = 1.0f;
    out[(P + 1) * d + 2] = 1.0f;
    bias[P] = pitch;
    a.tensors.push_back({"out.weight", {C, d, 1}, out});
    a.tensors.push_back({"out.bias", {C}, bias});
    return a;
}

} // namespace reader_files
