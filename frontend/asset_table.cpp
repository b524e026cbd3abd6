/*
 * Builds the asset blob and answers lookups in it. build_blob finds for every non-empty bucket of
 * keys a seed that spreads them over free slots; a lookup repeats the two hashes, seed 0 for the
 * bucket and the bucket's own seed for the slot. from_blob checks the header and table sizes once,
 * while key and value ranges are checked when an entry is read. answer_request turns a path into a
 * key, tries the fallbacks, then decompresses and types the value. Builder and reader share
 * key_hash and the layout, so both sides must change together.
 */
#include "frontend/assets.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace frontend {

namespace {

// Blob layout, every number a little-endian u32:
//   "BCAT" version count buckets hashes 0
//   disp[buckets]
//   entries[count]: key_at key_len value_at value_len raw_size   (entry i sits in hash slot i)
//   hashes[hashes]: text_at text_len
//   then the key, value and hash bytes
constexpr uint32_t kMagic = 0x54414342; // "BCAT"
// from_blob gives an empty table for any other number, so raise it with a change to the layout or
// to key_hash.
constexpr uint32_t kVersion = 1;
constexpr size_t kHeader = 24;

// Spreads each input bit over the whole word, since the callers keep only a remainder. Every step
// can be undone, so two different inputs never mix to the same value.
uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// The seed changes the starting state, so keys that collide under one seed can separate under the
// next. Equal keys collide under every seed.
uint64_t key_hash(std::string_view key, uint32_t seed) {
    uint64_t h = 0xcbf29ce484222325ULL ^ (uint64_t(seed) * 0x9E3779B97F4A7C15ULL);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return mix(h);
}

// memcpy because offsets in the blob need not be aligned: keys and values have any length. There
// is no bounds check here; the caller must know that four bytes follow the offset.
uint32_t read_u32(std::span<const uint8_t> b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

void put_u32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The name is cut at the last slash first, so a dot in a folder does not count: "/v1.2/readme" has
// no extension.
std::string_view extension(std::string_view key) {
    auto slash = key.rfind('/');
    auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string sniff(std::span<const uint8_t> b) {
    // The size is tested before the bytes are compared, so a short or empty file simply matches
    // nothing.
    auto starts = [&](std::string_view sig, size_t at = 0) {
        return b.size() >= at + sig.size() &&
               std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
    };
    // RIFF is a shared container: its size field fills bytes 4 to 7 and the actual format name
    // starts at byte 8.
    if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
    if (starts("RIFF") && starts("WAVE", 8)) return "audio/wav";
    if (starts("wOF2")) return "font/woff2";
    if (starts("wOFF")) return "font/woff";
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (starts("OggS")) return "audio/ogg";
    if (starts("fLaC")) return "audio/flac";
    // The length is given because the signature starts with a zero byte. Read as a C string it
    // would be empty, and an empty signature matches every file.
    if (starts(std::string_view("\0asm", 4))) return "application/wasm";
    if (starts("ID3")) return "audio/mpeg";
    // An MPEG audio frame header: sync bits, a layer, a usable bitrate and sample rate.
    if (b.size() >= 4 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0 && ((b[1] >> 1) & 3) != 0 &&
        ((b[1] >> 3) & 3) != 1 && (b[2] >> 4) != 0xF && ((b[2] >> 2) & 3) != 3)
        return "audio/mpeg";
    return {};
}

std::string from_extension(std::string_view ext) {
    std::string e(ext);
    // Only the extension is lowercased, so "PNG" finds "png". The unsigned char parameter matters:
    // tolower is undefined for negative values other than EOF.
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<const char*, const char*> table[] = {
        {"html", "text/html"},        {"htm", "text/html"},
        {"css", "text/css"},          {"js", "text/javascript"},
        {"mjs", "text/javascript"},   {"json", "application/json"},
        {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
        {"svg", "image/svg+xml"},     {"txt", "text/plain"},
        {"xml", "application/xml"},   {"webp", "image/webp"},
        {"png", "image/png"},         {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"ico", "image/x-icon"},      {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},         {"ogg", "audio/ogg"},
        {"woff2", "font/woff2"},      {"woff", "font/woff"},
        {"ttf", "font/ttf"},          {"otf", "font/otf"},
        {"wasm", "application/wasm"},
    };
    for (auto [k, v] : table)
        if (e == k) return v;
    return {};
}

} // namespace

// --- Text helpers ---------------------------------------------------------------------------

std::string percent_decode(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the sign; "%4" at the end or "%zz" stays in the
        // text as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
            if (h >= 0 && l >= 0) {
                // For "%41" this is 4 * 16 + 1 = 65, the letter A.
                raw.push_back(char(h * 16 + l));
                i += 2;
                continue;
            }
        }
        raw.push_back(text[i]);
    }
    // UTF-8 is read only after all escapes are bytes, because one character may span several:
    // "%C3%A9" becomes a single é.
    return platform::text::utf8_lossy(raw);
}

std::string content_type(std::string_view key, std::span<const uint8_t> bytes) {
    auto ext = extension(key);
    // The bytes win over the name, so a PNG stored as "x.jpg" is answered as image/png. A key
    // ending in ".svg" goes straight to its extension.
    if (!ends_with(key, ".svg")) {
        std::string sniffed = sniff(bytes);
        if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
    }
    std::string by_ext = from_extension(ext);
    if (!by_ext.empty()) return by_ext;
    return "text/html";
}

bool is_script_key(std::string_view key) { return ends_with(key, ".js") || ends_with(key, ".mjs"); }

// --- Lookup -----------------------------------------------------------------------------------

AssetTable AssetTable::from_blob(std::span<const uint8_t> blob) {
    AssetTable t;
    if (blob.size() < kHeader || read_u32(blob, 0) != kMagic || read_u32(blob, 4) != kVersion)
        return t;
    // Held in 64 bits so that the sums below cannot wrap, even with every count at its 32-bit
    // maximum. With 6 entries, 2 buckets and 1 hash: seeds at 24, entries at 32, hashes at 152,
    // end at 160.
    uint64_t count = read_u32(blob, 8), buckets = read_u32(blob, 12), hashes = read_u32(blob, 16);
    uint64_t disp_at = kHeader, entries_at = disp_at + 4 * buckets,
             hashes_at = entries_at + 20 * count, end = hashes_at + 8 * hashes;
    // Entries without buckets are refused because a lookup takes the hash modulo the bucket count.
    // Fields are set only after this check, so a refused blob leaves a table with no entries.
    if (end > blob.size() || (count > 0 && buckets == 0)) return t;
    t.blob_ = blob;
    t.count_ = uint32_t(count);
    t.buckets_ = uint32_t(buckets);
    t.hashes_ = uint32_t(hashes);
    t.disp_at_ = disp_at;
    t.entries_at_ = entries_at;
    t.hashes_at_ = hashes_at;
    t.valid_ = true;
    return t;
}

// The index must be below count_, which from_blob has checked against the blob's size. The entry's
// views point into the blob, not into the table.
std::optional<AssetTable::Entry> AssetTable::entry(uint32_t i) const {
    size_t at = entries_at_ + 20 * size_t(i);
    uint64_t key_at = read_u32(blob_, at), key_len = read_u32(blob_, at + 4),
             val_at = read_u32(blob_, at + 8), val_len = read_u32(blob_, at + 12);
    uint32_t raw = read_u32(blob_, at + 16);
    if (key_at + key_len > blob_.size() || val_at + val_len > blob_.size()) return std::nullopt;
    return Entry{std::string_view(reinterpret_cast<const char*>(blob_.data() + key_at), key_len),
                 blob_.subspan(val_at, val_len), raw};
}

std::optional<std::span<const uint8_t>> AssetTable::stored(std::string_view key) const {
    if (count_ == 0) return std::nullopt;
    uint32_t bucket = uint32_t(key_hash(key, 0) % buckets_);
    uint32_t seed = read_u32(blob_, disp_at_ + 4 * size_t(bucket));
    uint32_t slot = uint32_t(key_hash(key, seed) % count_);
    auto e = entry(slot);
    // Any key, known or not, hashes to some slot, so only this comparison tells a hit from another
    // key's entry.
    if (!e || e->key != key) return std::nullopt;
    return e->value;
}

std::optional<Bytes> AssetTable::get(std::string_view key) const {
    if (count_ == 0) return std::nullopt;
    uint32_t bucket = uint32_t(key_hash(key, 0) % buckets_);
    uint32_t seed = read_u32(blob_, disp_at_ + 4 * size_t(bucket));
    auto e = entry(uint32_t(key_hash(key, seed) % count_));
    if (!e || e->key != key) return std::nullopt;
    Bytes out(e->raw_size);
    // Brotli reads this as the room in the buffer and overwrites it with the number of bytes
    // written.
    size_t decoded = out.size();
    // A value that does not decompress to exactly its recorded size counts as missing.
    if (BrotliDecoderDecompress(e->value.size(), e->value.data(), &decoded, out.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != out.size())
        return std::nullopt;
    return out;
}

std::vector<std::string> AssetTable::keys() const {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count_; ++i)
        if (auto e = entry(i)) out.emplace_back(e->key);
    // Entries lie in hash order, so they are sorted to give a stable list.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> AssetTable::script_hashes() const {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < hashes_; ++i) {
        size_t at = hashes_at_ + 8 * size_t(i);
        uint64_t text_at = read_u32(blob_, at), len = read_u32(blob_, at + 4);
        if (text_at + len > blob_.size()) continue;
        out.emplace_back(reinterpret_cast<const char*>(blob_.data() + text_at), len);
    }
    return out;
}

