/*
 * Parses a configured public key and checks a signature text against a package's bytes with
 * OpenSSL's EVP functions. Both entry points reduce their input to text lines, decode the Base64
 * ones and cut fixed byte ranges out of the result. verify takes the PublicKey that
 * parse_public_key fills, checks the package first and the trusted comment second, and answers the
 * comment only when both hold. No state is kept between calls; a failure comes back as a text.
 */
#include "desktop/updater_minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace desktop::updater::minisign {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The views point into `text`, so its owner must outlive them. Blank lines in the middle are kept,
// which keeps the line numbers right, but a final newline adds no empty last line: "a\n\nb\n"
// gives "a", "", "b".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// `sig` must point at 64 readable bytes, as the length is fixed here; the callers check sizes
// first. An OpenSSL failure and a mismatch both answer false.
bool ed25519_ok(const PublicKey& key, const uint8_t* sig, const uint8_t* msg, size_t n) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
        EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL rejects a
    // digest named here.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // A mismatch gives 0 and other errors may be negative, so nothing but 1 counts as a match.
    return EVP_DigestVerify(ctx.get(), sig, 64, msg, n) == 1;
}

std::expected<std::array<uint8_t, 64>, std::string> blake2b512(std::string_view data) {
    std::array<uint8_t, 64> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 ||
        len != out.size())
        return std::unexpected(std::string("BLAKE2b-512 isn't available"));
    return out;
}

const auto* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

} // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    static constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    text = trim(text);
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // Four characters carry three bytes. A remainder of one would hold just 6 bits, less than a
    // byte.
    if (text.size() % 4 == 1) return std::unexpected(std::string("bad Base64 length"));
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        auto v = ALPHABET.find(c);
        if (v == std::string_view::npos) return std::unexpected(std::string("bad Base64"));
        // Old bits are never cleared; they shift out at the top, and at most the 12 lowest are
        // read. "TWE" is 19, 22, 4: after two characters 1238 >> 4 gives 77 'M', after the third
        // 388 >> 2 gives 97 'a'.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits of the last character must be zero, so each text has one decoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::unexpected(std::string("bad Base64"));
    return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view configured) {
    configured = trim(configured);
    if (configured.empty()) return std::unexpected(std::string("no update key is configured"));
    // Owns its bytes, because the lines may be views into a decoded string that ends with the if
    // statement.
    std::string key_line;
    if (configured.starts_with("untrusted comment:")) {
        auto ls = lines(configured);
        if (ls.size() < 2) return std::unexpected(std::string("the update key has no key line"));
        key_line = std::string(trim(ls[1]));
    } else if (auto file = base64_decode(configured);
               file && file->starts_with("untrusted comment:")) {
        auto ls = lines(*file);
        if (ls.size() < 2) return std::unexpected(std::string("the update key has no key line"));
        key_line = std::string(trim(ls[1]));
    } else {
        // A bare key line is valid Base64 too, so the branch above also asks for the comment
        // prefix. Whatever lacks it lands here and is judged by the decode below.
        key_line = std::string(configured);
    }
    auto raw = base64_decode(key_line);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, so the copies below stay in range.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return std::unexpected(std::string("the update key isn't a minisign public key"));
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view data,
                                               std::string_view signature) {
    std::string text;
    if (trim(signature).starts_with("untrusted comment:")) {
        text = std::string(signature);
    } else if (auto decoded = base64_decode(signature)) {
        text = std::move(*decoded);
    } else {
        return std::unexpected(std::string("the signature isn't Base64"));
    }
    auto ls = lines(text);
    // The count comes first because it guards the indices, up to ls[3] further down. Lines after
    // the fourth are ignored.
    if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") ||
        !ls[2].starts_with("trusted comment: "))
        return std::unexpected(std::string("the signature isn't a minisign signature"));
    auto sig = base64_decode(ls[1]);
    if (!sig || sig->size() != 74)
        return std::unexpected(std::string("the signature isn't a minisign signature"));
    std::string_view alg(sig->data(), 2);
    if (alg != "Ed" && alg != "ED")
        return std::unexpected(std::string("the signature's algorithm isn't supported"));
    // The id is a label, not a proof: equal ids merely let the signature check run.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return std::unexpected(std::string("the package was signed with another key"));
    const auto* sig_bytes = u8(*sig) + 10;

    bool ok;
    if (alg == "ED") {
        auto digest = blake2b512(data);
        if (!digest) return std::unexpected(digest.error());
        ok = ed25519_ok(key, sig_bytes, digest->data(), digest->size());
    } else {
        ok = ed25519_ok(key, sig_bytes, u8(data), data.size());
    }
    if (!ok) return std::unexpected(std::string("the package's signature doesn't match"));

    std::string_view comment = ls[2].substr(std::strlen("trusted comment: "));
    auto global = base64_decode(ls[3]);
    if (!global || global->size() != 64)
        return std::unexpected(std::string("the signature's trusted comment isn't signed"));
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix, so a 20-byte comment makes an 84-byte message. This ties the comment to this one
    // package signature.
    std::string signed_part(sig->data() + 10, 64);
    signed_part.append(comment);
    if (!ed25519_ok(key, u8(*global), u8(signed_part), signed_part.size()))
        return std::unexpected(std::string("the signature's trusted comment doesn't match"));
    return std::string(comment);
}

} // namespace desktop::updater::minisign
