// The ALSA back end, used when no sound server answers. Devices are the PCMs that ALSA's
// name hints list; a stream runs its own thread that reads or writes one period at a time.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/audio/audio.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::audio {

namespace {

constexpr const char* HOST = "alsa";

std::string alsa_error(int rc) { return snd_strerror(rc); }

// Gives nullopt for I64, U64 and Other, which makes open() refuse them before it touches the
// device. The 24-bit formats map to ALSA's four-byte containers, not the packed three-byte ones,
// which agrees with the 4 bytes that format_bytes() reports.
std::optional<snd_pcm_format_t> to_alsa(SampleFormat f) {
    switch (f) {
    case SampleFormat::I8:
        return SND_PCM_FORMAT_S8;
    case SampleFormat::I16:
        return SND_PCM_FORMAT_S16;
    case SampleFormat::I24:
        return SND_PCM_FORMAT_S24;
    case SampleFormat::I32:
        return SND_PCM_FORMAT_S32;
    case SampleFormat::U8:
        return SND_PCM_FORMAT_U8;
    case SampleFormat::U16:
        return SND_PCM_FORMAT_U16;
    case SampleFormat::U24:
        return SND_PCM_FORMAT_U24;
    case SampleFormat::U32:
        return SND_PCM_FORMAT_U32;
    case SampleFormat::F32:
        return SND_PCM_FORMAT_FLOAT;
    case SampleFormat::F64:
        return SND_PCM_FORMAT_FLOAT64;
    default:
        return std::nullopt;
    }
}

// Owns one PCM handle, so each early error return closes the device. If snd_pcm_open fails, h
// stays null and nothing is closed.
struct Pcm {
    snd_pcm_t* h = nullptr;
    ~Pcm() {
        if (h) snd_pcm_close(h);
    }
};

// Expected order: set the callbacks, then open(), then play(). The callbacks are read by the
// stream thread without a lock, so they must not change once play() has started it.
class AlsaStream final : public Stream {
public:
    // The thread uses pcm_, buf_ and the callbacks, so it has to be joined before the members are
    // destroyed. run() looks at stop_ once per period, so the join can last as long as the
    // transfer in progress. A callback must not destroy its own stream, since the thread would
    // then join itself.
    ~AlsaStream() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    std::expected<void, std::string> open(const std::string& name, const StreamSpec& spec,
                                          Direction dir) {
        auto fmt = to_alsa(spec.format);
        if (!fmt)
            return std::unexpected("sample format " + std::string(format_name(spec.format)) +
                                   " isn't available on ALSA");
        dir_ = dir;
        int rc = snd_pcm_open(
            &pcm_.h, name.c_str(),
            dir == Direction::Input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
        if (rc < 0) return std::unexpected(alsa_error(rc));
        snd_pcm_hw_params_t* hw;
        // Allocated on this function's stack frame: nothing to free, but the pointer must not
        // outlive the call.
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_hw_params_any(pcm_.h, hw);
        // These four must be met exactly or open() fails. The 0 after the rate asks for that very
        // rate, so the caller never gets a stream at a nearby one without knowing.
        if ((rc = snd_pcm_hw_params_set_access(pcm_.h, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
            (rc = snd_pcm_hw_params_set_format(pcm_.h, hw, *fmt)) < 0 ||
            (rc = snd_pcm_hw_params_set_channels(pcm_.h, hw, spec.channels)) < 0 ||
            (rc = snd_pcm_hw_params_set_rate(pcm_.h, hw, spec.rate, 0)) < 0)
            return std::unexpected(alsa_error(rc));
        // Period and buffer are wishes that ALSA may round to what the device can do. With
        // buffer_frames 0 the request is 1024 frames per period and 4096 for the whole buffer.
        snd_pcm_uframes_t period = spec.buffer_frames ? spec.buffer_frames : 1024;
        int sub = 0;
        snd_pcm_hw_params_set_period_size_near(pcm_.h, hw, &period, &sub);
        snd_pcm_uframes_t buffer = period * 4;
        snd_pcm_hw_params_set_buffer_size_near(pcm_.h, hw, &buffer);
        if ((rc = snd_pcm_hw_params(pcm_.h, hw)) < 0) return std::unexpected(alsa_error(rc));
        // Reads back the period really in force, which may differ from the request; buf_ and the
        // loop in run() must be sized by this one. For 1024 frames of stereo F32, a frame is 8
        // bytes and buf_ holds 8192.
        snd_pcm_hw_params_get_period_size(hw, &period, &sub);
        period_ = period;
        channels_ = spec.channels;
        frame_bytes_ = format_bytes(spec.format) * spec.channels;
        buf_.assign(period_ * frame_bytes_, 0);
        return {};
    }

    std::expected<void, std::string> play() override {
        // The thread stays joinable until the destructor joins it, so further calls do nothing and
        // no second thread is started on the same handle.
        if (thread_.joinable()) return {};
        int rc = snd_pcm_prepare(pcm_.h);
        if (rc < 0) return std::unexpected(alsa_error(rc));
        thread_ = runtime::spawn_named(dir_ == Direction::Input ? "alsa-capture" : "alsa-playback",
                                       [this] { run(); });
        return {};
    }

    InputData in;
    OutputData out;
    ErrorFn error;

private:
    // The thread's body: one period per turn, with the blocking read or write setting the pace. It
    // ends when stop_ is set or when an error can't be recovered.
    void run() {
        // The callbacks count samples while ALSA counts frames: 1024 stereo frames are 2048
        // samples.
        const size_t samples = period_ * channels_;
        while (!stop_) {
            snd_pcm_sframes_t n;
            if (dir_ == Direction::Input) {
                n = snd_pcm_readi(pcm_.h, buf_.data(), period_);
                // A read may return fewer frames than asked, so the count passed on comes from n
                // and not from period_.
                if (n > 0) in(buf_.data(), size_t(n) * channels_);
            } else {
                out(buf_.data(), samples);
                n = snd_pcm_writei(pcm_.h, buf_.data(), period_);
            }
            if (n < 0) {
                // Handles an overrun or underrun, a suspend and an interrupted call by making the
                // PCM usable again, and the loop goes on. Other codes come back unchanged and end
                // the thread after one call of error. The last argument 1 keeps ALSA from printing
                // the event.
                int rc = snd_pcm_recover(pcm_.h, int(n), 1);
                if (rc < 0) {
                    if (error) error(alsa_error(rc));
                    return;
                }
            }
        }
        // Discards what is still queued instead of playing it out, so stopping doesn't wait for
        // the buffer to drain.
        snd_pcm_drop(pcm_.h);
    }

    Pcm pcm_;
    Direction dir_ = Direction::Output;
    snd_pcm_uframes_t period_ = 0;
    size_t channels_ = 1, frame_bytes_ = 4;
    std::vector<uint8_t> buf_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class AlsaHost final : public Host {
public:
    std::string_view name() const override { return HOST; }

    std::expected<std::vector<Device>, std::string> devices() override {
        void** hints = nullptr;
        int rc = snd_device_name_hint(-1, "pcm", &hints);
        if (rc < 0) return std::unexpected(alsa_error(rc));
        std::vector<Device> out;
        // The hint array ends with a null pointer. The strings taken from it are separate heap
        // copies that may be null, which free() accepts; the array itself has its own release
        // function.
        for (void** h = hints; *h; ++h) {
            char* name = snd_device_name_get_hint(*h, "NAME");
            char* desc = snd_device_name_get_hint(*h, "DESC");
            char* ioid = snd_device_name_get_hint(*h, "IOID");
            if (name) {
                Device d;
                d.id = DeviceId{HOST, name};
                if (desc) {
                    std::string s = desc;
                    // ALSA descriptions can span several lines; they are joined to make a one-line
                    // display name.
                    for (char& c : s)
                        if (c == '\n') c = ' ';
                    d.description = s;
                }
                std::string io = ioid ? ioid : "";
                // ALSA leaves IOID out for a PCM that works both ways, so a missing value sets
                // both flags.
                d.can_capture = io.empty() || io == "Input";
                d.can_play = io.empty() || io == "Output";
                out.push_back(std::move(d));
            }
            free(name);
            free(desc);
            free(ioid);
        }
        snd_device_name_free_hint(hints);
        return out;
    }

    std::optional<Device> default_input() override { return named("default", true); }
    std::optional<Device> default_output() override { return named("default", false); }

    std::optional<Device> find(const DeviceId& id) override {
        if (id.host != HOST) return std::nullopt;
        auto all = devices();
        if (!all) return std::nullopt;
        for (auto& d : *all)
            if (d.id == id) return d;
        return std::nullopt;
    }

    std::expected<StreamConfig, std::string> default_config(const Device& d,
                                                            Direction dir) override {
        // The device is opened just to query it and is closed on return. Non-blocking mode makes a
        // busy device fail at once instead of holding up the caller.
        Pcm pcm;
        int rc =
            snd_pcm_open(&pcm.h, d.id.key.c_str(),
                         dir == Direction::Input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                         SND_PCM_NONBLOCK);
        if (rc < 0) return std::unexpected(alsa_error(rc));
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        if ((rc = snd_pcm_hw_params_any(pcm.h, hw)) < 0) return std::unexpected(alsa_error(rc));
        StreamConfig c;
        // Order of preference; the first format the device accepts wins. Each entry must be one
        // that to_alsa() maps, because its result is dereferenced unchecked below.
        static constexpr SampleFormat order[] = {
            SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::I24,
            SampleFormat::U8,  SampleFormat::I8,  SampleFormat::U16, SampleFormat::U24,
            SampleFormat::U32, SampleFormat::F64};
        for (SampleFormat f : order)
            if (snd_pcm_hw_params_test_format(pcm.h, hw, *to_alsa(f)) == 0) {
                c.format = f;
                break;
            }
        if (c.format == SampleFormat::Other) c.format_label = "none of the known formats";
        unsigned ch_min = 0, ch_max = 0;
        snd_pcm_hw_params_get_channels_min(hw, &ch_min);
        snd_pcm_hw_params_get_channels_max(hw, &ch_max);
        // Stereo where possible, else the nearest count the device has: a range of 1 to 8 gives 2,
        // mono only gives 1, and 4 to 8 gives 4.
        c.channels = uint16_t(std::clamp(2u, std::max(ch_min, 1u), std::max(ch_max, 1u)));
        unsigned r_min = 0, r_max = 0;
        int dirn = 0;
        snd_pcm_hw_params_get_rate_min(hw, &r_min, &dirn);
        snd_pcm_hw_params_get_rate_max(hw, &r_max, &dirn);
        // Prefers 48000, then 44100, then the highest rate: 8000 to 192000 gives 48000, while 8000
        // to 16000 gives 16000.
        c.rate = (r_min <= 48000 && r_max >= 48000)   ? 48000
                 : (r_min <= 44100 && r_max >= 44100) ? 44100
                                                      : r_max;
        snd_pcm_uframes_t p_min = 0, p_max = 0;
        // The range is in frames per period, the same unit as buffer_frames in StreamSpec. ALSA's
        // type can be wider than 32 bits, hence the cap. If either query fails, buffer_range stays
        // empty.
        if (snd_pcm_hw_params_get_period_size_min(hw, &p_min, &dirn) == 0 &&
            snd_pcm_hw_params_get_period_size_max(hw, &p_max, &dirn) == 0 && p_max >= p_min)
            c.buffer_range = BufferRange{uint32_t(std::min<snd_pcm_uframes_t>(p_min, UINT32_MAX)),
                                         uint32_t(std::min<snd_pcm_uframes_t>(p_max, UINT32_MAX))};
        return c;
    }

    std::expected<std::unique_ptr<Stream>, std::string>
    open_input(const Device& d, const StreamSpec& spec, InputData data, ErrorFn error) override {
        auto s = std::make_unique<AlsaStream>();
        s->in = std::move(data);
        s->error = std::move(error);
        // On failure the stream is destroyed here; no thread has started yet, and Pcm closes the
        // handle if it was opened.
        if (auto r = s->open(d.id.key, spec, Direction::Input); !r)
            return std::unexpected(r.error());
        return std::unique_ptr<Stream>(std::move(s));
    }

    std::expected<std::unique_ptr<Stream>, std::string>
    open_output(const Device& d, const StreamSpec& spec, OutputData data, ErrorFn error) override {
        auto s = std::make_unique<AlsaStream>();
        s->out = std::move(data);
        s->error = std::move(error);
        if (auto r = s->open(d.id.key, spec, Direction::Output); !r)
            return std::unexpected(r.error());
        return std::unique_ptr<Stream>(std::move(s));
    }

private:
    // Finds a listed PCM by key, provided that it supports the wanted direction. A failed listing
    // also gives nullopt, so the caller can't tell it from a missing device.
    std::optional<Device> named(const std::string& key, bool input) {
        auto all = devices();
        if (!all) return std::nullopt;
        for (auto& d : *all)
            if (d.id.key == key && (input ? d.can_capture : d.can_play)) return d;
        return std::nullopt;
    }
};

} // namespace

std::unique_ptr<Host> alsa_host() { return std::make_unique<AlsaHost>(); }

} // namespace platform::audio
