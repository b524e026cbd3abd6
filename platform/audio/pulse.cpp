// The PulseAudio back end. A host has one connection with one threaded main loop, and on
// PulseAudio the streams it opens share it: the engine's microphone and speaker streams are
// served by one client thread, which wakes once when both have work instead of twice. Closing a
// stream only takes the loop's lock, so it never waits for the other stream to end.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio.hpp"

namespace platform::audio {

namespace {

constexpr const char* HOST = "pulseaudio";

// A connection with its threaded main loop. Callers hold the loop lock around every call
// into the context and its streams.
class Conn {
public:
    ~Conn() { close(); }

    std::expected<void, std::string> open(const char* name) {
        ml_ = pa_threaded_mainloop_new();
        if (!ml_) return std::unexpected(std::string("can't create the PulseAudio main loop"));
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), name);
        if (!ctx_) return std::unexpected(std::string("can't create the PulseAudio context"));
        pa_context_set_state_callback(ctx_, &Conn::on_state, this);
        if (pa_threaded_mainloop_start(ml_) < 0)
            return std::unexpected(std::string("can't start the PulseAudio main loop"));
        Lock lk(*this);
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return std::unexpected(error_text());
        for (;;) {
            auto st = pa_context_get_state(ctx_);
            if (st == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(st)) return std::unexpected(error_text());
            wait();
        }
        return {};
    }

    void close() {
        if (ml_) {
            {
                Lock lk(*this);
                if (ctx_) {
                    pa_context_set_state_callback(ctx_, nullptr, nullptr);
                    pa_context_disconnect(ctx_);
                    pa_context_unref(ctx_);
                    ctx_ = nullptr;
                }
            }
            pa_threaded_mainloop_stop(ml_);
            pa_threaded_mainloop_free(ml_);
            ml_ = nullptr;
        } else if (ctx_) {
            pa_context_unref(ctx_);
            ctx_ = nullptr;
        }
    }

    struct Lock {
        explicit Lock(Conn& c) : c_(c) { pa_threaded_mainloop_lock(c_.ml_); }
        ~Lock() { pa_threaded_mainloop_unlock(c_.ml_); }
        Conn& c_;
    };

    void wait() { pa_threaded_mainloop_wait(ml_); }
    void signal() { pa_threaded_mainloop_signal(ml_, 0); }
    // Waits for an operation to finish (lock held); false when it could not start.
    bool run(pa_operation* op) {
        if (!op) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            wait();
        pa_operation_unref(op);
        return true;
    }
    std::string error_text() const { return pa_strerror(pa_context_errno(ctx_)); }
    pa_context* ctx() const { return ctx_; }

    // Told on the loop thread when the connection fails after it was ready. Added and removed
    // with the loop lock held.
    struct Listener {
        virtual void lost(const std::string& text) = 0;
    };
    void listen(Listener* l) { listeners_.push_back(l); }
    void forget(Listener* l) { std::erase(listeners_, l); }

private:
    static void on_state(pa_context* c, void* self) {
        auto* me = static_cast<Conn*>(self);
        auto st = pa_context_get_state(c);
        if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) {
            const std::string text = pa_strerror(pa_context_errno(c));
            for (Listener* l : std::vector<Listener*>(me->listeners_))
                l->lost(text);
        }
        me->signal();
    }

    std::vector<Listener*> listeners_;

    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
};

// The layer's format for a server format; the stream is then opened in the native-endian
// form of it and the server converts.
SampleFormat from_pa(pa_sample_format_t f) {
    switch (f) {
    case PA_SAMPLE_U8:
        return SampleFormat::U8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
        return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
        return SampleFormat::F32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
        return SampleFormat::I32;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
        return SampleFormat::I24;
    default:
        return SampleFormat::Other;
    }
}

