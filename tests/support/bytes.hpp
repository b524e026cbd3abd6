// Reproducible test bytes and their digests. Needs no test framework: benchmarks include it too.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/evp.h>

#include "library/errors.hpp"

namespace support {

// n bytes of a xorshift32 stream started at `state` (not zero): reproducible and incompressible.
inline std::string xorshift_bytes(size_t n, uint32_t state) {
    std::string s(n, '\0');
    for (auto& c : s) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    return s;
}

// SHA-256 of the bytes in lower-case hexadecimal.
inline std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    return library::hex(md, n);
}

} // namespace support
