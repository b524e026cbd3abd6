/*
 * Turns accelerator text such as Control+Shift+KeyA into a keysym and a modifier mask, and grabs
 * that combination on the X root window, so its handler runs whichever window has the focus.
 * Parsing needs no display; registering and unregistering open the connection and start its thread
 * on first use, then hand their work to that thread as jobs and wait. The same thread reads the
 * key events, matches them against the bindings and passes handler calls to the runtime as tasks.
 * Bindings and held keys are touched on that thread alone, so the mutex guards just the job queue.
 */
#include "platform/hotkeys/hotkeys.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/keysym.h>
#include <xcb/xcb.h>
// The keyboard extension's header names a field "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace platform::hotkeys {

namespace {

constexpr uint32_t kShift = XCB_MOD_MASK_SHIFT, kControl = XCB_MOD_MASK_CONTROL,
                   kAlt = XCB_MOD_MASK_1, kSuper = XCB_MOD_MASK_4;
// Masking an event's state with this drops the lock keys and mouse buttons before it is compared
// with a combo: Control with Num Lock on arrives as 0x14, and 0x14 & 0x4D leaves 0x04, plain
// Control.
constexpr uint32_t kModifiers = kShift | kControl | kAlt | kSuper;
// The lock keys' states a grab must not depend on: none, Caps Lock, Num Lock, both.
constexpr uint16_t kLockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                      XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// Names match exactly, case included. Letters, digits and function keys are absent because
// key_of() computes them.
const std::map<std::string_view, uint64_t>& named_keys() {
    static const std::map<std::string_view, uint64_t> keys = {
        {"Space", XK_space},
        {"Enter", XK_Return},
        {"Tab", XK_Tab},
        {"Escape", XK_Escape},
        {"Backspace", XK_BackSpace},
        {"Delete", XK_Delete},
        {"Insert", XK_Insert},
        {"Home", XK_Home},
        {"End", XK_End},
        {"PageUp", XK_Page_Up},
        {"PageDown", XK_Page_Down},
        {"ArrowUp", XK_Up},
        {"ArrowDown", XK_Down},
        {"ArrowLeft", XK_Left},
        {"ArrowRight", XK_Right},
        {"Minus", XK_minus},
        {"Equal", XK_equal},
        {"BracketLeft", XK_bracketleft},
        {"BracketRight", XK_bracketright},
        {"Backslash", XK_backslash},
        {"Semicolon", XK_semicolon},
        {"Quote", XK_apostrophe},
        {"Backquote", XK_grave},
        {"Comma", XK_comma},
        {"Period", XK_period},
        {"Slash", XK_slash},
        {"NumpadAdd", XK_KP_Add},
        {"NumpadSubtract", XK_KP_Subtract},
        {"NumpadMultiply", XK_KP_Multiply},
        {"NumpadDivide", XK_KP_Divide},
        {"NumpadDecimal", XK_KP_Decimal},
        {"NumpadEnter", XK_KP_Enter},
    };
    return keys;
}

// "KeyA", "A" and "a" all give XK_a, the unshifted keysym: Shift belongs in the modifiers, not in
// the key. A lone "F" is taken as a letter here, before the function key branch, which needs at
// least two characters.
std::optional<uint64_t> key_of(std::string_view k) {
    auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (k.size() == 4 && k.starts_with("Key") && letter(k[3])) return XK_a + uint64_t(k[3] - 'A');
    if (k.size() == 1 && letter(k[0])) return XK_a + uint64_t(k[0] - 'A');
    if (k.size() == 1 && k[0] >= 'a' && k[0] <= 'z') return XK_a + uint64_t(k[0] - 'a');
    if (k.size() == 6 && k.starts_with("Digit") && digit(k[5])) return XK_0 + uint64_t(k[5] - '0');
    if (k.size() == 1 && digit(k[0])) return XK_0 + uint64_t(k[0] - '0');
    if (k.size() == 7 && k.starts_with("Numpad") && digit(k[6]))
        return XK_KP_0 + uint64_t(k[6] - '0');
    // "F12" gives n = 1 * 10 + 2 = 12 and so XK_F1 + 11. "F05" fails on its leading zero and "F25"
    // on the range.
    if (k.size() >= 2 && k.size() <= 3 && k[0] == 'F') {
        unsigned n = 0;
        for (char c : k.substr(1)) {
            if (!digit(c)) return std::nullopt;
            n = n * 10 + unsigned(c - '0');
        }
        if (n >= 1 && n <= 24 && k[1] != '0') return XK_F1 + (n - 1);
        return std::nullopt;
    }
    auto it = named_keys().find(k);
    if (it != named_keys().end()) return it->second;
    return std::nullopt;
}

// The keycode is stored beside the combo because key events carry keycodes, not keysyms, and
// because the ungrab must name the code that was grabbed even if the keyboard mapping has changed
// since.
struct Binding {
    Combo combo;
    xcb_keycode_t keycode;
    Handler handler;
};

// The X connection, its thread and the registered grabs. Requests from other threads are run
// on the X thread, which owns the connection.
class X {
public:
    // Built on the first call and kept, so a failed connection is remembered with its reason and
    // not tried again.
    static X& get() {
        static X x;
        return x;
    }

