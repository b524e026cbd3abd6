#include "platform/shell/dialogs.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "platform/shell/shell.hpp"

namespace platform::shell {

namespace {

struct Pick {
    std::promise<std::expected<std::optional<std::string>, std::string>> done;
    GtkFileChooserNative* dialog = nullptr;
};

void on_response(GtkNativeDialog* d, gint response, gpointer data) {
    std::unique_ptr<Pick> pick(static_cast<Pick*>(data));
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
        if (f) {
            if (char* p = g_file_get_path(f)) {
                path = std::string(p);
                g_free(p);
            }
            g_object_unref(f);
        }
    }
    pick->done.set_value(std::move(path));
    g_object_unref(pick->dialog);
}

} // namespace

std::expected<std::optional<std::string>, std::string>
pick_folder(const std::string& title, const std::optional<std::string>& start) {
    auto pick = std::make_unique<Pick>();
    auto result = pick->done.get_future();
    invoke_on_main([p = pick.release(), title, start]() mutable {
        if (!gtk_init_check(nullptr, nullptr)) {
            p->done.set_value(std::unexpected(std::string("cannot open a dialog: no display")));
            delete p;
            return;
        }
        p->dialog = gtk_file_chooser_native_new(
            title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        if (start) {
            GFile* f = g_file_new_for_path(start->c_str());
            gtk_file_chooser_set_current_folder_file(GTK_FILE_CHOOSER(p->dialog), f, nullptr);
            g_object_unref(f);
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(p->dialog), TRUE);
        g_signal_connect(p->dialog, "response", G_CALLBACK(on_response), p);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(p->dialog));
    });
    return result.get();
}

} // namespace platform::shell
