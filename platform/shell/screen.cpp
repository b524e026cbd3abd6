/*
 * Finds a shell window by its label among GTK's toplevels and reads or changes its place on the
 * desktop; pointer and monitor geometry come from GDK's default display. Window calls search
 * afresh and keep no pointer between calls, so a label whose window is gone gives false or nullopt
 * instead of a stale handle. Monitor answers pass through one conversion that pairs the geometry
 * with the scale factor. Making a window float also connects handlers to it, which go on acting
 * after the call returns.
 */
#include "platform/shell/screen.hpp"

#include <gtk/gtk.h>

#include <cstring>

namespace platform::shell {

namespace {

// The shell tags each of its windows with its label under this key.
GtkWindow* find(const std::string& label) {
    // The pointer returned is borrowed: GTK owns the window, and the caller uses it within the
    // same main-thread call.
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l && !found; l = l->next) {
        // GTK lists its own toplevels too, and a window without the tag gives null here and is
        // passed over.
        auto* data = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "bc-label"));
        if (data && label == data) found = GTK_WINDOW(l->data);
    }
    // Frees the list cells only; the windows in them belong to GTK.
    g_list_free(all);
    return found;
}

MonitorArea area_of(GdkMonitor* m) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    return MonitorArea{r.x, r.y, r.width, r.height, gdk_monitor_get_scale_factor(m)};
}

} // namespace

std::optional<Point> pointer_position() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    Point p;
    gdk_device_get_position(pointer, nullptr, &p.x, &p.y);
    return p;
}

std::optional<MonitorArea> monitor_at(Point p) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    // The lookup answers the nearest monitor for a point outside them all.
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        MonitorArea a = area_of(m);
        // The far edges are exclusive, so neighbours never both match. With x = 1920 and width =
        // 1920, p.x = 3839 gives 1919 and lies inside, while 3840 gives 1920 and belongs to the
        // next monitor.
        if (p.x >= a.x && p.y >= a.y && p.x - a.x < a.width && p.y - a.y < a.height) return a;
    }
    return std::nullopt;
}

std::optional<MonitorArea> window_monitor(const std::string& label) {
    GtkWindow* w = find(label);
    GdkDisplay* display = gdk_display_get_default();
    if (!w || !display) return std::nullopt;
    // A window that is not realized has no GdkWindow yet, so its monitor is then found from the
    // position GTK holds for it.
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    GdkMonitor* m = nullptr;
    if (g) {
        m = gdk_display_get_monitor_at_window(display, g);
    } else {
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        m = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (!m) return std::nullopt;
    return area_of(m);
}

bool window_exists(const std::string& label) { return find(label) != nullptr; }

std::optional<Point> window_position(const std::string& label) {
    GtkWindow* w = find(label);
    if (!w) return std::nullopt;
    Point p;
    gtk_window_get_position(w, &p.x, &p.y);
    return p;
}

bool move_window(const std::string& label, Point to) {
    GtkWindow* w = find(label);
    if (!w) return false;
    gtk_window_move(w, to.x, to.y);
    return true;
}

bool center_window(const std::string& label) {
    GtkWindow* w = find(label);
    if (!w) return false;
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    return true;
}

namespace {

// The window manager is told the window may only be moved and closed, so it offers no
// minimise; one that minimises it anyway gets it straight back.
void forbid_minimise(GtkWidget* w) {
    if (GdkWindow* g = gtk_widget_get_window(w))
        gdk_window_set_functions(g, GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
}

} // namespace

bool float_window(const std::string& label) {
    GtkWindow* w = find(label);
    if (!w) return false;
    gtk_window_stick(w);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    // The function hints need a GdkWindow, which exists only once the widget is realized: a
    // realized window gets them now, and the handler below serves one realized later.
    if (gtk_widget_get_realized(GTK_WIDGET(w))) forbid_minimise(GTK_WIDGET(w));
    g_signal_connect(w, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) { forbid_minimise(w); }),
                     nullptr);
    g_signal_connect(w, "window-state-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* e, gpointer) -> gboolean {
                         // Both masks are tested so that only the change into the iconified state
                         // is undone, not every state event that arrives while the window is
                         // iconified.
                         if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
                             (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
                             gtk_window_deiconify(GTK_WINDOW(w));
                         // FALSE lets the event go on to the other handlers, among them the one in
                         // windows.cpp that records the iconified state.
                         return FALSE;
                     }),
                     nullptr);
    return true;
}

} // namespace platform::shell
