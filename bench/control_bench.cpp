// The control server on loopback: the audio socket's round trip for one 10 ms block through a
// shipped effect voice and through the shipped AI voice, and requests per second on
// GET /v1/state (answered at once by a stand-in page) with 1 and 16 clients.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "desktop/control.hpp"
#include "voice/load.hpp"
#include "voice/voice_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Given to control::init as the server's voice loader. A voice.json that can't be opened reaches
// the parser as empty text, and errors go back as plain text.
std::expected<std::optional<voice::Converter>, std::string> load(const std::string& id) {
    fs::path dir = fs::path(BC_RESOURCE_DIR) / "voices" / id;
    std::ifstream in(dir / "voice.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = platform::json::parse(ss.str());
    if (!j) return std::unexpected(j.error());
    // Quality 1 with no tweaks; the last argument is false here, where bench::load_voice passes
    // true.
    auto loaded = voice::load_voice(voice::VoiceFile::read(*j), dir, 1, {}, false);
    if (!loaded) return std::unexpected(loaded.error().text);
    // Only the converter is handed on; the rest of the loaded voice ends with this function.
    return std::move(loaded->converter);
}

// The server, made once for the whole run, in a folder of its own.
const control::Settings& server() {
    // The first caller runs the initializer and concurrent callers wait for it, which matters when
    // BM_StateRequests starts with 16 threads.
    static control::Settings s = [] {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/bc-control-bench-XXXXXX";
        std::string dir = ::mkdtemp(tmpl);
        // The temporary stream closes at the end of this statement, so the settings are written
        // out before init is given the folder.
        std::ofstream(dir + "/control.json") << R"({"enabled": true, "audio": true})";
        control::Host host;
        host.version = "bench";
        // Replies before returning, using the id from the payload to match the request, so no time
        // is spent waiting for a page.
        host.emit_command = [](const std::string&, const control::Json& payload) {
            control::reply(payload["id"].get<uint64_t>(), true, control::Json::object());
            return true;
        };
        control::init(std::move(host), dir, load);
        return *control::settings();
    }();
    return s;
}

// Opens one socket, waits for the ready message, primes the voice, then sends and receives in
// lockstep, so an iteration's time is one block's full round trip.
void AudioRoundTrip(benchmark::State& state, const std::string& voice, unsigned rate) {
    const auto& s = server();
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port));
    // Blocks are small, 640 bytes at 16 kHz, and Nagle's algorithm could hold one back until
    // earlier data is acknowledged.
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/v1/audio?voice=" + voice + "&rate=" + std::to_string(rate) +
                                  "&token=" + s.token);
    beast::flat_buffer buf;
    ws.read(buf); // ready
    std::string text = beast::buffers_to_string(buf.data());
    // Any other first message is shown as the reason for skipping the bench.
    if (text.find("\"ready\"") == std::string::npos) {
        state.SkipWithError(text.c_str());
        return;
    }
    // 10 ms of a 220 Hz tone, one block per iteration, each answered before the next.
    size_t n = rate / 100;
    // 480 samples at 48 kHz, 160 at 16 kHz. The sample counter t runs on across blocks, so the
    // tone has no phase jump between them.
    std::vector<float> block(n);
    size_t t = 0;
    ws.binary(true);
    auto send_block = [&] {
        for (auto& x : block)
            x = 0.3f * std::sin(2 * float(M_PI) * 220 * float(t++) / float(rate));
        ws.write(net::buffer(block.data(), n * 4));
    };
    // The first blocks fill the look-ahead; every block of these voices is answered.
    for (int i = 0; i < 5; ++i)
        send_block();
    // Takes the five outstanding answers, so that each read in the timed loop belongs to the block
    // just sent.
    for (int i = 0; i < 5; ++i) {
        buf.clear();
        ws.read(buf);
    }
    size_t samples = 0;
    for (auto _ : state) {
        send_block();
        // Reads append to the buffer; without clearing it, earlier answers would be counted again
        // in samples.
        buf.clear();
        ws.read(buf);
        samples += buf.size() / 4;
    }
    state.counters["out_per_block"] =
        benchmark::Counter(double(samples) / double(state.iterations()));
    // The overload with an error code keeps a failed close from throwing after the measurement.
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
}

void BM_AudioBlockEffectVoice(benchmark::State& state) {
    AudioRoundTrip(state, "megaphone", 48000);
}
void BM_AudioBlockAiVoice(benchmark::State& state) { AudioRoundTrip(state, "wren", 16000); }
// Timed by the wall clock, because this thread mostly waits for the server and its own CPU time
// would miss the conversion.
BENCHMARK(BM_AudioBlockEffectVoice)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AudioBlockAiVoice)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each request uses a new connection, so the figure includes connecting and closing.
void BM_StateRequests(benchmark::State& state) {
    const auto& s = server();
    std::string request = "GET /v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          s.token + "\r\n\r\n";
    char buf[4096];
    for (auto _ : state) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(s.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            state.SkipWithError("connect failed");
            return;
        }
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ssize_t total = 0, n;
        // Reads until the server closes the connection; one kept open after the answer would block
        // here.
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            total += n;
        ::close(fd);
        if (std::string_view(buf, 15) != "HTTP/1.1 200 OK") {
            state.SkipWithError("unexpected answer");
            return;
        }
        benchmark::DoNotOptimize(total);
    }
    // Counters are summed over the threads before the rate is taken, so with 16 clients this is
    // their combined requests per second.
    state.counters["requests"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StateRequests)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

} // namespace
