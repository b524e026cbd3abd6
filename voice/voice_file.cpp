#include "voice/voice_file.hpp"

#include <algorithm>

namespace voice {

namespace pj = platform::json;

VoiceFile VoiceFile::read(const Json& v) {
    pj::Record r(v, "VoiceFile");
    VoiceFile f;
    static_cast<VoiceText&>(f) = VoiceText::read(r);
    if (const Json* e = r.find("effects"); e && !e->is_null()) {
        if (!e->is_array()) pj::invalid_type(*e, "a sequence");
        for (const auto& spec : *e)
            if (!spec.is_object() && !spec.is_array()) pj::invalid_type(spec, "an effect");
        f.effects = *e;
    }
    f.raw = v;
    return f;
}

std::expected<VoiceFile, std::string> VoiceFile::deserialize(std::string_view text) {
    auto v = pj::parse(text);
    if (!v) return std::unexpected(v.error());
    try {
        return read(*v);
    } catch (const pj::DecodeError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Json Voice::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["description"] = description;
    j["color"] = color;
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