    // Runs fn on the X thread and waits for it.
    template <class R> R on_thread(std::function<R()> fn) {
        // The job refers to this promise and to fn by reference, which holds because the caller
        // stays blocked in get() until the job has run. Calling this from the X thread itself
        // would wait forever, as that thread would be the one to run the job.
        std::promise<R> done;
        auto result = done.get_future();
        {
            std::lock_guard lk(mu_);
            jobs_.push_back([&] { done.set_value(fn()); });
        }
        // Written after the job is queued, so the woken loop finds it. Several writes may add up
        // to one wake-up; the loop takes the whole queue each time.
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        return result.get();
    }

    bool ready() const { return conn_ != nullptr; }
    const std::string& failure() const { return failure_; }

    // Runs on the X thread. A duplicate has to be caught here, since the server lets one client
    // grab the same combination twice without an error.
    std::expected<void, std::string> grab(const Combo& c, Handler h) {
        for (const auto& b : bindings_)
            if (b.combo == c)
                return std::unexpected(std::string("that key is already in use here"));
        auto code = keycode_of(c.keysym);
        if (!code) return std::unexpected(std::string("this keyboard has no such key"));
        // The four requests go out before the first answer is awaited, which saves a round trip
        // for each. For Control the masks are 0x04, 0x06, 0x14 and 0x16.
        std::vector<xcb_void_cookie_t> cookies;
        for (uint16_t lock : kLockVariants)
            cookies.push_back(xcb_grab_key_checked(conn_, 1, root_, uint16_t(c.modifiers | lock),
                                                   *code, XCB_GRAB_MODE_ASYNC,
                                                   XCB_GRAB_MODE_ASYNC));
        bool refused = false;
        // Goes on after a refusal so that every request's error is collected and freed.
        for (auto cookie : cookies)
            if (xcb_generic_error_t* e = xcb_request_check(conn_, cookie)) {
                refused = true;
                std::free(e);
            }
        if (refused) {
            // Some of the four variants may have been granted; they are given back so that a
            // refused combo leaves no partial grab.
            ungrab(c.modifiers, *code);
            return std::unexpected(std::string("another program already uses that key"));
        }
        bindings_.push_back({c, *code, std::move(h)});
        return {};
    }

