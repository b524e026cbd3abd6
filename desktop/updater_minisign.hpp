// Checking a minisign signature of an update package with the configured public key: Ed25519
// over the package itself (legacy "Ed") or over its BLAKE2b-512 digest (prehashed "ED"), the key
// id of the signature matching the key's, and the trusted comment covered by the global
// signature.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace desktop::updater::minisign {

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// The key as configured: the Base64 of the two-line key file. The key file's text itself and
// its bare key line are accepted too.
std::expected<PublicKey, std::string> parse_public_key(std::string_view configured);

// Checks `signature` (the Base64 of a .minisig file, or the file's text) over `data`. Answers
// the trusted comment on success.
std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view data,
                                               std::string_view signature);

// Strict Base64 (standard alphabet, padding optional); any other byte fails.
std::expected<std::string, std::string> base64_decode(std::string_view text);

} // namespace desktop::updater::minisign
