// Both reader loaders on arbitrary bytes, and the text-to-frames road on whatever they accept.
// The first byte picks the road: tts.bin alone, g2p.bin alone, or both (split at byte 2).
#include <cstddef>
#include <cstdint>
#include <span>

#include "speech/tts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::span<const uint8_t> rest(data + 2, size - 2);
    switch (data[0] % 3) {
    case 0: {
        if (auto g = speech::G2p::load(rest)) {
            g->predict("hello");
            g->predict("x'y-z");
        }
        break;
    }
    default: {
        std::optional<std::span<const uint8_t>> g2p;
        std::span<const uint8_t> tts = rest;
        if (data[0] % 3 == 2) {
            const size_t cut = std::min<size_t>(rest.size(), size_t(data[1]) * 16);
            tts = rest.first(cut);
            g2p = rest.subspan(cut);
        }
        if (auto t = speech::Tts::load(tts, g2p)) {
            t->parse("Hi :) 12 & 50% \xF0\x9F\x98\x80 ok", "calm");
            if (t->check()) t->frames("Hello, world. 42!", "willow", 1.0f);
        }
        break;
    }
    }
    return 0;
}
