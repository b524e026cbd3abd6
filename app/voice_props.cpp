/*
 * Builds the JSON properties of usage events from the application state, the voice library and the
 * engine's summary. Both session functions collect figures in an object and move it into
 * with_voice, which writes the voice keys first and lays the passed object over them. In
 * session_perf_props the session's own props go over the figures before that, so they win over
 * figures and voice keys alike. The overloads without a library argument fetch LIBRARY and forward
 * to the others.
 */
#include "app/voice_props.hpp"

#include <cmath>

#include "library/library.hpp"
#include "voice/load.hpp"

namespace app {

namespace {

using Clock = std::chrono::steady_clock;

// A time ahead of the clock gives 0, because casting a negative count to unsigned would wrap to a
// huge number. The cast to seconds truncates, so 59.9 s is reported as 59.
uint64_t whole_seconds_since(Instant t) {
    auto d = Clock::now() - t;
    if (d.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Single-precision figures rounded half away from zero, written as the double of the float.
Json round0(float v) {
    float r = std::round(v);
    // NaN and infinity have no JSON number, so they are written as null.
    return std::isfinite(r) ? Json(double(r)) : Json(nullptr);
}
Json round1(float v) {
    // 12.34 becomes 123.4, then 123, then 12.3; the double of that float prints as about
    // 12.3000002.
    float r = std::round(v * 10.0f) / 10.0f;
    return std::isfinite(r) ? Json(double(r)) : Json(nullptr);
}
Json pct_of(float part, float whole) {
    // Written as a negated comparison so that a NaN whole is caught together with zero and
    // negative ones. All of them give 0, while 2.5 of 10 gives 25.
    if (!(whole > 0.0f)) return Json(0.0);
    return round0(100.0f * part / whole);
}

} // namespace

Json with_voice(const AppState& state, const std::string& voice_id, Json props) {
    return with_voice(state, library::LIBRARY.get().get(), voice_id, std::move(props));
}

Json with_voice(const AppState& state, const library::Library* lib, const std::string& voice_id,
                Json props) {
    Json out = Json::object();
    out["voice"] = voice_id;
    if (voice_id == "natural") {
        out["voice_name"] = "Your voice";
        out["voice_kind"] = "natural";
        out["voice_group"] = "AI";
    } else {
        // Points into state.voices, which works because the loop binds by reference; it is valid
        // only as long as the caller keeps the lock.
        const VoiceFile* installed = nullptr;
        for (const auto& [file, folder] : state.voices)
            if (file.id == voice_id) {
                installed = &file;
                break;
            }
        // Looked up even when the voice is installed, since the genre and the shared flag below
        // may come from the record.
        std::optional<library::CatalogVoice> record;
        if (lib) record = lib->find(voice_id);
        // A voice found in neither place gets no name, kind or group, only its id.
        if (installed) {
            bool effect = installed->effects.has_value();
            out["voice_name"] = installed->name;
            out["voice_kind"] = effect ? "effect" : "ai";
            out["voice_group"] =
                installed->category ? *installed->category : std::string(effect ? "Effects" : "AI");
        } else if (record) {
            // Whatever the record holds, a voice known only to the library converts with a model.
            out["voice_name"] = record->name;
            out["voice_kind"] = "ai";
            out["voice_group"] = record->category ? *record->category : std::string("AI");
        }
        // The order is the reverse of the name's: the library's genre comes before the one in the
        // installed file.
        if (record && record->genre) {
            out["voice_genre"] = *record->genre;
        } else if (installed && installed->genre) {
            out["voice_genre"] = *installed->genre;
        }
        if (lib)
            if (auto source = lib->source(voice_id)) {
                out["voice_source"] = *source;
                // For an own voice the flag is copied only when the record holds a real boolean;
                // otherwise the key is left out rather than reported as false.
                if (*source == "mine" && record) {
                    auto it = record->extra.find("shared");
                    if (it != record->extra.end() && it->is_boolean())
                        out["voice_shared"] = it->get<bool>();
                } else if (*source == "community") {
                    out["voice_shared"] = true;
                }
            }
    }
    // Props that aren't an object, such as null, add nothing.
    if (props.is_object())
        for (auto& [k, v] : props.items())
            out[k] = v;
    return out;
}

std::optional<Json> voice_used_props(const AppState& state) {
    return voice_used_props(state, library::LIBRARY.get().get());
}

std::optional<Json> voice_used_props(const AppState& state, const library::Library* lib) {
    if (!state.session) return std::nullopt;
    Json p = Json::object();
    // Counted from voice_since, whereas duration_s in session_perf_props counts from the session's
    // start.
    p["seconds"] = whole_seconds_since(state.session->voice_since);
    return with_voice(state, lib, state.session->voice_id, std::move(p));
}

std::optional<Json> session_perf_props(const AppState& state) {
    if (!state.session) return std::nullopt;
    // Stays default-constructed when a session exists without an engine.
    engine::Summary s;
    if (state.engine) s = state.engine->shared().summary();
    return session_perf_props(state, s, library::LIBRARY.get().get());
}

std::optional<Json> session_perf_props(const AppState& state, const engine::Summary& s,
                                       const library::Library* lib) {
    if (!state.session) return std::nullopt;
    Json p = Json::object();
    p["quality"] = state.session->quality;
    p["duration_s"] = whole_seconds_since(state.session->started);
    p["latency_ms"] = round0(s.latency_ms);
    p["dropouts"] = s.dropouts;
    // Share of a chunk's duration spent computing it: a median of 2.5 ms on 10 ms chunks gives 25.
    p["cpu_pct"] = pct_of(s.compute_p50_ms, s.chunk_ms);
    p["cpu_p95_pct"] = pct_of(s.compute_p95_ms, s.chunk_ms);
    p["late_pct"] = round1(s.late_pct);
    p["priority"] = s.priority;
    // These two flags are globals read when the event is built; they aren't stored in the session.
    p["neural_threads"] = voice::THREADED.load() ? "threaded" : "inline";
    p["neural_runtime"] = voice::FAST.load() ? "fast" : "ort";
    p["rest_pct"] = round0(s.rest_pct);
    p["gate_open_pct"] = round0(s.gate_open_pct);
    p["gate_near_pct"] = round1(s.gate_near_pct);
    p["echo_cancel"] = s.echo_used;
    // A missing echo figure is written as null, so the key is there in each event.
    p["aec_erl_db"] = s.aec_erl_db ? round0(*s.aec_erl_db) : Json(nullptr);
    p["aec_erle_db"] = s.aec_erle_db ? round0(*s.aec_erle_db) : Json(nullptr);
    p["aec_delay_ms"] = s.aec_delay_ms ? Json(*s.aec_delay_ms) : Json(nullptr);
    if (state.session->props.is_object())
        for (auto& [k, v] : state.session->props.items())
            p[k] = v;
    return with_voice(state, lib, state.session->voice_id, std::move(p));
}

} // namespace app
