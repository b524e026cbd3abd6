/*
 * Reads the voice catalogue from JSON, writes it back and compares voices by content. Text goes
 * through the parser, then through the nested read functions, which signal a bad shape by throwing
 * DecodeError; the two entry points that take text turn that into an error string. Fields of a
 * voice that the code does not know are carried along in extra and written out again, so a round
 * trip keeps them. Equality is decided on the JSON that would be written, not on the structs.
 */
#include "library/catalog.hpp"

#include <algorithm>

namespace library {

namespace pj = platform::json;

namespace {

std::vector<RemoteFile> read_files(const Json& v) {
    if (!v.is_array()) pj::invalid_type(v, "a sequence");
    std::vector<RemoteFile> out;
    out.reserve(v.size());
    for (const auto& e : v)
        out.push_back(RemoteFile::read(e));
    return out;
}

std::vector<CatalogVoice> read_voices(const Json& v) {
    if (!v.is_array()) pj::invalid_type(v, "a sequence");
    std::vector<CatalogVoice> out;
    out.reserve(v.size());
    for (const auto& e : v)
        out.push_back(CatalogVoice::read(e));
    return out;
}

bool is_int(const Json& v) { return v.is_number_integer(); }

} // namespace

RemoteFile RemoteFile::read(const Json& v) {
    pj::Record r(v, "RemoteFile", {"name", "size", "sha256"});
    RemoteFile f;
    f.name = pj::as_string(r.need("name"));
    f.size = pj::as_u64(r.need("size"));
    f.sha256 = pj::as_string(r.need("sha256"));
    return f;
}

Json RemoteFile::to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["size"] = size;
    j["sha256"] = sha256;
    return j;
}

CatalogVoice CatalogVoice::read(const Json& v) {
    // No field list is given here, unlike for RemoteFile and Catalog, because unknown keys are
    // kept below.
    pj::Record r(v, "CatalogVoice");
    CatalogVoice c;
    // Assigns only the VoiceText part of c; files and extra are filled in afterwards.
    static_cast<VoiceText&>(c) = VoiceText::read(r);
    c.files = read_files(r.need("files"));
    // Must cover each key that to_json writes from a field. A key left out would land in extra
    // too, and since extra is written last, its old value would replace the field's.
    static const char* named[] = {"id",    "name",     "description", "color",
                                  "files", "category", "genre",       "sample"};
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (std::find(std::begin(named), std::end(named), it.key()) != std::end(named)) continue;
        c.extra[it.key()] = SortedJson(it.value());
    }
    return c;
}

Json CatalogVoice::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["description"] = description;
    j["color"] = color;
    // An absent category or sample is written as null, while an absent genre is left out
    // altogether.
    j["category"] = category ? Json(*category) : Json(nullptr);
    if (genre) j["genre"] = *genre;
    j["sample"] = sample ? Json(*sample) : Json(nullptr);
    Json fs = Json::array();
    for (const auto& f : files)
        fs.push_back(f.to_json());
    j["files"] = std::move(fs);
    // SortedJson iterates its keys in byte order, nested objects included.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        j[it.key()] = Json(it.value());
    return j;
}

std::string CatalogVoice::compact() const { return pj::dump(to_json()); }
std::string CatalogVoice::indented() const { return pj::dump(to_json(), 2); }

// Returns the first file with that name, or null if there is none. The pointer leads into files,
// so changing that vector can invalidate it.
const RemoteFile* CatalogVoice::file(std::string_view n) const {
    for (const auto& f : files)
        if (f.name == n) return &f;
    return nullptr;
}

uint64_t CatalogVoice::total_size() const {
    uint64_t t = 0;
    for (const auto& f : files)
        t += f.size;
    return t;
}

// True only for a boolean true: a missing key, the number 1 or the string "true" all count as not
// private. The type is checked before get<bool> reads the value.
bool CatalogVoice::is_private() const {
    auto it = extra.find("private");
    return it != extra.end() && it->is_boolean() && it->get<bool>();
}

Catalog Catalog::read(const Json& v) {
    pj::Record r(v, "Catalog", {"version", "voices"});
    Catalog c;
    // A catalogue without a version reads as version 0, whereas voices is required.
    c.version = r.optional<uint32_t>(
        "version", 0, [](const Json& x) { return pj::as_u32(x); }, false);
    c.voices = read_voices(r.need("voices"));
    return c;
}

std::expected<Catalog, std::string> read_catalog(std::string_view text) {
    auto v = pj::parse(text);
    if (!v) return std::unexpected(v.error());
    try {
        return Catalog::read(*v);
    } catch (const pj::DecodeError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Takes a bare array of voices, the form write_voice_list produces, not the object with a voices
// key that read_catalog expects.
std::expected<std::vector<CatalogVoice>, std::string> read_voice_list(std::string_view text) {
    auto v = pj::parse(text);
    if (!v) return std::unexpected(v.error());
    try {
        return read_voices(*v);
    } catch (const pj::DecodeError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Json to_json(const std::vector<CatalogVoice>& voices) {
    Json a = Json::array();
    for (const auto& v : voices)
        a.push_back(v.to_json());
    return a;
}

std::string write_voice_list(const std::vector<CatalogVoice>& voices) {
    return pj::dump(to_json(voices));
}

// Deep equality in which the order of object keys does not matter but the order of array elements
// does. Integers compare by value whether stored signed or unsigned, yet an integer never equals a
// float, so 1 and 1.0 differ. Numbers are handled before the type check because signed and
// unsigned integers have different types.
bool json_equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (is_int(a) != is_int(b)) return false;
        if (is_int(a)) {
            if (a.is_number_unsigned() && b.is_number_unsigned())
                return a.get<uint64_t>() == b.get<uint64_t>();
            if (a.is_number_unsigned() || b.is_number_unsigned()) {
                // One unsigned, one signed: equal only when the signed one is not negative.
                const Json& s = a.is_number_unsigned() ? b : a;
                const Json& u = a.is_number_unsigned() ? a : b;
                // The sign is tested first because the cast would turn -1 into
                // 18446744073709551615, which could match a real unsigned value.
                return s.get<int64_t>() >= 0 &&
                       static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
            }
            return a.get<int64_t>() == b.get<int64_t>();
        }
        return a.get<double>() == b.get<double>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // With equal sizes, finding each key of a in b is enough; without this check {"x":1} would
        // equal {"x":1,"y":2}.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto o = b.find(it.key());
            if (o == b.end() || !json_equal(it.value(), *o)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    // Strings, booleans and null are left here, already known to be of the same type.
    return a == b;
}

// Fields in extra count as well, and so does the order of the files.
bool same_voice(const CatalogVoice& a, const CatalogVoice& b) {
    return json_equal(a.to_json(), b.to_json());
}

bool same_voices(const std::vector<CatalogVoice>& a, const std::vector<CatalogVoice>& b) {
    return json_equal(to_json(a), to_json(b));
}

// Indented by one space per level, as the service writes its catalogue.
const std::string_view BUILTIN_CATALOG = "{\n \"version\": 1,\n \"voices\": []\n}\n";

} // namespace library
