#include "app/neighbours.hpp"

namespace app {

namespace pj = platform::json;

// A present member must have its own type: null is not taken for "absent" in these records.
GateSettings read_gate_settings(const Json& v) {
    pj::Record r(v, "GateSettings", {"enabled", "sensitivity", "holdMs"});
    GateSettings g;
    g.enabled = r.optional("enabled", g.enabled, pj::as_bool, false);
    g.sensitivity = r.optional("sensitivity", g.sensitivity, pj::as_f32, false);
    g.hold_ms = r.optional("holdMs", g.hold_ms, pj::as_u32, false);
    return g;
}

Tuning read_tuning(const Json& v) {
    pj::Record r(v, "Tuning", {"suppression", "talkOver", "amount", "delayMs", "highPass"});
    Tuning t;
    t.suppression = r.optional("suppression", t.suppression, pj::as_f32, false);
    t.talk_over = r.optional("talkOver", t.talk_over, pj::as_bool, false);
    t.amount = r.optional("amount", t.amount, pj::as_f32, false);
    t.delay_ms = r.optional("delayMs", t.delay_ms, pj::as_f32, false);
    t.high_pass = r.optional("highPass", t.high_pass, pj::as_bool, false);
    return t;
}

void control_level(float) {}
void control_event(const std::string&, const Json&) {}

} // namespace app
