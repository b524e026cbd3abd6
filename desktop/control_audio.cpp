// The audio socket: a WebSocket session on the accepted connection that runs the client's
// audio through a private converter of the voice it names.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "desktop/control_audio.hpp"
#include "desktop/control_server.hpp"
#include "dsp/resample.hpp"
#include "platform/report/report.hpp"

namespace control {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using beast::error_code;

// Messages larger than this end the session (the protocol layer's own limit is far higher).
constexpr size_t kMaxMessage = 16 * 1024 * 1024;

// The connection as a blocking stream for the WebSocket layer. Reads and writes wait at most
// the idle limit. While `swallow` is set, writes are dropped: the switching answer has been
// written by hand, and the layer's own answer to its handshake must not reach the client.
class FdStream {
public:
    using executor_type = net::io_context::executor_type;

    // The descriptor is borrowed: the stream doesn't close it, and the guard in Control::audio
    // does.
    FdStream(int fd, net::io_context& io, std::chrono::milliseconds idle)
        : fd_(fd), io_(&io), idle_(idle) {}

    // Needed by the WebSocket layer's stream interface. The calls made here are all blocking, so
    // the context is never run.
    executor_type get_executor() noexcept { return io_->get_executor(); }
    int fd() const { return fd_; }
    bool swallow = false;

    // Makes one recv into the first buffer that isn't empty and returns what arrived, which may be
    // less than asked; the layer calls again for more. Zero without an error means that there was
    // no room to read into.
    template <class Buffers> size_t read_some(const Buffers& b, error_code& ec) {
        for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it) {
            net::mutable_buffer m = *it;
            if (m.size() == 0) continue;
            if (!wait(POLLIN, ec)) return 0;
            for (;;) {
                ssize_t n = ::recv(fd_, m.data(), m.size(), 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    ec = error_code(errno, boost::system::system_category());
                    return 0;
                }
                // The other side has finished sending, or end_audio_sessions has shut the socket
                // down. Either way the session's read loop ends.
                if (n == 0) {
                    ec = net::error::eof;
                    return 0;
                }
                ec = {};
                return size_t(n);
            }
        }
        ec = {};
        return 0;
    }
    template <class Buffers> size_t read_some(const Buffers& b) {
        error_code ec;
        size_t n = read_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // The whole sequence in one send, so a frame's head and payload leave together.
    template <class Buffers> size_t write_some(const Buffers& b, error_code& ec) {
        ec = {};
        // Claims the full size as written, so the layer believes its handshake answer was sent and
        // doesn't try again.
        if (swallow) return net::buffer_size(b);
        // Takes up to sixteen buffers that aren't empty. Anything beyond them, or cut short by the
        // kernel, shows in the returned count, and the layer sends the remainder in another call.
        iovec iov[16];
        size_t count = 0;
        for (auto it = net::buffer_sequence_begin(b);
             it != net::buffer_sequence_end(b) && count < 16; ++it) {
            net::const_buffer c = *it;
            if (c.size() == 0) continue;
            iov[count].iov_base = const_cast<void*>(c.data());
            iov[count].iov_len = c.size();
            ++count;
        }
        if (count == 0) return 0;
        if (!wait(POLLOUT, ec)) return 0;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        for (;;) {
            ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ec = error_code(errno, boost::system::system_category());
                return 0;
            }
            return size_t(n);
        }
    }
    template <class Buffers> size_t write_some(const Buffers& b) {
        error_code ec;
        size_t n = write_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    // Waits until the socket is ready or the idle limit passes, which gives timed_out. An
    // interrupted wait starts over with the full limit. A hang-up also counts as ready; the recv
    // or sendmsg that follows then reports it.
    bool wait(short what, error_code& ec) {
        pollfd p{fd_, what, 0};
        for (;;) {
            int r = ::poll(&p, 1, static_cast<int>(idle_.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                ec = error_code(errno, boost::system::system_category());
                return false;
            }
            if (r == 0) {
                ec = net::error::timed_out;
                return false;
            }
            return true;
        }
    }

    int fd_;
    net::io_context* io_;
    std::chrono::milliseconds idle_;
};

// The WebSocket layer's end of the connection: only our own code closes the socket.
[[maybe_unused]] void teardown(beast::role_type, FdStream& s, error_code& ec) {
    ::shutdown(s.fd(), SHUT_WR);
    ec = {};
}

// Builds the handshake's Sec-WebSocket-Accept value: the client's key with the protocol's fixed
// suffix, hashed with SHA-1 and written in Base64. Clients refuse the connection if it doesn't
// match.
std::string accept_value(const std::string& key) {
    std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    // Room for the 20-byte digest: 4 * (22 / 3) is 28 characters, plus one for the zero that
    // EVP_EncodeBlock adds. The returned length leaves that zero out.
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), size_t(n));
}

