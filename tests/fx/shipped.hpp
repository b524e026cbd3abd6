// The effect voices shipped in resources/voices, read as the program reads them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fx/fx.hpp"
#include "tests/support/files.hpp"

namespace fxtest {

inline const std::filesystem::path VOICES =
    std::filesystem::path(BC_SOURCE_DIR) / "resources" / "voices";

struct Shipped {
    // The folder's name, not the "id" inside voice.json; DescriptionsAreComplete checks that the
    // two agree.
    std::string id;
    platform::json::Json doc;
    fx::FxList effects;
};

// One unreadable voice throws and ends the whole load, so a caller never gets a partial set.
inline std::vector<Shipped> shipped() {
    std::vector<Shipped> out;
    for (const auto& e : std::filesystem::directory_iterator(VOICES)) {
        if (!e.is_directory() || e.path().filename().string().starts_with(".")) continue;
        std::string text = support::read_file(e.path() / "voice.json");
        auto doc = fx::parse_text(text);
        if (!doc) throw std::runtime_error(e.path().string() + ": " + doc.error());
        if (doc->contains("neural")) continue; // an AI voice (tests/voice)
        fx::TextPositions where(text, *doc);
        // A voice without "effects" passes a default Json here. Both the outer result and the
        // value inside it must be present before the double dereference below.
        auto list = fx::read_optional_list(doc->value("effects", platform::json::Json()), where);
        if (!list || !*list) throw std::runtime_error(e.path().string() + ": bad effects");
        out.push_back({e.path().filename().string(), *doc, **list});
    }
    // directory_iterator gives no fixed order, so sorting by id keeps reports and pairwise
    // comparisons the same between runs.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.id < b.id; });
    return out;
}

} // namespace fxtest
