// What an update server sends: the manifest, and the signature of the package it names. The
// first byte picks the road:
//   0  the manifest's text, read for the running version and each kind of install
//   1  a signature and a package ("<signature text>\0<package bytes>") checked with a fixed
//      public key; the seeds hold signatures that pass, so mutations start from a good one
//   2  a configured public key
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/updater.hpp"
#include "desktop/updater_minisign.hpp"

namespace {

namespace up = desktop::updater;

// The public key the seeds' signatures were made with (Base64 of its two-line file).
constexpr char PUBLIC_KEY[] =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEVDRkE0RTA0RTVBN0U0QwpSV1JNZmxwTzRLVF"
    "BqdVA2M2JFTXBZVnd0aG9xaTJ1d2UyNU5aWkVCY1MwaEMrRmFlWnVqTG9xQgo=";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        for (auto kind : {up::Kind::None, up::Kind::AppImage, up::Kind::Deb}) {
            auto u = up::read_manifest(rest, "0.1.56", kind);
            // Only something newer than the running version is ever offered.
            if (u && *u) {
                auto offered = up::parse_version((*u)->version);
                auto running = up::parse_version("0.1.56");
                if (!offered || up::compare(*offered, *running) <= 0) std::abort();
            }
        }
        break;
    case 1: {
        static const auto key = up::minisign::parse_public_key(PUBLIC_KEY);
        if (!key) std::abort();
        auto cut = rest.find('\0');
        if (cut == std::string_view::npos) return 0;
        (void)up::minisign::verify(*key, rest.substr(cut + 1), rest.substr(0, cut));
        break;
    }
    default:
        (void)up::minisign::parse_public_key(rest);
        break;
    }
    return 0;
}
