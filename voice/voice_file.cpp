#include "voice/voice_file.hpp"

#include <algorithm>

#include "fx/fx.hpp"

namespace voice {

namespace pj = platform::json;

namespace {

// The effect list is read whole by the effect reader, so that a voice whose effects would not
// build is refused here, with the reader's own words, rather than when it is chosen.
VoiceFile read_file(const Json& v, const fx::TextPositions* where) {
    pj::Record r(v, "VoiceFile");
    VoiceFile f;
    static_cast<VoiceText&>(f) = VoiceText::read(r);
    if (const Json* e = r.find("effects"); e && !e->is_null()) {
        auto list = where ? fx::read_list(*e, *where) : fx::read_list(*e);
        if (!list) throw pj::DecodeError(list.error());
        f.effects = *e;
    }
    f.raw = v;
    return f;
}

} // namespace

VoiceFile VoiceFile::read(const Json& v) { return read_file(v, nullptr); }

std::expected<VoiceFile, std::string> VoiceFile::deserialize(std::string_view text) {
    auto v = pj::parse(text);
    if (!v) return std::unexpected(v.error());
    try {
        fx::TextPositions where(text, *v);
        return read_file(*v, &where);
    } catch (const pj::DecodeError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Json Voice::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["description"] = description;
    j["color"] = is_hex_color(color) ? color : std::string(); // empty: the page's theme colour
    j["ai"] = ai;
    j["hasSample"] = has_sample;
    j["category"] = category;
    j["genre"] = genre;
    j["downloaded"] = downloaded;
    j["size"] = size;
    j["picture"] = picture;
    return j;
}

std::vector<Voice> voice_record(const Installed& installed,
                                const std::map<std::string, std::string>& genres,
                                const std::map<std::string, std::string>& pictures) {
    std::vector<Voice> out;
    out.reserve(installed.size());
    for (const auto& [f, folder] : installed) {
        Voice v;
        v.id = f.id;
        v.name = f.name;
        v.description = f.description;
        v.color = f.color;
        v.ai = !f.effects.has_value();
        v.has_sample = f.sample.has_value();
        v.category = f.category ? *f.category : (v.ai ? "AI" : "Effects");
        if (auto g = genres.find(f.id); g != genres.end())
            v.genre = g->second;
        else if (f.genre)
            v.genre = *f.genre;
        v.downloaded = true;
        v.size = 0;
        if (auto p = pictures.find(f.id); p != pictures.end()) v.picture = p->second;
        out.push_back(std::move(v));
    }
    return out;
}

void remove_installed_voice(Installed& installed, std::string_view id) {
    std::erase_if(installed, [&](const InstalledVoice& v) { return v.first.id == id; });
}

} // namespace voice
