// A page address from any bytes, answered as the custom scheme's handler answers it: the query
// and fragment cut off, the command prefix left to the bridge, and the rest looked up in an asset
// table (decoded, keyed, tried with the page fallbacks, decompressed, typed). The table holds a
// few pages, a script, an image and a value that does not decompress. Whatever answers must be
// one of the table's keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/assets.hpp"

namespace {

frontend::Bytes bytes_of(std::string_view s) { return frontend::Bytes(s.begin(), s.end()); }

const frontend::AssetTable& table() {
    static const frontend::Bytes blob = [] {
        std::vector<frontend::BlobFile> files;
        auto add = [&](std::string key, std::string_view text) {
            auto raw = bytes_of(text);
            files.push_back(
                {std::move(key), frontend::brotli_compress(raw, 5), uint32_t(raw.size())});
        };
        add("/index.html",
            "<!doctype html><title>x</title><script src=/assets/app-1a2b.js></script>");
        add("/about.html", "<p>about \xff</p>");
        add("/help/index.html", "<p>help</p>");
        add("/assets/app-1a2b.js", "console.log(1)");
        add("/assets/icon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
        add("/assets/logo.png", "\x89PNG\r\n\x1a\n0000");
        files.push_back({"/assets/broken.css", bytes_of("not brotli"), 100});
        return frontend::build_blob(std::move(files), {"'sha256-x'"});
    }();
    static const frontend::AssetTable t = frontend::AssetTable::from_blob(blob);
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& t = table();
    if (!t.valid()) std::abort();
    static const std::vector<std::string> keys = t.keys();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos)
        rest = rest.substr(0, cut);
    if (rest.rfind("/ipc/", 0) == 0) return 0;
    (void)frontend::percent_decode(rest);
    if (auto a = frontend::answer_request(t, rest)) {
        bool known = false;
        for (const auto& k : keys)
            known |= k == a->key;
        if (!known || a->content_type.empty()) std::abort();
    }
    return 0;
}
