/*
 * Shows GTK's native file dialogs on behalf of another thread and blocks that thread until the
 * user answers. pick_folder and save_file each pass run_chooser a function that builds their
 * dialog; run_chooser queues it for the main thread and waits on a future, which on_response
 * fulfils through the matching promise. A Pick carries promise and dialog along this path as a raw
 * pointer with one owner at a time.
 */
#include "platform/shell/dialogs.hpp"

#include <gtk/gtk.h>

#include <functional>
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
    // Takes ownership back from the raw signal argument, so the Pick is deleted on return, after
    // its promise has been set.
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
    // A cancel, or a choice without a local path, leaves path empty. That is still a successful
    // result, distinct from the error text sent when there is no display.
    pick->done.set_value(std::move(path));
    g_object_unref(pick->dialog);
}

} // namespace

namespace {

// Runs a native chooser built by `build` on the main thread and waits for its answer.
std::expected<std::optional<std::string>, std::string>
run_chooser(std::function<GtkFileChooserNative*()> build) {
    auto pick = std::make_unique<Pick>();
    // Taken before the Pick is handed over: once it is queued, the main thread may answer and
    // delete it at any moment.
    auto result = pick->done.get_future();
    // Released to a raw pointer because std::function needs a copyable callable, which a captured
    // unique_ptr would prevent. From here the queued work owns the Pick.
    invoke_on_main([p = pick.release(), build = std::move(build)]() mutable {
        if (!gtk_init_check(nullptr, nullptr)) {
            p->done.set_value(std::unexpected(std::string("cannot open a dialog: no display")));
            delete p;
            return;
        }
        p->dialog = build();
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(p->dialog), TRUE);
        g_signal_connect(p->dialog, "response", G_CALLBACK(on_response), p);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(p->dialog));
    });
    // Blocks until the promise is set. On the main thread this would stop the very loop that has
    // to run the queued work.
    return result.get();
}

void start_in(GtkFileChooserNative* d, const std::optional<std::string>& start) {
    if (!start) return;
    GFile* f = g_file_new_for_path(start->c_str());
    gtk_file_chooser_set_current_folder_file(GTK_FILE_CHOOSER(d), f, nullptr);
    g_object_unref(f);
}

} // namespace

std::expected<std::optional<std::string>, std::string>
pick_folder(const std::string& title, const std::optional<std::string>& start) {
    // Captures copies, since the function runs later and on another thread.
    return run_chooser([title, start] {
        auto* d = gtk_file_chooser_native_new(
            title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        start_in(d, start);
        return d;
    });
}

std::expected<std::optional<std::string>, std::string>
save_file(const std::string& title, const std::string& suggested_name,
          const std::string& filter_name, const std::string& extension,
          const std::optional<std::string>& start) {
    return run_chooser([=] {
        auto* d = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                                              nullptr, nullptr);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), suggested_name.c_str());
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, filter_name.c_str());
        gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), filter);
        start_in(d, start);
        return d;
    });
}

std::optional<std::string> download_dir() {
    const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // An unset folder and an empty path both count as no download folder.
    if (!d || !*d) return std::nullopt;
    return std::string(d);
}

} // namespace platform::shell
