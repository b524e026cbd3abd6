// The page's asset table: every file of the built page, Brotli-compressed, keyed by its path
// ("/index.html", "/assets/app-1a2b.js"), with a minimal perfect hash computed at build time,
// plus the script hashes ("'sha256-<base64>'") of every script file.
//
// The table is one read-only blob. The build writes it with tools/make_assets.cpp and links it
// into the program; tests may open a blob of their own with AssetTable::from_blob.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace frontend {

using Bytes = std::vector<uint8_t>;

class AssetTable {
public:
    // A view over a blob; the bytes must outlive the table. An invalid blob gives an empty table.
    static AssetTable from_blob(std::span<const uint8_t> blob);

    size_t size() const { return count_; }
    bool valid() const { return valid_; }
    // The stored (compressed) value of an exact, case-sensitive key.
    std::optional<std::span<const uint8_t>> stored(std::string_view key) const;
    // The decompressed value; nullopt when the key is missing or its value does not decompress.
    std::optional<Bytes> get(std::string_view key) const;
    std::vector<std::string> keys() const;
    std::vector<std::string> script_hashes() const;

private:
    struct Entry {
        std::string_view key;
        std::span<const uint8_t> value;
        uint32_t raw_size;
    };
    std::optional<Entry> entry(uint32_t i) const;

    std::span<const uint8_t> blob_;
    bool valid_ = false;
    uint32_t count_ = 0, buckets_ = 0, hashes_ = 0;
    size_t disp_at_ = 0, entries_at_ = 0, hashes_at_ = 0;
};

// The table compiled into the program (from the page's build output).
const AssetTable& assets();
// Whether the compiled table was made from the built-in placeholder page because the page's
// build output was missing when the program was built.
bool assets_are_placeholder();

// One answered page request.
struct PageAsset {
    Bytes bytes;
    std::string content_type;
    std::string key; // the table key that answered
};

// Answers a request path on the application's origin (the URL's path, still percent-encoded,
// without query or fragment): exact key, then "<path>.html", "<path>/index.html", "/index.html".
std::optional<PageAsset> answer_request(const AssetTable& table, std::string_view path);

// The lookup key a request path maps to before any fallback.
std::string request_key(std::string_view path);
// Percent-decodes text; the decoded bytes are read as UTF-8 with invalid sequences replaced by
// U+FFFD.
std::string percent_decode(std::string_view text);
// The content type of a file: sniffed from the leading bytes (not for ".svg"), else from the
// extension, else text/html.
std::string content_type(std::string_view key, std::span<const uint8_t> bytes);

// --- Building a blob (the generator and the tests) ---------------------------------------------

struct BlobFile {
    std::string key;   // "/assets/app.js"
    Bytes stored;      // Brotli-compressed bytes (or anything, to show a broken value)
    uint32_t raw_size; // decompressed size
};
// Builds a blob with a minimal perfect hash over the keys; keys must be distinct.
Bytes build_blob(std::vector<BlobFile> files, const std::vector<std::string>& script_hashes);
// Brotli-compresses bytes at the given quality (0..11).
Bytes brotli_compress(std::span<const uint8_t> raw, int quality = 11);
// "'sha256-<base64 of SHA-256(bytes)>'".
std::string script_hash(std::span<const uint8_t> bytes);
// Whether a key names a script file whose hash the table carries.
bool is_script_key(std::string_view key);

} // namespace frontend
