// The voice records of the catalogue, the account's own voices and the added community voices,
// and how they are read from and written to JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "voice/voice_text.hpp"

namespace library {

// The voice records the catalogue shares with voice files.
using voice::bad_sample_name;
using voice::VoiceText;

using platform::json::Json;
// Keys kept in byte order: what `extra` holds, so a record is written back sorted.
using SortedJson = nlohmann::json;

// One downloadable file of a voice.
struct RemoteFile {
    std::string name;
    uint64_t size = 0;
    std::string sha256;

    static RemoteFile read(const Json& v); // throws platform::json::DecodeError
    Json to_json() const;
};

// One voice of the service, of the account or of the community.
struct CatalogVoice : VoiceText {
    std::vector<RemoteFile> files;
    // Every other key with its value, written back after "files" in byte order.
    SortedJson extra = SortedJson::object();

    // From an object; anything else fails naming "struct CatalogVoice". Throws DecodeError.
    static CatalogVoice read(const Json& v);
    Json to_json() const;
    std::string compact() const;
    // Two spaces per level, no newline at the end: the form of "voice.json".
    std::string indented() const;

    // The file of that name in `files`, or nullptr.
    const RemoteFile* file(std::string_view name) const;
    uint64_t total_size() const;
    // "private" holds the JSON value true: its files need links signed with the account's token.
    bool is_private() const;
};

struct Catalog {
    uint32_t version = 0;
    std::vector<CatalogVoice> voices;

    static Catalog read(const Json& v); // throws DecodeError
};

std::expected<Catalog, std::string> read_catalog(std::string_view text);
std::expected<std::vector<CatalogVoice>, std::string> read_voice_list(std::string_view text);
std::string write_voice_list(const std::vector<CatalogVoice>& voices);
Json to_json(const std::vector<CatalogVoice>& voices);

// Equality of JSON values for records: key order does not matter, arrays compare in order, and
// an integer never equals a number with a fraction part (1 and 1.0 differ).
bool json_equal(const Json& a, const Json& b);
bool same_voices(const std::vector<CatalogVoice>& a, const std::vector<CatalogVoice>& b);
bool same_voice(const CatalogVoice& a, const CatalogVoice& b);

// The catalogue carried in the program, used until the service's catalogue was fetched once.
// The service's own voices can only come from the service, so it lists none.
extern const std::string_view BUILTIN_CATALOG;

} // namespace library
