// Another program's window on the current display, mapped and focused, so that key presses
// are not meant for any window of ours.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>

struct OtherWindow {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    OtherWindow() {
        xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, 0, nullptr);
        xcb_map_window(c, w);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
        sync();
    }
    // A round trip: everything sent before it has been carried out.
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
    ~OtherWindow() { xcb_disconnect(c); }
    OtherWindow(const OtherWindow&) = delete;
    OtherWindow& operator=(const OtherWindow&) = delete;
};
