/*
 * Lists the host's devices for the front end and picks the device a stream opens on. Devices are
 * matched by the text form of their ids, which is also what the front end receives and sends back.
 * Listing and input choice both drop the names that is_own_mic recognises, so such a source is
 * neither offered nor picked as a fall-back.
 */
#include "engine/devices.hpp"
#include "platform/text/text.hpp"

namespace engine {

namespace audio = platform::audio;

platform::json::Json Devices::to_json() const {
    using platform::json::Json;
    auto list = [](const std::vector<DeviceInfo>& v) {
        Json a = Json::array();
        for (const auto& d : v) {
            Json o = Json::object();
            o["id"] = d.id;
            o["name"] = d.name;
            o["is_default"] = d.is_default;
            a.push_back(std::move(o));
        }
        return a;
    };
    Json o = Json::object();
    o["inputs"] = list(inputs);
    o["outputs"] = list(outputs);
    return o;
}

// The name is lowered first, so case does not matter. Two patterns match anywhere in the name, one
// must be the whole name, and the monitor pattern counts only at the start: "Monitor of Speakers"
// matches, "Studio monitor of Ann" does not.
bool is_own_mic(std::string_view name) {
    const std::string lower = platform::text::lower(name);
    return lower.find("tessaline") != std::string::npos ||
           lower.find("brindlecast microphone") != std::string::npos || lower == "brindlecast" ||
           lower.starts_with("monitor of ");
}

std::string device_name(const audio::Device& d) { return d.description.value_or(""); }

namespace {

// A device without a description shows its id as its name. When the host has no default, no entry
// is marked as default.
DeviceInfo info_of(const audio::Device& d, const std::optional<std::string>& default_id) {
    std::string id = d.id.text();
    bool is_default = default_id && *default_id == id;
    return DeviceInfo{id, d.description.value_or(id), is_default};
}

} // namespace

std::expected<Devices, std::string> list_devices(audio::Host& host) {
    std::optional<std::string> default_in, default_out;
    if (auto d = host.default_input()) default_in = d->id.text();
    if (auto d = host.default_output()) default_out = d->id.text();
    Devices out;
    auto all = host.devices();
    if (!all) return std::unexpected(all.error());
    for (const auto& d : *all)
        if (d.can_play) out.outputs.push_back(info_of(d, default_out));
    // The host is asked again, so the inputs come from a later enumeration than the outputs, and a
    // failure here discards the outputs already gathered. A device that can both play and capture
    // ends up in both lists.
    all = host.devices();
    if (!all) return std::unexpected(all.error());
    for (const auto& d : *all) {
        if (!d.can_capture) continue;
        DeviceInfo i = info_of(d, default_in);
        if (!is_own_mic(i.name)) out.inputs.push_back(std::move(i));
    }
    return out;
}

std::expected<Devices, std::string> list_devices() {
    auto host = audio::default_host();
    return list_devices(*host);
}

std::expected<audio::Device, std::string> find_input(audio::Host& host,
                                                     const std::optional<std::string>& id) {
    auto all = host.devices();
    if (!all) return std::unexpected(all.error());
    std::vector<audio::Device> candidates;
    for (auto& d : *all)
        if (d.can_capture && !is_own_mic(device_name(d))) candidates.push_back(std::move(d));
    // The id is compared as text and not parsed, so a malformed one simply matches nothing and
    // falls through to the default.
    if (id)
        for (const auto& d : candidates)
            if (d.id.text() == *id) return d;
    // The default is looked up among the candidates instead of being returned directly. If it is a
    // monitor source, for example, it is not there and the first candidate is used.
    if (auto def = host.default_input()) {
        std::string want = def->id.text();
        for (const auto& d : candidates)
            if (d.id.text() == want) return d;
    }
    if (!candidates.empty()) return candidates.front();
    return std::unexpected(std::string(NO_MICROPHONE));
}

std::expected<audio::Device, std::string> find_output(audio::Host& host,
                                                      const std::optional<std::string>& id) {
    if (id) {
        auto parsed = audio::parse_device_id(*id);
        if (!parsed) return std::unexpected("bad device id " + *id + ": " + parsed.error());
        if (auto d = host.find(*parsed)) return *d;
    }
    if (auto d = host.default_output()) return *d;
    return std::unexpected(std::string(NO_OUTPUT));
}

std::vector<std::string> device_names() {
    auto d = list_devices();
    if (!d) return {};
    std::vector<std::string> names;
    for (const auto& i : d->inputs)
        names.push_back(i.name);
    for (const auto& o : d->outputs)
        names.push_back(o.name);
    return names;
}

} // namespace engine
