// The commands of voice sessions, hear-myself, the mic check, the recorder and the
// recordings folder.
#include <filesystem>

#include "account/reports.hpp"
#include "app/commands.hpp"
#include "app/events.hpp"
#include "app/session.hpp"
#include "app/usage.hpp"
#include "app/voice_commands.hpp"
#include "engine/commands.hpp"
#include "engine/devices.hpp"
#include "engine/mic_check.hpp"
#include "engine/recordings.hpp"
#include "platform/shell/dialogs.hpp"
#include "voice/engine_converter.hpp"

namespace app {

namespace pj = platform::json;
namespace fs = std::filesystem;

namespace {

Answer text_or_null(const std::optional<std::string>& s) {
    return s ? Answer::json(Json(*s)) : Answer::null();
}

Answer folder_answer(const std::expected<engine::RecordingsFolder, std::string>& f) {
    return f ? Answer::json(f->to_json()) : Answer::error(f.error());
}

void folder_changed(bool custom) {
    Json p = Json::object();
    p["custom"] = custom;
    usage::track("recordings_folder_changed", std::move(p));
}

// Three outcomes: a dialog failure is an error, no choice is null with nothing changed, and an
// accepted folder answers its new description.
Answer choose_folder() {
    std::optional<std::string> start;
    if (auto in_use = engine::recordings_dir()) {
        // The `error_code` form does not throw, so a folder that was removed or cannot be examined
        // just leaves `start` empty and the dialog opens without a suggestion.
        std::error_code ec;
        if (fs::is_directory(*in_use, ec)) start = in_use->string();
    }
    auto picked = platform::shell::pick_folder("Save recordings in", start);
    if (!picked) return Answer::error(picked.error());
    // `picked` has two layers: the outer one failed or not, the inner one empty when no folder was
    // chosen. Both must be checked before the double dereference below.
    if (!*picked) return Answer::null();
    auto info = engine::use_picked_folder(**picked);
    if (!info) return Answer::error(info.error());
    // Sent only after `use_picked_folder` has accepted the folder, so a refused one is not counted
    // as a change.
    folder_changed(true);
    return Answer::json(info->to_json());
}

std::optional<std::string> optional_name(const Request& r) {
    return Args(r).opt("name", pj::as_string);
}

} // namespace

void register_session_commands(platform::ipc::Commands& table) {
    // Voice switches and tweaks reach the running engine through its hand-over slots.
    set_handover([](AppState& st, Change change) {
        // `switch_voice` and `build_tweaks` call this with the state already locked, so it works
        // on `st` and must not lock again: the mutex is not recursive and the thread would block
        // on itself.
        if (!st.engine) return false;
        hand_over(st.engine->shared(), std::move(change));
        return true;
    });
    account::set_device_names_source([] { return engine::device_names(); });
    // Unlike the hand-over above, this takes the state lock itself. It must therefore not be
    // called by code that holds it, and `act` runs under it, so `act` should be short and must not
    // lock the state.
    engine::set_engine_access([](const std::function<void(engine::Shared&)>& act) {
        auto state = app_handle().state;
        // The handle's state is null until `register_managed_state` has run; the call then does
        // nothing, as it does when no engine is present. `act` is skipped without a sign to the
        // caller.
        if (!state) return;
        auto st = state->lock();
        if (st->engine) act(st->engine->shared());
    });

    table.add({"start", Run::Task, [](const Request& r) {
                   // The arguments are decoded in full before `start` is called, so a malformed
                   // record leaves the running session untouched.
                   StartArgs a = Args(r).need("args", read_start_args);
                   auto done = start(app_handle(), a);
                   return done ? Answer::null() : Answer::error(done.error());
               }});
    table.add({"stop", Run::Task, [](const Request&) {
                   auto stopped = stop(app_handle());
                   return stopped ? Answer::null() : Answer::error(stopped.error());
               }});
    table.add({"hear_myself", Run::Now, [](const Request& r) {
                   std::optional<Hear> h = Args(r).opt("hear", engine::read_hear);
                   // The guard lives to the end of the handler because `hear_myself` expects the
                   // locked record. The argument is read first, so decoding does not hold up other
                   // threads.
                   auto st = app_handle().state->lock();
                   auto res = hear_myself(*st, std::move(h));
                   return res ? text_or_null(*res) : Answer::error(res.error());
               }});

    table.add({"mic_check_start", Run::Now, [](const Request& r) {
                   auto id = Args(r).opt("inputId", pj::as_string);
                   engine::miccheck::start(
                       [](const std::string& e, const Json& p) { events::emit(e, p); }, id);
                   return Answer::null();
               }});
    table.add({"mic_check_stop", Run::Now, [](const Request&) {
                   engine::miccheck::stop();
                   return Answer::null();
               }});

    table.add({"recording_start", Run::Now, [](const Request& r) {
                   std::string label = Args(r).need("label", pj::as_string);
                   auto done = recording_start(app_handle(), label);
                   return done ? Answer::null() : Answer::error(done.error());
               }});
    table.add({"recording_stop", Run::Pool, [](const Request&) {
                   auto file = recording_stop(app_handle());
                   // No file becomes null rather than an error, so a failure to finish the
                   // recording cannot be told apart here from there being nothing to stop.
                   return file ? Answer::json(file->to_json()) : Answer::null();
               }});

    table.add({"recordings_list", Run::Now, [](const Request&) {
                   // The folder is looked up anew in each recordings command, so a change of
                   // folder applies from the next command on.
                   auto folder = engine::recordings_dir();
                   if (!folder) return Answer::error(folder.error());
                   // Created as an array up front so that a folder without recordings answers `[]`
                   // and not null.
                   Json list = Json::array();
                   for (const auto& f : engine::recorder::list(*folder))
                       list.push_back(f.to_json());
                   return Answer::json(std::move(list));
               }});
    table.add({"recording_file", Run::Pool, [](const Request& r) {
                   std::string name = Args(r).need("name", pj::as_string);
                   auto folder = engine::recordings_dir();
                   if (!folder) return Answer::error(folder.error());
                   // The caller sends a name, not a path; `file_in` turns it into a path or
                   // refuses it, and a refusal ends the command before anything is read.
                   auto path = engine::recorder::file_in(*folder, name);
                   if (!path) return Answer::error(path.error());
                   auto bytes = engine::recorder::read_file(*path);
                   if (!bytes) return Answer::error(bytes.error());
                   return Answer::bytes(std::move(*bytes));
               }});
    table.add({"recording_reveal", Run::Now, [](const Request& r) {
                   // The name may be left out here, while reading and deleting require one;
                   // `reveal` then receives an empty optional.
                   auto name = optional_name(r);
                   auto folder = engine::recordings_dir();
                   if (!folder) return Answer::error(folder.error());
                   auto done = engine::recorder::reveal(*folder, name);
                   return done ? Answer::null() : Answer::error(done.error());
               }});
    table.add({"recording_delete", Run::Now, [](const Request& r) {
                   std::string name = Args(r).need("name", pj::as_string);
                   auto folder = engine::recordings_dir();
                   if (!folder) return Answer::error(folder.error());
                   auto done = engine::recorder::remove(*folder, name);
                   if (!done) return Answer::error(done.error());
                   // Reached only when the removal succeeded, so a failed delete sends no event.
                   usage::track("recording_deleted", Json::object());
                   return Answer::null();
               }});

    table.add({"recordings_folder", Run::Now,
               [](const Request&) { return folder_answer(engine::recordings_folder_info()); }});
    table.add({"recordings_default_folder", Run::Now, [](const Request&) {
                   // The choice must be forgotten before the folder is described, or the answer
                   // would still show the old one.
                   engine::forget_chosen_folder();
                   folder_changed(false);
                   return folder_answer(engine::recordings_folder_info());
               }});
    table.add(
        {"recordings_choose_folder", Run::Pool, [](const Request&) { return choose_folder(); }});
}

} // namespace app
