#include "account/events.hpp"
#include "platform/text/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "account/ports.hpp"
#include "platform/audio/audio.hpp"
#include "platform/report/report.hpp"

extern char** environ;

namespace account {

namespace {

constexpr std::string_view ALLOWED[] = {
    "onboarding_step",
    "onboarding_mic",
    "voice_liked",
    "virtual_mic_lost",
    "toggle_key_changed",
    "mixer_opened",
    "mixer_adjusted",
    "mixer_starter_used",
    "mixer_voice_saved",
    "mixer_voice_used",
    "virtual_mic_ready",
    "virtual_mic_not_found",
    "virtual_mic_setup_dismissed",
    "virtual_mic_guide_opened",
    "virtual_mic_guide_app",
    "virtual_mic_guide_closed",
    "voice_selected",
    "voice_sample_played",
    "voice_group_opened",
    "voice_genre_opened",
    "sound_played",
    "sound_added",
    "speak_said",
    "speak_downloaded",
    "speak_opened",
    "speak_voice_picked",
    "speak_replayed",
    "speak_failed",
    "speak_added",
    "speakbox_said",
    "speakbox_failed",
    "speakbox_key_changed",
    "speak_reader_picked",
    "sound_pinned",
    "recording_played",
    "recording_folder_opened",
    "stage_pitch_changed",
    "quiet_hint_shown",
    "quiet_hint_fixed",
    "quiet_hint_dismissed",
    "echo_hint_shown",
    "echo_cancel_changed",
    "community_opened",
    "community_voice_tried",
    "community_voice_liked",
    "community_voice_reported",
};
static_assert(std::size(ALLOWED) == 46);

using platform::text::lower;

struct PactlRun {
    bool started = false;
    bool ok = false;
    std::string out;
};

// `pactl info` with both outputs captured; standard error is read only to drain it.
PactlRun run_pactl(const std::string& prog) {
    PactlRun r;
    int pipe_out[2];
    if (::pipe2(pipe_out, O_CLOEXEC) != 0) return r;
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipe_out[1], 1);
    if (devnull >= 0) posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    std::string arg = "info";
    std::string p = prog;
    char* argv[] = {p.data(), arg.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, p.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipe_out[1]);
    if (devnull >= 0) ::close(devnull);
    if (rc != 0) {
        ::close(pipe_out[0]);
        return r;
    }
    r.started = true;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(pipe_out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    ::close(pipe_out[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return r;
}

bool any_contains(const std::vector<engine::DeviceInfo>& list, std::string_view needle) {
    for (const auto& d : list)
        if (lower(d.name).find(needle) != std::string::npos) return true;
    return false;
}

} // namespace

bool allowed_event(std::string_view name) {
    for (auto n : ALLOWED)
        if (n == name) return true;
    return false;
}

Json sound_facts(const SoundProbe& probe) {
    Json f = Json::object();
    auto devices = probe.devices ? probe.devices() : engine::list_devices();
    if (devices) {
        f["inputs"] = devices->inputs.size();
        f["outputs"] = devices->outputs.size();
        f["cable_output_seen"] = any_contains(devices->outputs, "brindlecast output");
        f["cable_input_seen"] = any_contains(devices->inputs, "brindlecast output");
        bool other = false;
        for (const auto& d : devices->outputs) {
            std::string n = lower(d.name);
            for (auto t : {"blackhole", "cable input", "voicemeeter input", "loopback",
                           "soundflower", "virtual"})
                if (n.find(t) != std::string::npos) other = true;
            if (other) break;
        }
        f["other_cable_seen"] = other;
    } else {
        f["devices_error"] = true;
    }
    PactlRun p = run_pactl(probe.pactl);
    f["pactl_found"] = p.started;
    if (p.started) {
        f["pactl_ok"] = p.ok;
        f["pipewire"] = lower(p.out).find("pipewire") != std::string::npos;
    }
    f["flatpak"] = std::getenv("FLATPAK_ID") != nullptr;
    Ports ports = account::ports();
    auto sink = ports.mic_exists("sinks", "brindlecast_output");
    f["sink_exists"] = sink && *sink;
    auto source = ports.mic_exists("sources", "brindlecast_mic");
    f["source_exists"] = source && *source;
    std::string host;
    if (probe.host) {
        host = probe.host();
    } else if (auto h = platform::audio::default_host()) {
        host = h->name();
    }
    f["audio_host"] = host == "pulseaudio" ? "PulseAudio" : "ALSA";
    return f;
}

void track_event(std::string name, Json props, const SoundProbe& probe) {
    if (!allowed_event(name)) return;
    if (props.is_object())
        if (auto it = props.find("voice"); it != props.end() && it->is_string()) {
            std::string id = it->get<std::string>();
            props = ports().with_voice(id, std::move(props));
        }
    if (name == "virtual_mic_not_found") {
        Json facts = sound_facts(probe);
        if (props.is_object())
            for (auto& [k, v] : facts.items())
                props[k] = v;
    }
    platform::report::track(name, std::move(props));
}

} // namespace account