    void ungrab_all() {
        for (const auto& b : bindings_)
            ungrab(b.combo.modifiers, b.keycode);
        bindings_.clear();
        down_.clear(); // a key held now has no release coming to us
        // Ungrab requests wait in xcb's output buffer, and the loop may next sleep in poll() for a
        // long time.
        xcb_flush(conn_);
    }

private:
    X() {
        int screen = 0;
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            failure_ = "global hotkeys need an X11 desktop (there is no DISPLAY)";
            return;
        }
        xcb_connection_t* c = xcb_connect(nullptr, &screen);
        // xcb_connect() returns an object even when it fails, so the error has to be asked for and
        // the object still released.
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            failure_ = std::string("cannot reach the X display ") + display;
            return;
        }
        const xcb_setup_t* setup = xcb_get_setup(c);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        // Steps to the screen that the display name selects: ":0.1" gives screen = 1 and so one
        // step.
        for (int i = 0; i < screen && it.rem; ++i)
            xcb_screen_next(&it);
        root_ = it.data->root;
        min_code_ = setup->min_keycode;
        max_code_ = setup->max_keycode;
        // Set only once the root window and keycode range are known, since ready() takes a
        // non-null connection as success.
        conn_ = c;
        detectable_repeat();
        // Must exist before the thread starts polling it. It is non-blocking so that a read can't
        // stall the loop.
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = runtime::spawn_named("hotkeys", [this] { loop(); });
        thread_.detach(); // lives with the process
    }

    // A held key repeats. By default the server sends every repeat as a release and a new
    // press; asked this way it sends presses only, with the one release when the key comes
    // up, so that deliver() can tell a repeat from a new press. Without the keyboard
    // extension repeats still come as pairs, which the loop recognises (repeat_pair).
    void detectable_repeat() {
        auto use = xcb_xkb_use_extension_reply(
            conn_, xcb_xkb_use_extension(conn_, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
            nullptr);
        bool ok = use && use->supported;
        std::free(use);
        if (!ok) return;
        const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
        // The flag is passed twice, as the mask of what to change and as its new value. Waiting
        // for the reply, though it is thrown away, means the server has handled the request before
        // any key is grabbed.
        std::free(xcb_xkb_per_client_flags_reply(
            conn_, xcb_xkb_per_client_flags(conn_, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0),
            nullptr));
    }

    std::optional<xcb_keycode_t> keycode_of(uint64_t keysym) {
        // Asks for the mapping on each call, so a new grab follows the current layout. The reply
        // is one flat table with a fixed number of keysyms per keycode: with min_code_ 8 and 7 per
        // code, code 10 starts at index (10 - 8) * 7 = 14. The lowest keycode that has the keysym
        // in any column wins.
        auto cookie =
            xcb_get_keyboard_mapping(conn_, min_code_, uint8_t(max_code_ - min_code_ + 1));
        xcb_get_keyboard_mapping_reply_t* r =
            xcb_get_keyboard_mapping_reply(conn_, cookie, nullptr);
        if (!r) return std::nullopt;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
        int per = r->keysyms_per_keycode;
        std::optional<xcb_keycode_t> found;
        for (int code = min_code_; code <= max_code_ && !found; ++code)
            for (int k = 0; k < per && !found; ++k)
                if (syms[(code - min_code_) * per + k] == keysym) found = xcb_keycode_t(code);
        std::free(r);
        return found;
    }

    // Has to cover the same lock variants as grab(), or some of the grabs would stay behind.
    void ungrab(uint32_t modifiers, xcb_keycode_t code) {
        for (uint16_t lock : kLockVariants)
            xcb_ungrab_key(conn_, code, root_, uint16_t(modifiers | lock));
    }

    void deliver(xcb_keycode_t code, uint16_t state, bool pressed) {
        // A press acts once however long the key is held: presses of a key that is down are
        // its repeats. The release counts whatever modifiers are still held then.
        if (pressed && !down_.insert(code).second) return;
        if (!pressed) down_.erase(code);
        for (const auto& b : bindings_)
            if (b.keycode == code && (state & kModifiers) == b.combo.modifiers) {
                // The task holds its own copy of the handler, so it can still run after
                // ungrab_all() has cleared the bindings.
                runtime::spawn_task([h = b.handler, pressed] { h(pressed); });
                return;
            }
    }

    // A release and a press of the same key at the same instant: a repeat as a server without
    // detectable repeats sends it.
    static bool repeat_pair(const xcb_generic_event_t* e, const xcb_generic_event_t* next) {
        // The top bit of response_type only marks events sent by another client, so it is masked
        // off before comparing.
        if (!next || (e->response_type & 0x7F) != XCB_KEY_RELEASE ||
            (next->response_type & 0x7F) != XCB_KEY_PRESS)
            return false;
        auto* up = reinterpret_cast<const xcb_key_release_event_t*>(e);
        auto* again = reinterpret_cast<const xcb_key_press_event_t*>(next);
        return up->detail == again->detail && up->time == again->time;
    }

    void loop() {
        int xfd = xcb_get_file_descriptor(conn_);
        for (;;) {
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_, POLLIN, 0}};
            // A signal can interrupt poll(); the wait is then simply started again.
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) {
                // Reading resets the eventfd's counter; without it poll() would keep returning at
                // once.
                uint64_t n;
                (void)!::read(wake_, &n, sizeof n);
                std::deque<std::function<void()>> jobs;
                {
                    std::lock_guard lk(mu_);
                    // Takes the whole queue in one go, so jobs run without the mutex and other
                    // threads can queue more meanwhile.
                    jobs.swap(jobs_);
                }
                for (auto& j : jobs)
                    j();
            }
            // Done after each wake-up, even if only the eventfd fired: a job that waited for a
            // reply may have pulled events off the socket into xcb's queue, where poll() can't see
            // them.
            xcb_generic_event_t* e = xcb_poll_for_event(conn_);
            while (e) {
                // Looks only at events already read, so checking for a repeat never touches the
                // socket.
                xcb_generic_event_t* next = xcb_poll_for_queued_event(conn_);
                if (repeat_pair(e, next)) {
                    // Both halves are dropped, so the key stays in down_ and its handler hears
                    // nothing of the repeat.
                    std::free(e);
                    std::free(next);
                    e = xcb_poll_for_event(conn_);
                    continue;
                }
                uint8_t type = e->response_type & 0x7F;
                if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                    // Press and release events share one layout, so this cast serves both.
                    auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
                    deliver(k->detail, k->state, type == XCB_KEY_PRESS);
                }
                std::free(e);
                // The event looked at ahead has already left xcb's queue and would be lost if it
                // weren't handled next.
                e = next ? next : xcb_poll_for_event(conn_);
            }
            if (xcb_connection_has_error(conn_)) return; // the display went away
        }
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    int min_code_ = 8, max_code_ = 255;
    // The eventfd that on_thread() writes to and loop() polls beside the X socket.
    int wake_ = -1;
    std::thread thread_;
    std::mutex mu_;
    std::deque<std::function<void()>> jobs_;
    std::vector<Binding> bindings_; // the X thread's only
    std::set<xcb_keycode_t> down_;  // keys pressed and not yet released; the X thread's only
    std::string failure_;
};

} // namespace

