// The small stored files of the account folder, read and written as text: no I/O here.
#include "account/account.hpp"
#include "account/telemetry.hpp"
#include "platform/text/text.hpp"

namespace account {

std::string stored_text(const Stored& s) {
    Json o = Json::object();
    o["uid"] = s.uid;
    o["email"] = s.email;
    o["refresh_token"] = s.refresh_token;
    return platform::json::dump(o);
}

std::optional<Stored> parse_stored(std::string_view text) {
    if (!platform::text::valid_utf8(text)) return std::nullopt;
    auto doc = platform::json::parse(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    Stored s;
    std::string* fields[] = {&s.uid, &s.email, &s.refresh_token};
    const char* keys[] = {"uid", "email", "refresh_token"};
    for (int i = 0; i < 3; ++i) {
        auto it = doc->find(keys[i]);
        if (it == doc->end() || !it->is_string()) return std::nullopt;
        *fields[i] = it->get<std::string>();
    }
    return s;
}

namespace telemetry {

std::string settings_text(std::string_view install_id, bool enabled) {
    return "{\n  \"install_id\": " + platform::json::dump(Json(std::string(install_id))) +
           ",\n  \"telemetry\": " + (enabled ? "true" : "false") + "\n}";
}

// The two keys with their exact types; anything else in the text makes it unusable.
std::optional<std::pair<std::string, bool>> read_settings(std::string_view text) {
    if (!platform::text::valid_utf8(text)) return std::nullopt;
    // The JSON reader would skip a byte-order mark; the file format has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    auto doc = platform::json::parse(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto id = doc->find("install_id");
    auto on = doc->find("telemetry");
    if (id == doc->end() || !id->is_string() || on == doc->end() || !on->is_boolean())
        return std::nullopt;
    return std::pair{id->get<std::string>(), on->get<bool>()};
}

} // namespace telemetry

} // namespace account
