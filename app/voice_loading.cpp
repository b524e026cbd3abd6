/*
 * Turns a voice id into a loaded converter and effect chain; the natural voice skips the look-up
 * in the state's voice list. A look-up copies the entry and releases the state lock before the
 * load begins, so a slow load does not block other threads. Callers must not hold that lock.
 */
#include "app/voice_loading.hpp"

#include <filesystem>
#include <utility>

namespace app {

namespace {
std::optional<std::pair<voice::VoiceFile, std::filesystem::path>>
find_voice(SharedState& state, const std::string& id) {
    auto st = state.lock();
    for (const auto& [file, folder] : st->voices)
        if (file.id == id) return std::pair{file, folder};
    return std::nullopt;
}
} // namespace

std::expected<voice::Loaded, voice::LoadError> load_converter(SharedState& state,
                                                              const std::string& voice_id,
                                                              uint32_t quality,
                                                              const fx::FxList& tweaks, bool live) {
    if (voice_id == voice::kNatural) return voice::load_natural(tweaks);
    auto found = find_voice(state, voice_id);
    if (!found)
        return std::unexpected(voice::LoadError{engine::StartReason::not_downloaded,
                                                "Voice " + voice_id + " isn't installed"});
    return voice::load_voice(found->first, found->second, quality, tweaks, live);
}

std::expected<voice::Loaded, voice::LoadError>
load_model(SharedState& state, const std::string& voice_id, uint32_t quality) {
    // The temporary guard is gone at the end of this statement, which lets the look-up lock again;
    // the load uses the tweaks as they were at this moment.
    fx::FxList tweaks = state.lock()->tweaks;
    return load_converter(state, voice_id, quality, tweaks, true);
}

std::optional<bool> voice_is_high(SharedState& state, const std::string& voice_id) {
    auto found = find_voice(state, voice_id);
    // Empty means the id is not in the list, which differs from false for a listed voice.
    if (!found) return std::nullopt;
    return voice::is_high(found->first);
}

} // namespace app
