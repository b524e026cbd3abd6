/*
 * Keeps the wanted key combinations in memory and turns them into desktop grabs, telling the
 * caller what it couldn't get. A setter replaces one store under that store's lock; register_all
 * then drops the existing grabs and builds the whole set again from copies of the stores. A press
 * comes back through on_press, which emits an event for a sound or for start/stop and calls the
 * opener for the speak box. A rebuild also reads the pause flag, so keys can change and be judged
 * while no grab is kept.
 */
#include "desktop/hotkeys.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <variant>

#include "platform/hotkeys/hotkeys.hpp"
#include "platform/json/json.hpp"

namespace desktop::hotkeys {

namespace pj = platform::json;

namespace {

struct Sound {
    std::string id;
};
struct Toggle {};
struct Speak {};
using KeyAction = std::variant<Sound, Toggle, Speak>;

// Each mutex guards one store below. No code here holds two of them at once, so they need no
// locking order.
std::mutex toggle_mu, speak_mu, sounds_mu, opener_mu;
std::optional<std::string> TOGGLE_KEY;
std::optional<std::string> SPEAK_KEY;
std::vector<std::pair<std::string, std::string>> SOUND_KEYS;
std::function<void()> OPENER;
// While the page captures a new key, no grab holds: the capture must see every combination, and
// none of the program's keys may act behind the dialog.
std::atomic<bool> PAUSED{false};

// The copy is made before the lock goes, so callers can register grabs or run the opener with no
// mutex held.
template <class T> T copy_of(std::mutex& mu, const T& v) {
    std::lock_guard lk(mu);
    return v;
}

// "F" then 1 to 24, read as an unsigned 8-bit decimal (leading zeros and one "+" allowed).
bool function_key(std::string_view key) {
    if (key.size() < 2 || key[0] != 'F') return false;
    std::string_view n = key.substr(1);
    if (n.front() == '+') n.remove_prefix(1);
    if (n.empty()) return false;
    unsigned v = 0;
    for (char c : n) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
        // Stopping here keeps v small however long the text is: F256 fails at its last digit,
        // while F024 gives 24 and passes.
        if (v > 255) return false;
    }
    return v >= 1 && v <= 24;
}

void on_press(const KeyAction& action) {
    if (auto* s = std::get_if<Sound>(&action)) {
        platform::ipc::emit("sound_hotkey", pj::Json(s->id));
    } else if (std::holds_alternative<Toggle>(action)) {
        platform::ipc::emit("toggle_hotkey", pj::Json(nullptr));
    } else {
        // The copy is called outside the lock, so an opener that sets a new opener doesn't
        // deadlock.
        auto open = copy_of(opener_mu, OPENER);
        if (open) open();
    }
}

} // namespace

bool acceptable(std::string_view accelerator) {
    size_t last = accelerator.rfind('+');
    std::string_view key =
        last == std::string_view::npos ? accelerator : accelerator.substr(last + 1);
    if (last != std::string_view::npos) {
        std::string_view mods = accelerator.substr(0, last);
        size_t start = 0;
        // Runs one step past the end so that the last modifier is compared too: in Foo+Shift+A,
        // Shift is only cut out when i reaches 9, the size of Foo+Shift.
        for (size_t i = 0; i <= mods.size(); ++i)
            if (i == mods.size() || mods[i] == '+') {
                std::string_view m = mods.substr(start, i - start);
                if (m == "Alt" || m == "Shift" || m == "Super" || m == "Control") return true;
                start = i + 1;
            }
    }
    // Reached when no listed modifier was found, so the key must qualify alone: Ctrl+A is refused,
    // Ctrl+F5 is let through.
    if (function_key(key)) return true;
    return key.size() > 5 && key.starts_with("Numpad");
}

