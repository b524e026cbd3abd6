// The small files the program keeps in the user's data folder, which anything running as the
// user can rewrite: read, and when they read, written again and read back to the same values.
// The first byte picks the file: speaker_pitch.json, settings.json, control.json, account.json.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/account.hpp"
#include "account/telemetry.hpp"
#include "desktop/control.hpp"
#include "voice/speaker.hpp"

namespace {
void require(bool ok) {
    if (!ok) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        if (auto s = voice::parse_speaker(text)) {
            auto again = voice::parse_speaker(voice::speaker_json(*s));
            require(again && *again == *s);
        }
        break;
    case 1:
        if (auto s = account::telemetry::read_settings(text))
            require(account::telemetry::read_settings(
                        account::telemetry::settings_text(s->first, s->second)) == s);
        break;
    case 2: {
        auto c = control::parse_config(text);
        require(control::parse_config(control::config_text(c)) == c);
        break;
    }
    default:
        if (auto s = account::parse_stored(text)) {
            auto again = account::parse_stored(account::stored_text(*s));
            require(again && again->uid == s->uid && again->email == s->email &&
                    again->refresh_token == s->refresh_token);
        }
        break;
    }
    return 0;
}
