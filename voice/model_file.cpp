/*
 * Turns the stored bytes of a model file into plain network bytes and back. read_model checks the
 * name, reads the whole file and hands it to open_model, which returns bytes without the magic
 * unchanged and otherwise derives a key, decrypts and checks the tag. seal_model writes the layout
 * that open_model takes apart, so offsets, key derivation and cipher settings must change in both
 * together. No state is kept between calls, and a reading failure comes back as text naming the
 * file.
 */
#include "voice/model_file.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#ifndef BRINDLECAST_MODEL_KEY
#define BRINDLECAST_MODEL_KEY "brindlecast-model-key-1"
#endif

namespace voice {

namespace {

constexpr char kMagic[4] = {'B', 'C', 'M', 'F'};
constexpr uint8_t kVersion = 1;
constexpr size_t kSalt = 16, kNonce = 12, kTag = 16;
// 4 + 1 + 16 + 12 = 33 bytes, the 1 being the version byte: the salt starts at 5, the nonce at 21
// and the ciphertext at 33.
constexpr size_t kHeader = sizeof kMagic + 1 + kSalt + kNonce;

bool derive(std::string_view key, std::span<const uint8_t> salt, std::string_view name,
            uint8_t out[32]) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    if (!ctx) return false;
    // The name goes into the derivation itself, so the same model key and salt give a different
    // file key for another name. Changing this prefix would make existing sealed files fail to
    // open.
    std::string info = "brindlecast model ";
    info += name;
    size_t len = 32;
    bool ok = EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(key.data()),
                                         static_cast<int>(key.size())) > 0 &&
              EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                          static_cast<int>(info.size())) > 0 &&
              EVP_PKEY_derive(ctx, out, &len) > 0 && len == 32;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

} // namespace

std::string_view model_key() { return BRINDLECAST_MODEL_KEY; }

bool is_plain_file_name(std::string_view name) {
    // The rule downloaded file names follow (ASCII letters, digits, "-", "_", "."), and never
    // a name that means a folder.
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::expected<Bytes, std::string> open_model(std::span<const uint8_t> file,
                                             std::string_view file_name, std::string_view key) {
    if (file.size() < sizeof kMagic || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0)
        return Bytes(file.begin(), file.end());
    std::string what = std::string(file_name) + ": ";
    // At least 33 + 16 = 49 bytes, or the subtraction for body below would wrap around. Exactly 49
    // gives an empty body.
    if (file.size() < kHeader + kTag) return std::unexpected(what + "the model file is cut short");
    if (file[4] != kVersion) return std::unexpected(what + "unknown model file version");
    auto salt = file.subspan(5, kSalt);
    auto nonce = file.subspan(5 + kSalt, kNonce);
    // For a 1049-byte file this is bytes 33 to 1032, 1000 of them, and the tag is the last 16.
    auto body = file.subspan(kHeader, file.size() - kHeader - kTag);
    auto tag = file.subspan(file.size() - kTag);
    uint8_t k[32];
    if (!derive(key, salt, file_name, k)) return std::unexpected(what + "key derivation failed");

    Bytes out(body.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    // The order matters: the nonce length is set before the nonce, the header goes in with a null
    // output as associated data before the ciphertext, and the tag is set before the final call,
    // which checks it. Until that call succeeds the bytes in out are unverified, so they are
    // returned only when ok.
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) > 0 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) > 0 &&
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, k, nonce.data()) > 0 &&
        EVP_DecryptUpdate(ctx, nullptr, &len, file.data(), kHeader) > 0 &&
        EVP_DecryptUpdate(ctx, out.data(), &len, body.data(), static_cast<int>(body.size())) > 0 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, const_cast<uint8_t*>(tag.data())) >
            0 &&
        EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) > 0;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(k, sizeof k);
    if (!ok) return std::unexpected(what + "the model file is damaged or sealed for another name");
    return out;
}

Bytes seal_model(std::span<const uint8_t> plain, std::string_view file_name, std::string_view key) {
    Bytes out(kHeader + plain.size() + kTag);
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    out[4] = kVersion;
    RAND_bytes(out.data() + 5, kSalt + kNonce);
    uint8_t k[32];
    derive(key, std::span(out.data() + 5, kSalt), file_name, k);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, k, out.data() + 5 + kSalt);
    EVP_EncryptUpdate(ctx, nullptr, &len, out.data(), kHeader);
    EVP_EncryptUpdate(ctx, out.data() + kHeader, &len, plain.data(),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + kHeader + len, &len);
    // The tag exists only once the final call has run; it fills the last 16 bytes reserved above.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, out.data() + out.size() - kTag);
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(k, sizeof k);
    return out;
}

std::expected<Bytes, std::string> read_model(const std::string& folder, std::string_view file_name,
                                             std::string_view key) {
    if (!is_plain_file_name(file_name))
        return std::unexpected("bad model file name \"" + std::string(file_name) + "\"");
    std::ifstream in(folder + "/" + std::string(file_name), std::ios::binary);
    if (!in) return std::unexpected(std::string(file_name) + " is missing");
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return open_model(file, file_name, key);
}

} // namespace voice