namespace {

// Whether each single key holds its combination after a rebuild.
struct Held {
    bool toggle = true;
    bool speak = true;
};

std::vector<std::string> register_all(Held& held) {
    platform::hotkeys::unregister_all();
    std::vector<std::string> refused;
    auto toggle = copy_of(toggle_mu, TOGGLE_KEY);
    auto speak = copy_of(speak_mu, SPEAK_KEY);
    auto sounds = copy_of(sounds_mu, SOUND_KEYS);

    std::vector<std::pair<std::string, KeyAction>> bindings;
    for (auto& [key, id] : sounds)
        bindings.emplace_back(key, Sound{id});
    // Of equal texts the later binding wins: start/stop over the speak box, either over a sound.
    // The one that lost is refused, so its owner says the key is taken.
    auto claim = [&](const std::string& key, KeyAction action) {
        // With F5 in all three stores, the speak claim removes the sound and the toggle claim then
        // removes speak, so refused holds F5 twice and only the toggle is left to register. Texts
        // are compared as written; two sounds with the same text both stay.
        std::erase_if(bindings, [&](const auto& b) {
            if (b.first != key) return false;
            refused.push_back(key);
            if (std::holds_alternative<Speak>(b.second)) held.speak = false;
            return true;
        });
        bindings.emplace_back(key, std::move(action));
    };
    if (speak) claim(*speak, Speak{});
    if (toggle) claim(*toggle, Toggle{});

    for (auto& [key, action] : bindings) {
        bool ok = false;
        if (acceptable(key)) {
            auto combo = platform::hotkeys::parse(key);
            // The callback keeps its own copy of the action, because bindings is gone once this
            // function returns. Releases are ignored.
            ok = combo && platform::hotkeys::register_combo(*combo, [action](bool pressed) {
                              if (pressed) on_press(action);
                          }).has_value();
        }
        if (ok) continue;
        refused.push_back(key);
        if (std::holds_alternative<Toggle>(action)) held.toggle = false;
        if (std::holds_alternative<Speak>(action)) held.speak = false;
    }
    // Tried, so the answers are true ones, and let go until the capture ends.
    if (PAUSED) platform::hotkeys::unregister_all();
    return refused;
}

} // namespace

std::vector<std::string> register_hotkeys() {
    Held held;
    return register_all(held);
}

bool set_toggle_key(std::optional<std::string> key) {
    {
        std::lock_guard lk(toggle_mu);
        TOGGLE_KEY = key;
    }
    // toggle_mu must be free by now: register_all locks it again through copy_of, and a std::mutex
    // can't be taken twice by one thread.
    Held held;
    register_all(held);
    // Held starts out true, so clearing the key also answers true.
    return held.toggle;
}

bool set_speak_key(std::optional<std::string> key) {
    {
        std::lock_guard lk(speak_mu);
        SPEAK_KEY = key;
    }
    Held held;
    register_all(held);
    return held.speak;
}

std::vector<std::string> set_sound_keys(std::vector<std::pair<std::string, std::string>> keys) {
    {
        std::lock_guard lk(sounds_mu);
        SOUND_KEYS = std::move(keys);
    }
    return register_hotkeys();
}

void pause(bool paused) {
    // The flag changes before the grabs do. On unpausing this order is needed: register_all would
    // otherwise still see the pause and let go of everything it had just grabbed.
    PAUSED = paused;
    if (paused)
        platform::hotkeys::unregister_all();
    else
        register_hotkeys();
}

void set_speak_box_opener(std::function<void()> open) {
    std::lock_guard lk(opener_mu);
    OPENER = std::move(open);
}

void register_commands(platform::ipc::Commands& table) {
    using platform::ipc::Answer;
    using platform::ipc::Args;
    using platform::ipc::Request;
    using platform::ipc::Run;
    table.add({"toggle_hotkey", Run::Now, [](const Request& req) {
                   return Answer::json(set_toggle_key(Args(req).opt("key", pj::as_string)));
               }});
    table.add({"speak_box_key", Run::Now, [](const Request& req) {
                   return Answer::json(set_speak_key(Args(req).opt("key", pj::as_string)));
               }});
    table.add({"hotkeys_paused", Run::Now, [](const Request& req) {
                   pause(Args(req).need("paused", pj::as_bool));
                   return Answer::null();
               }});
    table.add({"sound_hotkeys", Run::Now, [](const Request& req) {
                   auto pairs = Args(req).need("keys", pj::as_string_pairs);
                   auto refused = set_sound_keys(std::move(pairs));
                   pj::Json out = pj::Json::array();
                   for (auto& r : refused)
                       out.push_back(r);
                   return Answer::json(std::move(out));
               }});
}

} // namespace desktop::hotkeys