// An unsigned 32-bit decimal with an optional "+"; nullopt for anything else.
std::optional<uint32_t> parse_u32(std::string_view s) {
    // "+48000" gives 48000, while an empty text or a lone "+" gives nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
        // Tested after each digit, so the 64-bit value can't overflow however long the text is:
        // 4294967295 passes and 4294967296 doesn't.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return uint32_t(v);
}

using Ws = websocket::stream<FdStream>;

void send_text(Ws& ws, const std::string& text, error_code& ec) {
    // The layer keeps its message type between writes, so it is set anew each time; audio answers
    // switch it to binary.
    ws.text(true);
    ws.write(net::buffer(text), ec);
}

// Reports the failure and ends the session at once: the close frame goes out, but the
// client's close reply is not waited for, so a client that falls silent after a bad frame
// cannot hold a session slot until the idle limit.
void fail_session(Ws& ws, std::string_view code, std::string_view message) {
    Json j = Json::object();
    j["code"] = std::string(code);
    j["message"] = std::string(message);
    j["type"] = "error";
    error_code ec;
    send_text(ws, sorted_dump(j), ec);
    int fd = ws.next_layer().fd();
    static constexpr char kClose[] = {char(0x88), 0}; // final close frame, no status code
    (void)write_all(fd, std::string_view(kClose, sizeof kClose));
    ::shutdown(fd, SHUT_WR);
    // What the client already sent is taken in, so that closing does not reset the
    // connection and throw our last frames away before it reads them.
    char sink[8192];
    // Stops as soon as nothing is waiting, since MSG_DONTWAIT doesn't block. The cap keeps a
    // client that goes on sending from holding the thread here.
    for (size_t total = 0; total < kMaxMessage;) {
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) break;
        total += size_t(n);
    }
}

} // namespace

// Leaves samples up to 0.8 alone and bends louder ones towards 1.0, so amplified peaks aren't cut
// off flat. An input of 1.0 gives 0.8 + 0.2 * tanh(1), about 0.952. The curve starts with slope 1,
// so there is no kink at 0.8, and the sign is kept.
float soft_limit(float y) {
    float a = std::fabs(y);
    if (a <= 0.8f) return y;
    float v = 0.8f + 0.2f * std::tanh((a - 0.8f) / 0.2f);
    return y < 0 ? -v : v;
}

// The time to fill one chunk plus the converter's own share, in milliseconds. An effects voice
// with a chunk of 480 and a delay of 240 samples gives 10 + 5 = 15; a neural one with a chunk of
// 1600 gives 100 + 37.5 = 137.5. Without a converter it is 0.
float estimate_latency(const voice::Converter* c) {
    if (!c) return 0;
    double rate = c->is_effects() ? 48000.0 : 16000.0;
    double ms = double(c->chunk()) / rate * 1000.0;
    if (c->is_neural())
        ms += 37.5;
    else if (c->is_effects())
        ms += double(c->delay()) * 1000.0 / 48000.0;
    return float(ms);
}

// The later members are computed from converter, in_rate and out_rate, so those have to be
// declared first in the class. One resampler goes from the client's rate to the voice's, the other
// back; without a converter both have equal rates on either side.
AudioSession::AudioSession(std::optional<voice::Converter> conv, uint32_t client_rate)
    : converter(std::move(conv)), rate(client_rate),
      in_rate(converter ? converter->input_rate() : client_rate),
      out_rate(converter ? converter->output_rate() : client_rate),
      chunk(converter ? converter->chunk() : 0),
      gain(converter && converter->is_neural() ? 2.0f : 1.0f), input(client_rate, in_rate),
      output(out_rate, client_rate) {}