std::optional<pa_sample_format_t> to_pa(SampleFormat f) {
    switch (f) {
    case SampleFormat::U8:
        return PA_SAMPLE_U8;
    case SampleFormat::I16:
        return PA_SAMPLE_S16NE;
    case SampleFormat::I24:
        return PA_SAMPLE_S24_32NE;
    case SampleFormat::I32:
        return PA_SAMPLE_S32NE;
    case SampleFormat::F32:
        return PA_SAMPLE_FLOAT32NE;
    default:
        return std::nullopt;
    }
}

// The buffer sizes we let a caller ask for; the server itself takes any.
constexpr BufferRange PULSE_RANGE{16, 16384};

struct Info {
    Device device;
    pa_sample_spec spec{};
};

class PulseStream final : public Stream, private Conn::Listener {
public:
    explicit PulseStream(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
    ~PulseStream() override {
        Conn::Lock lk(*conn_);
        closing_ = true;
        if (listening_) conn_->forget(this);
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        // The last of the host and its streams to go closes the connection.
    }

    std::expected<void, std::string> open(const std::string& device, const StreamSpec& spec,
                                          Direction dir) {
        auto fmt = to_pa(spec.format);
        if (!fmt)
            return std::unexpected("sample format " + std::string(format_name(spec.format)) +
                                   " isn't available on PulseAudio");
        if (spec.channels == 0 || spec.channels > PA_CHANNELS_MAX)
            return std::unexpected(std::string("unsupported channel count"));
        pa_sample_spec ss{*fmt, spec.rate, static_cast<uint8_t>(spec.channels)};
        if (!pa_sample_spec_valid(&ss)) return std::unexpected(std::string("invalid sample spec"));
        sample_bytes_ = format_bytes(spec.format);
        frame_bytes_ = pa_frame_size(&ss);
        // No size asked for still gets a short fragment: the server's own default is about two
        // seconds for a recording stream, far too long for a level meter or a take.
        const uint32_t frames =
            spec.buffer_frames ? spec.buffer_frames : std::max<uint32_t>(spec.rate / 50, 1);
        chunk_bytes_ = size_t(frames) * frame_bytes_;
        if (dir == Direction::Input && spec.format == SampleFormat::I24) {
            widen24_ = true;
            scratch_.resize(std::max<size_t>(chunk_bytes_ / 4, 16384));
        }

        Conn::Lock lk(*conn_);
        conn_->listen(this);
        listening_ = true;
        stream_ = pa_stream_new(
            conn_->ctx(), dir == Direction::Input ? "Brindlecast input" : "Brindlecast output", &ss,
            nullptr);
        if (!stream_) return std::unexpected(conn_->error_text());
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        // A stream stays on the device it was opened on: the user chose it by name.
        int flags = PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE;
        if (chunk_bytes_ > 0) {
            flags |= PA_STREAM_ADJUST_LATENCY;
            if (dir == Direction::Input) {
                attr.fragsize = uint32_t(chunk_bytes_);
            } else {
                // The server keeps twice minreq plus the sink's own latency queued, whatever
                // tlength asks for: a request every half block keeps one block queued (5 ms
                // less delay than a request per block, for a few more wake-ups).
                const size_t half =
                    std::max(frame_bytes_, (chunk_bytes_ / 2) / frame_bytes_ * frame_bytes_);
                attr.tlength = uint32_t(chunk_bytes_);
                attr.minreq = uint32_t(half);
                // Playback starts once one block is queued, not a whole tlength.
                attr.prebuf = uint32_t(chunk_bytes_);
            }
        }
        int rc;
        if (dir == Direction::Input) {
            pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
            rc = pa_stream_connect_record(stream_, device.c_str(), &attr,
                                          static_cast<pa_stream_flags_t>(flags));
        } else {
            pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
            pa_stream_set_underflow_callback(stream_, &PulseStream::on_underflow, this);
            rc =
                pa_stream_connect_playback(stream_, device.c_str(), &attr,
                                           static_cast<pa_stream_flags_t>(flags), nullptr, nullptr);
        }
        if (rc < 0) return std::unexpected(conn_->error_text());
        for (;;) {
            auto st = pa_stream_get_state(stream_);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st)) return std::unexpected(conn_->error_text());
            conn_->wait();
        }
        if (dir == Direction::Output && chunk_bytes_ > 0) {
            // PipeWire's PulseAudio server grants a playback stream three of its periods
            // whatever a smaller tlength asks (16 ms at its 256-frame floor): the requests
            // beyond two blocks are left unwritten, so the stream is served as if it had the
            // length asked for. One block runs dry on a busy machine.
            if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream_)) {
                const size_t keep = 2 * chunk_bytes_;
                if (got->tlength > keep) excess_ = got->tlength - keep;
            }
        }
        ready_ = true;
        return {};
    }

    std::expected<void, std::string> play() override {
        Conn::Lock lk(*conn_);
        corked_ok_ = false;
        if (!conn_->run(pa_stream_cork(stream_, 0, &PulseStream::on_success, this)) || !corked_ok_)
            return std::unexpected(conn_->error_text());
        return {};
    }

    InputData in;
    OutputData out;
    ErrorFn error_;