// One trailing slash is dropped before decoding, so "/help/" and "/help" give the same key, and
// "/" becomes "/index.html". The result starts with a slash even if the path did not.
std::string request_key(std::string_view path) {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string p = percent_decode(path);
    if (p.empty())
        p = "index.html";
    else if (p.front() == '/')
        p.erase(0, 1);
    return "/" + p;
}

std::optional<PageAsset> answer_request(const AssetTable& table, std::string_view path) {
    std::string key = request_key(path);
    std::string stem = key.substr(1);
    // "/about" tries "/about", "/about.html", "/about/index.html" and "/index.html" in turn. An
    // unknown path therefore gets the start page, and nullopt is left for a table whose start page
    // cannot be read either.
    const std::string candidates[] = {key, "/" + stem + ".html", "/" + stem + "/index.html",
                                      "/index.html"};
    for (const auto& k : candidates) {
        if (!table.stored(k)) continue;
        auto bytes = table.get(k);
        // A value that fails to decompress is passed over like a missing key, and the next
        // candidate gets its turn.
        if (!bytes) continue;
        PageAsset a;
        // Must run before the bytes are moved out below, since it sniffs them.
        a.content_type = content_type(k, *bytes);
        if (ends_with(k, ".html")) {
            // Pages are made valid UTF-8, which can lengthen them: a stray 0xFF byte becomes the
            // three bytes of U+FFFD. Other files keep their exact bytes, as a script must to match
            // its hash.
            std::string text = platform::text::utf8_lossy(
                std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
            a.bytes.assign(text.begin(), text.end());
        } else {
            a.bytes = std::move(*bytes);
        }
        a.key = k;
        return a;
    }
    return std::nullopt;
}

// --- Building ---------------------------------------------------------------------------------

Bytes brotli_compress(std::span<const uint8_t> raw, int quality) {
    size_t cap = BrotliEncoderMaxCompressedSize(raw.size());
    // Brotli reports 0 when the bound does not fit in size_t.
    if (cap == 0) cap = raw.size() + 1024;
    Bytes out(cap);
    size_t size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               raw.data(), &size, out.data()))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::string script_hash(std::span<const uint8_t> bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    // The 32 digest bytes become 44 base64 characters and a terminating zero, which fits; the
    // returned length leaves out the zero.
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), size_t(n)) + "'";
}

