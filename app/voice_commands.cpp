#include "app/voice_commands.hpp"

#include <chrono>
#include <mutex>

#include "account/reports.hpp"
#include "app/voice_loading.hpp"
#include "app/voice_props.hpp"
#include "engine/engine.hpp"
#include "platform/report/report.hpp"
#include "platform/runtime/runtime.hpp"
#include "voice/engine_converter.hpp"

namespace app {

namespace pj = platform::json;
using pj::Json;
using platform::ipc::Answer;
using platform::ipc::Args;
using platform::ipc::Request;
using platform::ipc::Run;

namespace {

std::mutex handover_mu;
Handover& handover() {
    static Handover h;
    return h;
}

bool hand_to_engine(AppState& st, Change c) {
    Handover h;
    {
        std::lock_guard lk(handover_mu);
        h = handover();
    }
    return h && h(st, std::move(c));
}

// Whether the voice runs as an effect chain (the natural voice and effect voices), whose
// converter is rebuilt when the tweaks change.
bool runs_as_effects(const AppState& st, const std::string& id) {
    if (id == "natural") return true;
    for (const auto& [file, folder] : st.voices) {
        if (file.id == id) return file.effects.has_value();
    }
    return false;
}

} // namespace

void set_handover(Handover h) {
    std::lock_guard lk(handover_mu);
    handover() = std::move(h);
}

// Voice switches are numbered under the state lock, in the order they arrive, as tweak changes
// are; a load that a later switch overtook is dropped, so the engine and the session end on the
// last pick however long each load takes.
namespace {
uint64_t SWITCHES_SEEN = 0; // guarded by the state lock
} // namespace

VoiceJob record_voice(SharedState& state, std::string voice_id, uint32_t quality) {
    auto st = state.lock();
    return VoiceJob{std::move(voice_id), quality, ++SWITCHES_SEEN};
}

Answer switch_voice(SharedState& state, const VoiceJob& job) {
    const std::string& voice_id = job.voice_id;
    auto loaded = load_model(state, voice_id, job.quality);
    if (!loaded) {
        Json props = Json::object();
        props["reason"] = std::string(engine::reason_code(loaded.error().reason));
        {
            auto st = state.lock();
            props = with_voice(*st, voice_id, std::move(props));
        }
        account::report_failure("voice_switch_failed", "switch", loaded.error().text,
                                std::move(props));
        return Answer::error(loaded.error().text);
    }
    auto st = state.lock();
    if (job.number != SWITCHES_SEEN) return Answer::null(); // a later switch is on its way
    hand_to_engine(*st, Change{std::move(loaded->converter), std::move(loaded->post)});
    if (st->session) {
        auto& s = *st->session;
        if (s.voice_id != voice_id) {
            // The voice being left is described as a session's end describes it.
            if (auto used = voice_used_props(*st))
                platform::report::track("voice_used", std::move(*used));
            s.voice_since = std::chrono::steady_clock::now();
            platform::report::track("voice_changed", with_voice(*st, voice_id, Json::object()));
        }
        s.voice_id = voice_id;
        s.quality = job.quality;
    }
    return Answer::null();
}

Answer set_voice(SharedState& state, const std::string& voice_id, uint32_t quality) {
    return switch_voice(state, record_voice(state, voice_id, quality));
}

// Tweak changes are numbered under the state lock, in the order they arrive; a chain built for
// one that a later change has overtaken is dropped instead of handed over.
namespace {
uint64_t TWEAKS_SEEN = 0; // guarded by the state lock
} // namespace

// Stores the list; a job when the running session needs a new chain or converter.
std::optional<TweakJob> record_tweaks(SharedState& state, fx::FxList list) {
    auto st = state.lock();
    if (st->tweaks == list) return std::nullopt;
    st->tweaks = list;
    const uint64_t number = ++TWEAKS_SEEN;
    if (!st->session) return std::nullopt;
    return TweakJob{std::move(list),       number,
                    st->session->voice_id, st->session->quality,
                    st->session->started,  runs_as_effects(*st, st->session->voice_id)};
}

// Builds what the job needs, without the lock, and hands it over unless overtaken.
std::expected<void, std::string> build_tweaks(SharedState& state, TweakJob job) {
    Change change;
    if (!job.effects) {
        std::optional<fx::FxChain> post;
        if (!job.list.empty()) post = fx::FxChain::create(job.list);
        change = Change{std::nullopt, std::move(post)};
    } else {
        // An effect chain is cheap to build, but the look-up takes the lock itself.
        auto loaded = load_converter(state, job.voice_id, job.quality, job.list, false);
        if (!loaded) return std::unexpected(loaded.error().text);
        change = Change{std::move(loaded->converter), std::optional<fx::FxChain>()};
    }
    auto st = state.lock();
    if (job.number != TWEAKS_SEEN) return {}; // a later change is on its way
    if (st->session && st->session->started == job.started && st->session->voice_id == job.voice_id)
        hand_to_engine(*st, std::move(change));
    return {};
}

Answer set_tweaks(SharedState& state, const Json& effects) {
    auto job = record_tweaks(state, fx::decode_list(effects));
    if (!job) return Answer::null();
    if (auto r = build_tweaks(state, std::move(*job)); !r) return Answer::error(r.error());
    return Answer::null();
}

void hand_over(engine::Shared& shared, Change change) {
    if (change.model) shared.set_model(voice::wrap(std::move(*change.model)));
    if (change.post) shared.set_post(std::move(*change.post));
}

void register_voice_commands(platform::ipc::Commands& table) {
    table.add({"set_voice", Run::Task, [](const Request& req) {
                   Args a(req);
                   std::string id = a.need("voiceId", pj::as_string);
                   uint32_t quality = a.need("quality", pj::as_u32);
                   return set_voice(*app_handle().state, id, quality);
               }});
    table.add({"set_tweaks", Run::Now, [](const Request& req) {
                   Args a(req);
                   // Read strictly here, so a bad list is the argument error.
                   Json effects = a.need("effects", [](const Json& v) {
                       (void)fx::decode_list(v);
                       return v;
                   });
                   // The list is stored here, in the order the changes come; the chain is
                   // built off the command thread.
                   auto state = app_handle().state;
                   auto job = record_tweaks(*state, fx::decode_list(effects));
                   if (job)
                       platform::runtime::spawn_blocking([state, job = std::move(*job)]() mutable {
                           if (auto r = build_tweaks(*state, std::move(job)); !r)
                               platform::report::log_error("background", "set_tweaks", r.error());
                       });
                   return Answer::null();
               }});
}

} // namespace app