// Takes client samples through the input resampler, the converter and the output resampler, and
// leaves little-endian float bytes in the caller's string. That string is empty when not enough
// input has gathered yet. The work buffers are members, so their memory is reused from call to
// call.
std::expected<void, std::string> AudioSession::convert_block(std::span<const float> samples,
                                                             std::string& bytes) {
    resampled.clear();
    input.process(samples, resampled);
    converted.clear();
    if (!converter) {
        converted.insert(converted.end(), resampled.begin(), resampled.end());
    } else {
        // The converter takes whole chunks, so the remainder waits for the next call. With a chunk
        // of 1000, 300 samples held over and 2500 new ones, two chunks are converted and 800 stay.
        pending.insert(pending.end(), resampled.begin(), resampled.end());
        size_t pos = 0;
        while (pending.size() - pos >= chunk) {
            auto done = converter->process(std::span<const float>(pending).subspan(pos, chunk));
            // Leaves at once with the chunks done so far still in pending, so the session can't be
            // used after a failure; the caller ends it.
            if (!done) return std::unexpected(done.error());
            for (float y : converter->output())
                converted.push_back(soft_limit(y * gain));
            pos += chunk;
        }
        // Removed in one go after the loop, which moves the remaining samples once instead of once
        // per chunk.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    out.clear();
    output.process(converted, out);
    bytes.resize(out.size() * 4);
    // Written lowest byte first whatever the machine's own order: 1.0, held as 0x3F800000, becomes
    // 00 00 80 3F.
    for (size_t i = 0; i < out.size(); ++i) {
        uint32_t u;
        std::memcpy(&u, &out[i], 4);
        for (int k = 0; k < 4; ++k)
            bytes[i * 4 + size_t(k)] = char((u >> (8 * k)) & 0xFF);
    }
    return {};
}

void Control::audio(int fd, const Request& req, const std::map<std::string, std::string>& query) {
    // Owns the descriptor from here on. As the first guard it is destroyed last, after Count has
    // taken the number out of audio_fds, so end_audio_sessions can't shut down a number already
    // closed and given to another connection.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // Up to the switching answer, errors are plain HTTP replies; after it they go through
    // fail_session as messages.
    auto key = req.header("sec-websocket-key");
    if (!key) {
        send_error(fd, 400, "bad_request", "Expected a WebSocket upgrade");
        return;
    }
    // fetch_add returns the count before this session: 0 and 1 pass, while 2 is refused and taken
    // back, so two sessions run at most.
    if (audio_sessions.fetch_add(1) >= 2) {
        audio_sessions.fetch_sub(1);
        send_error(fd, 409, "busy", "Too many audio sessions at once");
        return;
    }
    // Set up after the limit check, so a refused request, which has already lowered the count
    // itself, doesn't lower it twice.
    struct Count {
        Control& c;
        int fd;
        ~Count() {
            {
                std::lock_guard lk(c.audio_mu);
                c.audio_fds.erase(fd);
            }
            c.audio_sessions.fetch_sub(1);
        }
    } count{*this, fd};
    {
        // From here end_audio_sessions can reach this connection and end it.
        std::lock_guard lk(audio_mu);
        audio_fds.insert(fd);
    }
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                       accept_value(*key) + "\r\n\r\n";
    if (!write_all(fd, head)) return;

    // Answers are small and each waits for the client's next block: no delay for coalescing.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    net::io_context io;
    Ws ws(fd, io, host.timing.audio_idle);
    ws.read_message_max(kMaxMessage);
    {
        // The layer takes the handshake as done; its own answer goes nowhere.
        http::request<http::empty_body> r{http::verb::get, "/v1/audio", 11};
        r.set(http::field::host, "127.0.0.1");
        r.set(http::field::upgrade, "websocket");
        r.set(http::field::connection, "upgrade");
        // Any well-formed key will do, because the answer computed from it is swallowed; the
        // client already has the one for its own key.
        r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        r.set(http::field::sec_websocket_version, "13");
        ws.next_layer().swallow = true;
        error_code ec;
        ws.accept(r, ec);
        // Has to be switched off before the first message, or "ready" and all later frames would
        // be dropped too.
        ws.next_layer().swallow = false;
        if (ec) return;
    }

    std::string voice_id;
    if (auto v = query.find("voice"); v != query.end()) voice_id = v->second;
    // Used when the rate is missing or isn't a number: "abc" keeps 48000, while "7000" is read and
    // then refused below.
    uint32_t rate = 48000;
    if (auto r = query.find("rate"); r != query.end())
        if (auto n = parse_u32(r->second)) rate = *n;
    if (voice_id.empty()) {
        fail_session(ws, "bad_args", "Add ?voice=<id> (see POST /v1/voice.list)");
        return;
    }
    if (rate < 8000 || rate > 192000) {
        fail_session(ws, "bad_args", "rate must be 8000\u2013192000");
        return;
    }
    std::expected<std::optional<voice::Converter>, std::string> loaded =
        converter_loader ? converter_loader(voice_id)
                         : std::unexpected(std::string("No voices are available"));
    if (!loaded) {
        const std::string& t = loaded.error();
        // The loader reports failures as text, so these two words decide the code the client sees;
        // rewording the loader's messages can change it.
        bool missing =
            t.find("download") != std::string::npos || t.find("installed") != std::string::npos;
        fail_session(ws, missing ? "not_downloaded" : "failed", t);
        return;
    }
    auto session = std::make_unique<AudioSession>(std::move(*loaded), rate);
    {
        // Sent before any audio, so the client knows the sample format, the rate and the expected
        // delay before its first block.
        Json ready = Json::object();
        ready["channels"] = 1;
        ready["format"] = "f32le";
        ready["latency_ms"] = platform::json::f32(
            estimate_latency(session->converter ? &*session->converter : nullptr));
        ready["rate"] = rate;
        ready["type"] = "ready";
        ready["voice"] = voice_id;
        error_code ec;
        send_text(ws, sorted_dump(ready), ec);
        if (ec) return;
    }
    // The clock starts after the voice is loaded, so loading time isn't part of the session's
    // length.
    auto started = Clock::now();
    double seconds = 0;

    beast::flat_buffer buf;
    std::vector<float> samples;
    std::string bytes;
    for (;;) {
        // ws.read appends to the buffer, so the last message has to be cleared out first.
        buf.clear();
        error_code ec;
        ws.read(buf, ec);
        // A client's close, a lost connection, the idle limit, an oversized message and
        // end_audio_sessions all end here and go on to the usage report. Sessions ended by
        // fail_session return without one.
        if (ec) break;
        auto data = buf.cdata();
        if (ws.got_binary()) {
            size_t n = data.size();
            // A message has to hold whole samples: 4096 bytes are 1024 of them, while 4098 end the
            // session. A sample can't be split over two messages.
            if (n % 4 != 0) {
                fail_session(ws, "bad_args",
                             "Binary frames are mono float32 little-endian samples");
                return;
            }
            samples.resize(n / 4);
            const auto* p = static_cast<const unsigned char*>(data.data());
            for (size_t i = 0; i < n / 4; ++i) {
                // Put together byte by byte, so neither the machine's byte order nor the buffer's
                // alignment matters.
                uint32_t u = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 |
                             uint32_t(p[4 * i + 2]) << 16 | uint32_t(p[4 * i + 3]) << 24;
                std::memcpy(&samples[i], &u, 4);
            }
            auto done = session->convert_block(samples, bytes);
            if (!done) {
                fail_session(ws, "failed", done.error());
                return;
            }
            // Counts the audio received, not the audio sent: 24000 samples at 48000 add 0.5. The
            // silence of a flush isn't counted.
            seconds += double(n / 4) / double(rate);
            // A short block may not complete a chunk; then no message is sent, so clients can't
            // expect one answer per block.
            if (!bytes.empty()) {
                ws.binary(true);
                ws.write(net::buffer(bytes), ec);
                if (ec) break;
            }
        } else {
            std::string_view text(static_cast<const char*>(data.data()), data.size());
            auto parsed = platform::json::parse(text);
            // Text that isn't JSON becomes null and is skipped like any unknown type, without
            // ending the session.
            Json v = parsed ? *parsed : Json(nullptr);
            bool flush = v.is_object() && v.contains("type") && v["type"].is_string() &&
                         v["type"].get<std::string>() == "flush";
            if (!flush) continue;
            // Half a second of silence, 24000 samples at 48000, pushes the samples still held in
            // pending towards the output. Part of the silence may stay behind in pending for the
            // next block.
            samples.assign(rate / 2, 0.0f);
            auto done = session->convert_block(samples, bytes);
            if (!done) {
                fail_session(ws, "failed", done.error());
                return;
            }
            if (!bytes.empty()) {
                ws.binary(true);
                error_code ignored;
                ws.write(net::buffer(bytes), ignored);
            }
            // Follows the flushed audio, so a client that reads it has received everything from
            // before.
            send_text(ws, R"({"type":"flushed"})", ec);
            if (ec) break;
        }
    }

    Json props = Json::object();
    // Rounded to one decimal, 12.34 to 12.3; the wall time below is cut to whole seconds.
    props["seconds"] = std::round(seconds * 10) / 10;
    props["voice"] = voice_id;
    props["wall_seconds"] = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
    platform::report::track("api_audio_session", std::move(props));
}

} // namespace control