private:
    // A lost server fails both the context and the stream: the stream's failure is told once.
    void fail(const std::string& text) {
        if (failed_ || !error_) return;
        failed_ = true;
        error_(text);
    }
    bool failed_ = false;
    void lost(const std::string& text) override {
        if (!closing_) fail(text);
    }

    uint64_t underruns() const override { return underruns_.load(std::memory_order_relaxed); }

    static void on_underflow(pa_stream*, void* self) {
        static_cast<PulseStream*>(self)->underruns_.fetch_add(1, std::memory_order_relaxed);
    }

    static void on_state(pa_stream* s, void* self) {
        auto* me = static_cast<PulseStream*>(self);
        auto st = pa_stream_get_state(s);
        if (me->ready_ && !me->closing_ && !PA_STREAM_IS_GOOD(st)) {
            me->fail(st == PA_STREAM_FAILED ? pa_strerror(pa_context_errno(me->conn_->ctx()))
                                            : std::string("the stream was closed"));
        }
        me->conn_->signal();
    }
    static void on_success(pa_stream*, int ok, void* self) {
        auto* me = static_cast<PulseStream*>(self);
        me->corked_ok_ = ok != 0;
        me->conn_->signal();
    }
    static void on_write(pa_stream* s, size_t nbytes, void* self) {
        auto* me = static_cast<PulseStream*>(self);
        // What the server asks for beyond the queue we keep there stays owed: it asks again
        // for each period it plays, and the owed part is never written.
        nbytes = nbytes > me->excess_ ? nbytes - me->excess_ : 0;
        while (nbytes >= me->frame_bytes_) {
            size_t want = nbytes;
            if (me->chunk_bytes_ && want > me->chunk_bytes_) want = me->chunk_bytes_;
            void* data = nullptr;
            size_t got = want;
            if (pa_stream_begin_write(s, &data, &got) < 0 || !data) return;
            got = std::min(got, want);
            got -= got % me->frame_bytes_;
            if (got == 0) {
                pa_stream_cancel_write(s);
                return;
            }
            me->out(data, got / me->sample_bytes_);
            pa_stream_write(s, data, got, nullptr, 0, PA_SEEK_RELATIVE);
            nbytes -= got;
        }
    }
    static void on_read(pa_stream* s, size_t, void* self) {
        auto* me = static_cast<PulseStream*>(self);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t len = 0;
            if (pa_stream_peek(s, &data, &len) < 0 || len == 0) return;
            if (data) {
                auto* p = static_cast<const uint8_t*>(data);
                size_t step = me->chunk_bytes_ ? me->chunk_bytes_ : len;
                if (me->widen24_) step = std::min(step, me->scratch_.size() * 4);
                while (len > 0) {
                    size_t n = std::min(step, len);
                    if (me->widen24_) {
                        // The server leaves the top byte of a 24-in-32 sample unset; the
                        // layer hands out the signed value.
                        std::memcpy(me->scratch_.data(), p, n);
                        for (size_t k = 0; k < n / 4; ++k)
                            me->scratch_[k] = int32_t(uint32_t(me->scratch_[k]) << 8) >> 8;
                        me->in(me->scratch_.data(), n / 4);
                    } else {
                        me->in(p, n / me->sample_bytes_);
                    }
                    p += n;
                    len -= n;
                }
            }
            pa_stream_drop(s);
        }
    }

    std::shared_ptr<Conn> conn_;
    pa_stream* stream_ = nullptr;
    size_t sample_bytes_ = 4, frame_bytes_ = 4, chunk_bytes_ = 0, excess_ = 0;
    std::atomic<bool> closing_{false};
    std::atomic<uint64_t> underruns_{0};
    bool listening_ = false;
    bool ready_ = false;
    bool corked_ok_ = false;
    bool widen24_ = false;
    std::vector<int32_t> scratch_;
};

