/*
 * Reads the speech-gate settings and the echo-canceller tuning from JSON and writes the tuning
 * back out. Each reader starts from a default-built struct and passes its values into the lookups,
 * so the defaults live in the header alone. No range is checked here: Gate::set clamps the gate's
 * values.
 */
#include "engine/settings.hpp"

namespace engine {

namespace json = platform::json;

GateSettings read_gate_settings(const json::Json& v) {
    json::Record r(v, "GateSettings", {"enabled", "sensitivity", "holdMs"});
    GateSettings g;
    g.enabled = r.optional("enabled", g.enabled, json::as_bool, false);
    g.sensitivity = r.optional("sensitivity", g.sensitivity, json::as_f32, false);
    g.holdMs = r.optional("holdMs", g.holdMs, json::as_u32, false);
    return g;
}

} // namespace engine

namespace aec {

namespace json = platform::json;

Tuning read_tuning(const json::Json& v) {
    json::Record r(v, "Tuning", {"suppression", "talkOver", "amount", "delayMs", "highPass"});
    Tuning t;
    t.suppression = r.optional("suppression", t.suppression, json::as_f32, false);
    t.talkOver = r.optional("talkOver", t.talkOver, json::as_bool, false);
    t.amount = r.optional("amount", t.amount, json::as_f32, false);
    t.delayMs = r.optional("delayMs", t.delayMs, json::as_f32, false);
    t.highPass = r.optional("highPass", t.highPass, json::as_bool, false);
    return t;
}

// Uses the same five keys as read_tuning, so a renamed key must change in both.
json::Json to_json(const Tuning& t) {
    json::Json o = json::Json::object();
    o["suppression"] = json::f32(t.suppression);
    o["talkOver"] = t.talkOver;
    o["amount"] = json::f32(t.amount);
    o["delayMs"] = json::f32(t.delayMs);
    o["highPass"] = t.highPass;
    return o;
}

} // namespace aec