// "Control+Shift+KeyA" splits into three parts: the first two set 0x04 and 0x01, the last gives
// XK_a. Modifiers may come in any order, but the key must be last.
std::expected<Combo, std::string> parse(std::string_view accelerator) {
    Combo c;
    std::vector<std::string_view> parts;
    size_t start = 0;
    // Runs one step past the end so that the last part is pushed too. Empty text thus yields one
    // empty part, which is refused just like the empty key in "Control+".
    for (size_t i = 0; i <= accelerator.size(); ++i)
        if (i == accelerator.size() || accelerator[i] == '+') {
            parts.push_back(accelerator.substr(start, i - start));
            start = i + 1;
        }
    const std::string bad = "not a key combination: " + std::string(accelerator);
    if (parts.empty() || parts.back().empty()) return std::unexpected(bad);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string_view m = parts[i];
        if (m == "Control")
            c.modifiers |= kControl;
        else if (m == "Alt")
            c.modifiers |= kAlt;
        else if (m == "Shift")
            c.modifiers |= kShift;
        else if (m == "Super")
            c.modifiers |= kSuper;
        else
            return std::unexpected(bad);
    }
    auto key = key_of(parts.back());
    if (!key) return std::unexpected(bad);
    c.keysym = *key;
    return c;
}

std::expected<void, std::string> register_combo(const Combo& combo, Handler handler) {
    X& x = X::get();
    if (!x.ready()) return std::unexpected(x.failure());
    return x.on_thread<std::expected<void, std::string>>(
        [&] { return x.grab(combo, std::move(handler)); });
}

void unregister_all() {
    X& x = X::get();
    if (!x.ready()) return;
    // Returns a value only because on_thread() passes the job's result to a promise, which a void
    // function couldn't supply.
    x.on_thread<bool>([&] {
        x.ungrab_all();
        return true;
    });
}

} // namespace platform::hotkeys
