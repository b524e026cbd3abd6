#include "app/state.hpp"

#include "platform/paths/paths.hpp"

namespace app {

namespace pj = platform::json;

namespace {
std::optional<std::string> text_or_null(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return pj::as_string(v);
}
} // namespace

StartArgs read_start_args(const Json& v) {
    static const std::vector<std::string> fields = {
        "inputId", "outputId", "voiceId",    "quality",    "gain",
        "toApps",  "gate",     "echoCancel", "echoTuning", "echoEngine"};
    pj::Record r(v, "StartArgs", fields);
    // The array form needs its first five positions; only the defaulted tail may be missing.
    if (r.is_array() && v.size() < 5)
        throw pj::DecodeError("invalid length " + std::to_string(v.size()) +
                              ", expected struct StartArgs with 10 elements");
    StartArgs a;
    // In the array form the first two positions must be there (null is allowed); in the object
    // form an absent device id means the default device.
    if (r.is_array()) {
        a.input_id = text_or_null(r.need("inputId"));
        a.output_id = text_or_null(r.need("outputId"));
    } else {
        a.input_id = r.optional<std::optional<std::string>>("inputId", std::nullopt, text_or_null);
        a.output_id =
            r.optional<std::optional<std::string>>("outputId", std::nullopt, text_or_null);
    }
    a.voice_id = r.required("voiceId", pj::as_string);
    a.quality = r.required("quality", pj::as_u32);
    a.gain = r.required("gain", pj::as_f32);
    a.to_apps = r.optional("toApps", false, pj::as_bool, false);
    a.gate = r.optional("gate", GateSettings{}, read_gate_settings, false);
    a.echo_cancel = r.optional("echoCancel", false, pj::as_bool, false);
    a.echo_tuning = r.optional("echoTuning", Tuning{}, read_tuning, false);
    a.echo_engine =
        r.optional<std::optional<std::string>>("echoEngine", std::nullopt, text_or_null);
    return a;
}

void register_managed_state() {
    auto& m = platform::paths::managed();
    m.manage(std::make_shared<SharedState>());
    m.manage(std::make_shared<Pending>());
    m.manage(std::make_shared<Downloads>());
}

App app_handle() {
    auto& m = platform::paths::managed();
    return App{m.get<SharedState>(), m.get<Pending>(), m.get<Downloads>()};
}

} // namespace app