Bytes build_blob(std::vector<BlobFile> files, const std::vector<std::string>& script_hashes) {
    const uint32_t count = uint32_t(files.size());
    {
        std::vector<std::string_view> names;
        for (const auto& f : files)
            names.push_back(f.key);
        // Sorting brings equal keys together. They must be caught here, because they share a slot
        // under every seed and the search below could never succeed.
        std::sort(names.begin(), names.end());
        if (std::adjacent_find(names.begin(), names.end()) != names.end())
            throw std::runtime_error("duplicate asset key");
    }
    // About four keys to a bucket, rounded up: 5 keys give 2 buckets. An empty table still gets
    // one.
    const uint32_t buckets = count == 0 ? 1 : (count + 3) / 4;
    std::vector<uint32_t> disp(buckets, 0);
    std::vector<int64_t> slot_of(count, -1); // file index -> slot

    // Hash, displace and place: buckets with the most keys first, each with the smallest seed
    // that sends all its keys to free slots.
    std::vector<std::vector<uint32_t>> members(buckets);
    // Must be the same hash and seed 0 that the lookup uses to choose a bucket.
    for (uint32_t i = 0; i < count; ++i)
        members[key_hash(files[i].key, 0) % buckets].push_back(i);
    std::vector<uint32_t> order(buckets);
    std::iota(order.begin(), order.end(), 0);
    // Large buckets are hardest to place, so they go while most slots are free. The stable sort
    // keeps ties in bucket order, so the same input gives the same blob.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return members[a].size() > members[b].size(); });
    std::vector<bool> taken(count, false);
    for (uint32_t b : order) {
        if (members[b].empty()) continue;
        // Seeds start at 1, since 0 already chose the bucket; a stored 0 marks a bucket with no
        // keys.
        for (uint32_t seed = 1;; ++seed) {
            if (seed == 0xFFFFFFFFu) throw std::runtime_error("no perfect hash found");
            std::vector<uint32_t> slots;
            bool ok = true;
            for (uint32_t i : members[b]) {
                uint32_t s = uint32_t(key_hash(files[i].key, seed) % count);
                // A slot may be held by an earlier bucket or by an earlier key of this one; slots
                // collects the latter. Nothing is marked taken until the whole bucket fits, so a
                // failed seed needs no undoing.
                if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
                    ok = false;
                    break;
                }
                slots.push_back(s);
            }
            if (!ok) continue;
            disp[b] = seed;
            for (size_t k = 0; k < slots.size(); ++k) {
                taken[slots[k]] = true;
                slot_of[members[b][k]] = slots[k];
            }
            break;
        }
    }

    std::vector<uint32_t> file_at_slot(count);
    // There are as many slots as files and no slot is used twice, so every slot receives exactly
    // one file.
    for (uint32_t i = 0; i < count; ++i)
        file_at_slot[size_t(slot_of[i])] = i;

    const size_t hashes = script_hashes.size();
    size_t data_at = kHeader + 4 * size_t(buckets) + 20 * size_t(count) + 8 * hashes;
    // The header and tables are reserved first, zeroed, and the data is appended behind them; each
    // record is filled in once its offsets are known.
    Bytes blob(data_at);
    put_u32(blob, 0, kMagic);
    put_u32(blob, 4, kVersion);
    put_u32(blob, 8, count);
    put_u32(blob, 12, buckets);
    put_u32(blob, 16, uint32_t(hashes));
    put_u32(blob, 20, 0);
    for (uint32_t b = 0; b < buckets; ++b)
        put_u32(blob, kHeader + 4 * size_t(b), disp[b]);
    // Returns the offset where the bytes begin. Offsets are used because growing the blob may move
    // it, and the limit keeps each of them within 32 bits.
    auto append = [&](const void* p, size_t n) {
        size_t at = blob.size();
        if (at + n > 0xFFFFFFFFull) throw std::runtime_error("asset table too large");
        blob.insert(blob.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        return uint32_t(at);
    };
    const size_t entries_at = kHeader + 4 * size_t(buckets);
    // Written in slot order, because a lookup uses the slot number directly as the entry's index.
    for (uint32_t s = 0; s < count; ++s) {
        const BlobFile& f = files[file_at_slot[s]];
        uint32_t key_at = append(f.key.data(), f.key.size());
        uint32_t val_at = append(f.stored.data(), f.stored.size());
        size_t at = entries_at + 20 * size_t(s);
        put_u32(blob, at, key_at);
        put_u32(blob, at + 4, uint32_t(f.key.size()));
        put_u32(blob, at + 8, val_at);
        put_u32(blob, at + 12, uint32_t(f.stored.size()));
        put_u32(blob, at + 16, f.raw_size);
    }
    const size_t hashes_at = entries_at + 20 * size_t(count);
    for (size_t h = 0; h < hashes; ++h) {
        uint32_t at = append(script_hashes[h].data(), script_hashes[h].size());
        put_u32(blob, hashes_at + 8 * h, at);
        put_u32(blob, hashes_at + 8 * h + 4, uint32_t(script_hashes[h].size()));
    }
    return blob;
}

} // namespace frontend