class PulseHost final : public Host {
public:
    std::expected<void, std::string> open() {
        if (auto r = conn_->open("Brindlecast"); !r) return r;
        // PipeWire's PulseAudio server serves a microphone and a speaker stream of one
        // connection late (dozens of playout dropouts in 8 s where a connection each has a
        // few at start-up): there each stream keeps a connection of its own.
        auto facts = server_facts();
        if (!facts) return std::unexpected(facts.error());
        share_ = facts->server.find("PipeWire") == std::string::npos;
        return {};
    }

    std::string_view name() const override { return HOST; }

    std::expected<std::vector<Device>, std::string> devices() override {
        auto all = infos(std::nullopt);
        if (!all) return std::unexpected(all.error());
        std::vector<Device> out;
        for (auto& i : *all)
            out.push_back(std::move(i.device));
        return out;
    }

    std::optional<Device> default_input() override { return default_of(false); }
    std::optional<Device> default_output() override { return default_of(true); }

    std::optional<Device> find(const DeviceId& id) override {
        if (id.host != HOST) return std::nullopt;
        auto i = info(id.key);
        if (!i) return std::nullopt;
        return i->device;
    }

    std::expected<StreamConfig, std::string> default_config(const Device& d,
                                                            Direction dir) override {
        if ((dir == Direction::Input && !d.can_capture) ||
            (dir == Direction::Output && !d.can_play))
            return std::unexpected(std::string("the device can't ") +
                                   (dir == Direction::Input ? "capture" : "play"));
        auto i = info(d.id.key);
        if (!i) return std::unexpected("the device " + d.id.key + " is gone");
        StreamConfig c;
        c.channels = i->spec.channels;
        c.rate = i->spec.rate;
        c.format = from_pa(i->spec.format);
        if (c.format == SampleFormat::Other) {
            c.format_label = pa_sample_format_to_string(i->spec.format);
            for (char& ch : c.format_label)
                ch = char(std::tolower((unsigned char)ch));
        }
        c.buffer_range = PULSE_RANGE;
        return c;
    }

    std::expected<std::unique_ptr<Stream>, std::string>
    open_input(const Device& d, const StreamSpec& spec, InputData data, ErrorFn error) override {
        auto conn = stream_conn();
        if (!conn) return std::unexpected(conn.error());
        auto s = std::make_unique<PulseStream>(std::move(*conn));
        s->in = std::move(data);
        s->error_ = std::move(error);
        if (auto r = s->open(d.id.key, spec, Direction::Input); !r)
            return std::unexpected(r.error());
        return std::unique_ptr<Stream>(std::move(s));
    }

