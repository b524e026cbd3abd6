/*
 * Carries out the commands that change the voice or its tweaks while the app runs. Both load or
 * build what they need, then pass it as a Change to an installed handover function, with the app
 * state locked. Slow loading happens without that lock, so set_tweaks checks afterwards that the
 * session is still the one it loaded for. The handover function has a mutex of its own, apart from
 * the state lock.
 */
#include "voice/commands.hpp"

#include <chrono>
#include <mutex>

#include "account/reports.hpp"
#include "account/telemetry.hpp"
#include "app/commands.hpp"
#include "app/voice_props.hpp"
#include "voice/load.hpp"

namespace voice {

namespace pj = platform::json;
using platform::shell::Answer;
using pj::Json;

namespace {

std::mutex handover_mu;
// Built on first use, so it exists however early set_handover is called. Access goes through
// handover_mu.
Handover& handover() {
    static Handover h;
    return h;
}

// Copies the function under the mutex and calls it after letting go, so a slow handover doesn't
// block set_handover. The result is false if no function is installed. The caller holds the state
// lock.
bool hand_over(app::AppState& st, Change c) {
    Handover h;
    {
        std::lock_guard lk(handover_mu);
        h = handover();
    }
    return h && h(st, std::move(c));
}

using StateTweak = decltype(app::AppState::tweaks)::value_type;

// Gives the tweaks in the form the app state stores: the decoded list if its elements are FxSpec,
// otherwise the elements of the raw JSON.
template <class T = StateTweak> std::vector<T> state_tweaks(const Json& raw, const fx::FxList& list) {
    if constexpr (std::is_same_v<T, fx::FxSpec>) return list;
    else return std::vector<StateTweak>(raw.begin(), raw.end());
}

// Whether the voice runs as an effect chain (the natural voice and effect voices), whose
// converter is rebuilt when the tweaks change.
bool runs_as_effects(const app::AppState& st, const std::string& id) {
    if (id == "natural") return true;
    for (const auto& [file, folder] : st.voices) {
        // A voice file that can't be decoded is skipped, so it doesn't stop the search. An id that
        // isn't found counts as no effect chain.
        try {
            auto vf = as_voice_file(file);
            if (vf.id == id) return vf.effects.has_value();
        } catch (const pj::DecodeError&) {
        }
    }
    return false;
}

} // namespace

void set_handover(Handover h) {
    std::lock_guard lk(handover_mu);
    handover() = std::move(h);
}

// Loads first, so a failed load leaves the running voice and the session as they were. Quality is
// passed on to the loader and remembered in the session.
Answer set_voice(app::SharedState& state, const std::string& voice_id, uint32_t quality) {
    auto loaded = load_model(state, voice_id, quality);
    if (!loaded) {
        Json props = Json::object();
        props["reason"] = failure_reason(loaded.error());
        {
            // The lock lasts only for this block and is free again before the failure is reported.
            auto st = state.lock();
            props = app::with_voice(*st, voice_id, std::move(props));
        }
        account::report_failure("voice_switch_failed", "switch", loaded.error(), std::move(props));
        return Answer::error(loaded.error());
    }
    auto st = state.lock();
    hand_over(*st, Change{std::move(loaded->converter), std::move(loaded->post)});
    if (st->session) {
        auto& s = *st->session;
        // A change of quality alone sends no events. The properties of the voice being left are
        // taken from the state, so this must come before voice_id and voice_since are overwritten.
        if (s.voice_id != voice_id) {
            // The voice being left is described as a session's end describes it.
            if (auto used = app::voice_used_props(*st))
                account::track("voice_used", std::move(*used));
            s.voice_since = std::chrono::steady_clock::now();
            account::track("voice_changed", app::with_voice(*st, voice_id, Json::object()));
        }
        s.voice_id = voice_id;
        s.quality = quality;
    }
    return Answer::null();
}

Answer set_tweaks(app::SharedState& state, const Json& effects) {
    fx::FxList list = fx::decode_list(effects);
    std::string voice_id;
    uint32_t quality = 1;
    app::Instant started;
    {
        auto st = state.lock();
        // An unchanged list ends here, so nothing is rebuilt or handed over.
        if (as_tweaks(st->tweaks) == list) return Answer::null();
        // Stored before the session check, so the new tweaks are kept even when nothing is
        // running.
        st->tweaks = state_tweaks(effects, list);
        if (!st->session) return Answer::null();
        voice_id = st->session->voice_id;
        quality = st->session->quality;
        started = st->session->started;
        // AI and streaming voices keep their converter: the Change carries none, only a new chain
        // to run after it, or no chain for an empty list.
        if (!runs_as_effects(*st, voice_id)) {
            std::optional<fx::FxChain> post;
            if (!list.empty()) post = fx::FxChain::create(list);
            hand_over(*st, Change{std::nullopt, std::move(post)});
            return Answer::null();
        }
    }
    // An effect chain is cheap to build, but the look-up takes the lock itself.
    auto loaded = load_converter(state, voice_id, quality, list, false);
    if (!loaded) return Answer::error(loaded.error());
    auto st = state.lock();
    // The lock was free during the load, so the session may have ended, restarted or switched
    // voice. The converter is then dropped, and the answer is still null because the tweaks
    // themselves are stored.
    if (st->session && st->session->started == started && st->session->voice_id == voice_id)
        hand_over(*st, Change{std::move(loaded->converter), std::optional<fx::FxChain>()});
    return Answer::null();
}

void register_commands() {
    app::add_command({"set_voice", app::Run::Task, [](const app::Request& req) {
                          app::Args a(req);
                          std::string id = a.need("voiceId", pj::as_string);
                          uint32_t quality = a.need("quality", pj::as_u32);
                          return set_voice(*app::app_handle().state, id, quality);
                      }});
    app::add_command({"set_tweaks", app::Run::Now, [](const app::Request& req) {
                          app::Args a(req);
                          // Read strictly here, so a bad list is the argument error.
                          Json effects = a.need("effects", [](const Json& v) {
                              (void)fx::decode_list(v);
                              // The decoded list is thrown away and the raw JSON returned, because
                              // set_tweaks may need to store the raw form.
                              return v;
                          });
                          return set_tweaks(*app::app_handle().state, effects);
                      }});
}

} // namespace voice
