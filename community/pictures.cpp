/*
 * Fetches voice pictures through a disk cache keyed by voice id and version, and job pictures
 * without one. A cached file is returned without any request; otherwise the picture comes from the
 * public or the signed-in route, older versions are removed and the new one is written. The checks
 * for ids, versions and jobs must run before the fetches, which put the values into paths
 * unchecked.
 */
#include "community/pictures.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/json/json.hpp"

namespace community {

namespace fs = std::filesystem;

namespace {
bool alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
} // namespace

bool picture_id_ok(std::string_view id) {
    if (!id.starts_with("my-")) return false;
    for (unsigned char c : id.substr(3))
        if (!alnum(c)) return false;
    return true;
}

bool version_ok(std::string_view version) {
    for (unsigned char c : version)
        if (c < '0' || c > '9') return false;
    return true;
}

bool job_ok(std::string_view job) {
    for (unsigned char c : job)
        if (!alnum(c)) return false;
    return true;
}

Result<Bytes> voice_picture(const library::Library& lib, const std::string& id,
                            const std::string& version, std::optional<bool> shared) {
    const fs::path folder = lib.voices() / "pictures";
    const fs::path file = folder / (id + "-" + version);
    // Files only ever appear whole (written beside and renamed), so any read that succeeds is a
    // complete picture.
    if (auto hit = platform::json::read_file(file.string())) return Bytes(hit->begin(), hit->end());

    bool pub = false;
    if (shared) {
        pub = *shared;
    } else if (auto v = lib.find(id)) {
        // Only a stored boolean true makes the voice public. A missing or differently typed value
        // leads to the signed-in route.
        auto it = v->extra.find("community");
        pub = it != v->extra.end() && it->is_boolean() && it->get<bool>();
    }
    auto got = pub ? get_public(lib, "/p/" + id + "/picture.jpg?v=" + version)
                   : get_bytes(lib, "/my/picture/" + id + "?v=" + version);
    // A failed fetch leaves the folder untouched, so earlier versions survive it.
    if (!got) return got;

    std::error_code ec;
    fs::create_directories(folder, ec);
    // The closing hyphen keeps "my-a" from also matching the files of "my-ab".
    const std::string prefix = id + "-";
    // Names are collected first because removing entries during the walk could disturb the
    // iterator.
    std::vector<fs::path> old;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) old.push_back(it->path());
    for (const auto& p : old) {
        std::error_code rm;
        fs::remove(p, rm);
    }
    (void)platform::json::write_file_atomic(
        file.string(), std::string_view(reinterpret_cast<const char*>(got->data()), got->size()));
    return got;
}

Result<Bytes> custom_picture(const library::Library& lib, const std::string& job) {
    return get_bytes(lib, "/custom/" + job + "/picture.jpg");
}

} // namespace community
