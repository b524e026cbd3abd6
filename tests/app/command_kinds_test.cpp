#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/commands.hpp"
#include "app/lib.hpp"

namespace {

using Kind = app::Run;

const char* kind_name(Kind k) {
    switch (k) {
    case Kind::Now:
        return "at once";
    case Kind::Task:
        return "task";
    case Kind::Pool:
        return "task with pool";
    }
    return "?";
}

// Every command of the front end and the way it runs: at once on the main thread, as a task,
// or as a task whose blocking work goes to the pool. A command answered at once blocks the
// window while it runs; one that runs as a task where it should answer at once can be
// overtaken by a later call.
const std::map<std::string, Kind> kKinds = {
    {"start", Kind::Task},
    {"stop", Kind::Task},
    {"window_ready", Kind::Now},
    {"open_voice_settings", Kind::Now},
    {"list_devices", Kind::Now},
    {"set_gain", Kind::Now},
    {"set_gate", Kind::Now},
    {"set_echo_cancel", Kind::Now},
    {"set_echo_tuning", Kind::Now},
    {"hear_myself", Kind::Now},
    {"mic_check_start", Kind::Now},
    {"mic_check_stop", Kind::Now},
    {"recording_start", Kind::Now},
    {"recording_stop", Kind::Pool},
    {"recordings_list", Kind::Now},
    {"recording_file", Kind::Pool},
    {"recording_reveal", Kind::Now},
    {"recording_delete", Kind::Now},
    {"recordings_folder", Kind::Now},
    {"recordings_choose_folder", Kind::Pool},
    {"recordings_default_folder", Kind::Now},
    {"set_voice", Kind::Task},
    {"set_tweaks", Kind::Now},
    {"list_voices", Kind::Now},
    {"voice_sample", Kind::Pool},
    {"download_voice", Kind::Pool},
    {"cancel_download", Kind::Now},
    {"remove_voice", Kind::Now},
    {"add_community_voice", Kind::Now},
    {"refresh_my_voices", Kind::Pool},
    {"sound_load", Kind::Now},
    {"sound_save", Kind::Now},
    {"sound_toggle", Kind::Now},
    {"sound_stop_all", Kind::Now},
    {"sound_volume", Kind::Now},
    {"sound_file", Kind::Now},
    {"sound_delete", Kind::Now},
    {"sound_hotkeys", Kind::Now},
    {"hotkeys_paused", Kind::Now},
    {"sound_say", Kind::Pool},
    {"sound_catalog", Kind::Pool},
    {"sound_clip", Kind::Pool},
    {"speak_download", Kind::Pool},
    {"speak_box_key", Kind::Now},
    {"speak_box_show", Kind::Now},
    {"speak_box_hide", Kind::Now},
    {"speak_box_say", Kind::Pool},
    {"say_quality", Kind::Pool},
    {"say_readers", Kind::Pool},
    {"virtual_mic_status", Kind::Now},
    {"virtual_mic_check", Kind::Pool},
    {"virtual_mic_listen", Kind::Pool},
    {"open_mic_privacy", Kind::Now},
    {"install_virtual_mic", Kind::Pool},
    {"toggle_hotkey", Kind::Now},
    {"api_reply", Kind::Now},
    {"api_event", Kind::Now},
    {"api_settings", Kind::Now},
    {"api_set", Kind::Now},
    {"api_reset_token", Kind::Now},
    {"install_update", Kind::Task},
    {"check_update", Kind::Task},
    {"report_error", Kind::Now},
    {"replay_on", Kind::Now},
    {"send_replay", Kind::Pool},
    {"get_telemetry", Kind::Now},
    {"set_telemetry", Kind::Now},
    {"track_event", Kind::Now},
    {"send_feedback", Kind::Pool},
    {"onboarding_answered", Kind::Now},
    {"account_state", Kind::Pool},
    {"sign_in", Kind::Pool},
    {"google_sign_in", Kind::Pool},
    {"google_sign_in_cancel", Kind::Now},
    {"sign_out", Kind::Task},
    {"reset_password", Kind::Pool},
    {"community_call", Kind::Pool},
    {"custom_call", Kind::Pool},
    {"custom_upload", Kind::Pool},
    {"custom_take", Kind::Pool},
    {"voice_picture", Kind::Pool},
    {"custom_picture", Kind::Pool},
    {"record_start", Kind::Pool},
    {"record_level", Kind::Now},
    {"record_stop", Kind::Pool},
};

// The commands that run another way, each for a reason ARCHITECTURE.md records: the way they
// run instead.
const std::map<std::string, Kind> kOtherwise = {
    // A task that hands its blocking work to the pool inside its body and waits for it.
    {"virtual_mic_listen", Kind::Task},
    {"install_virtual_mic", Kind::Task},
    // May wait on a slow event-stream subscriber, which must not hold up the window.
    {"api_set", Kind::Task},
    {"api_reset_token", Kind::Task},
    // Their whole body is blocking work (the network, the sound server).
    {"check_update", Kind::Pool},
    {"install_update", Kind::Pool},
    {"track_event", Kind::Pool},
};

TEST(CommandKinds, EveryCommandIsRegisteredAndRunsTheWayTheTableSays) {
    app::register_all_commands();
    auto names = app::command_names();
    EXPECT_EQ(names.size(), kKinds.size());
    for (const auto& [name, kind] : kKinds) {
        SCOPED_TRACE(name);
        auto c = app::lookup_command(name);
        ASSERT_TRUE(c.has_value()) << "not registered";
        auto other = kOtherwise.find(name);
        EXPECT_STREQ(kind_name(c->run),
                     kind_name(other == kOtherwise.end() ? kind : other->second));
    }
    for (const auto& [name, kind] : kOtherwise)
        EXPECT_TRUE(kKinds.count(name)) << name;
    for (const auto& name : names)
        EXPECT_TRUE(kKinds.count(name)) << name << " is registered but not in the table";
}

} // namespace