    std::expected<std::unique_ptr<Stream>, std::string>
    open_output(const Device& d, const StreamSpec& spec, OutputData data, ErrorFn error) override {
        auto conn = stream_conn();
        if (!conn) return std::unexpected(conn.error());
        auto s = std::make_unique<PulseStream>(std::move(*conn));
        s->out = std::move(data);
        s->error_ = std::move(error);
        if (auto r = s->open(d.id.key, spec, Direction::Output); !r)
            return std::unexpected(r.error());
        return std::unique_ptr<Stream>(std::move(s));
    }

private:
    std::expected<std::shared_ptr<Conn>, std::string> stream_conn() {
        if (share_) return conn_;
        auto c = std::make_shared<Conn>();
        if (auto r = c->open("Brindlecast"); !r) return std::unexpected(r.error());
        return c;
    }

    struct Collect {
        Conn* conn;
        std::vector<Info> list;
        std::optional<std::string> only;
    };

    static Device make(const char* name, const char* desc, bool play) {
        Device d;
        d.id = DeviceId{HOST, name};
        if (desc) d.description = desc;
        d.can_play = play;
        d.can_capture = !play;
        return d;
    }
    static void on_sink(pa_context*, const pa_sink_info* i, int eol, void* u) {
        auto* c = static_cast<Collect*>(u);
        if (eol) {
            c->conn->signal();
            return;
        }
        if (i && i->name && (!c->only || *c->only == i->name))
            c->list.push_back({make(i->name, i->description, true), i->sample_spec});
    }
    static void on_source(pa_context*, const pa_source_info* i, int eol, void* u) {
        auto* c = static_cast<Collect*>(u);
        if (eol) {
            c->conn->signal();
            return;
        }
        if (i && i->name && (!c->only || *c->only == i->name))
            c->list.push_back({make(i->name, i->description, false), i->sample_spec});
    }

    // Sinks (which play) first, then sources (which capture), in server order.
    std::expected<std::vector<Info>, std::string> infos(std::optional<std::string> only) {
        Collect c{conn_.get(), {}, std::move(only)};
        Conn::Lock lk(*conn_);
        if (!conn_->run(pa_context_get_sink_info_list(conn_->ctx(), &on_sink, &c)))
            return std::unexpected(conn_->error_text());
        if (!conn_->run(pa_context_get_source_info_list(conn_->ctx(), &on_source, &c)))
            return std::unexpected(conn_->error_text());
        return std::move(c.list);
    }

    std::optional<Info> info(const std::string& key) {
        auto all = infos(key);
        if (!all || all->empty()) return std::nullopt;
        return std::move(all->front());
    }

    struct ServerFacts {
        std::string server, sink, source; // its name, its default sink and source
    };
    std::expected<ServerFacts, std::string> server_facts() {
        struct Ask {
            Conn* conn;
            ServerFacts facts;
        } ask{conn_.get(), {}};
        Conn::Lock lk(*conn_);
        auto cb = [](pa_context*, const pa_server_info* i, void* u) {
            auto* a = static_cast<Ask*>(u);
            if (i && i->server_name) a->facts.server = i->server_name;
            if (i && i->default_sink_name) a->facts.sink = i->default_sink_name;
            if (i && i->default_source_name) a->facts.source = i->default_source_name;
            a->conn->signal();
        };
        if (!conn_->run(pa_context_get_server_info(conn_->ctx(), cb, &ask)))
            return std::unexpected(conn_->error_text());
        return ask.facts;
    }

    std::optional<Device> default_of(bool sink) {
        auto facts = server_facts();
        if (!facts) return std::nullopt;
        const std::string& want = sink ? facts->sink : facts->source;
        if (want.empty()) return std::nullopt;
        auto all = infos(want);
        if (!all) return std::nullopt;
        for (auto& i : *all)
            if (i.device.can_play == sink) return i.device;
        return std::nullopt;
    }

    // Shared with the streams this host opens, which may outlive it.
    std::shared_ptr<Conn> conn_ = std::make_shared<Conn>();
    bool share_ = true;
};

} // namespace

std::expected<std::unique_ptr<Host>, std::string> pulse_host() {
    auto h = std::make_unique<PulseHost>();
    if (auto r = h->open(); !r) return std::unexpected(r.error());
    return std::unique_ptr<Host>(std::move(h));
}

} // namespace platform::audio
