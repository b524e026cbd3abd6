/*
 * Adds the soundboard and spoken-line commands to the command table and turns each request into an
 * answer. A handler reads its arguments, headers or raw body, calls the board, the sound folders
 * or the speech code, and passes a failure on as an error answer. Handlers share the process-wide
 * board and the voice source, which has its own lock. A voice source must be set before a voice
 * can be loaded, and a sound must be loaded before it can be toggled.
 */
#include "speech/commands.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/json/json.hpp"
#include "platform/shell/dialogs.hpp"
#include "speech/board.hpp"
#include "speech/say.hpp"
#include "speech/soundboard.hpp"

namespace speech {

namespace fs = std::filesystem;
namespace pj = platform::json;
using platform::ipc::Answer;
using platform::ipc::Args;
using platform::ipc::Request;
using platform::ipc::Run;

namespace {

// Guards SOURCE for as long as it takes to replace or copy it, not while a voice loads.
std::mutex source_mu;
VoiceSource SOURCE;

Answer text_or_bytes(std::expected<soundboard::Bytes, std::string> r) {
    if (!r) return Answer::error(r.error());
    return Answer::bytes(std::move(*r));
}

// Samples of a clip body: little-endian 32-bit floats, a trailing partial sample ignored. A
// value that is not finite would poison the board's sum, so it becomes silence.
std::vector<float> clip_samples(const platform::ipc::Bytes& body) {
    std::vector<float> out(body.size() / 4);
    for (size_t k = 0; k < out.size(); ++k) {
        // Shifting builds the value the same way whatever the machine's byte order: 00 00 80 3F
        // becomes 0x3F800000, which is 1.0. The memcpy then reinterprets the bits without breaking
        // the aliasing rules.
        uint32_t u = uint32_t(body[4 * k]) | uint32_t(body[4 * k + 1]) << 8 |
                     uint32_t(body[4 * k + 2]) << 16 | uint32_t(body[4 * k + 3]) << 24;
        float f;
        std::memcpy(&f, &u, 4);
        out[k] = std::isfinite(f) ? f : 0.0f;
    }
    return out;
}

std::expected<void, std::string> write_file(const fs::path& path,
                                            const platform::ipc::Bytes& bytes) {
    // The cast only fits the bytes to the string_view parameter. The length is given explicitly,
    // so zero bytes in the data don't cut it short.
    auto w = pj::write_file_atomic(
        path.string(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!w) return std::unexpected(w.error());
    return {};
}

// Letters and numerals of any script pass, by Unicode property rather than by ASCII range. Dots,
// slashes and colons fail every test, so they can't reach a suggested file name.
bool kept_in_name(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE || c == ' ' || c == '-' ||
           c == '_' || c == '\'';
}

Answer sound_say(const Request& req) {
    Args a(req);
    std::string id = a.need("voiceId", pj::as_string);
    std::string text = a.need("text", pj::as_string);
    std::optional<std::string> reader = a.opt("reader", pj::as_string);
    auto cache = soundboard::sounds_cache();
    if (!cache) return Answer::error(cache.error());
    auto v = load_voice(id);
    if (!v) return Answer::error(v.error());
    // conv is null for a voice without a converter. Otherwise it points to something reached
    // through v, so v has to stay alive until say returns.
    voice::Converter* conv = v->converter ? &*v->converter : nullptr;
    return text_or_bytes(say::say(text, conv, *cache / "say", v->high, reader));
}

Answer speak_download(const Request& req) {
    auto name = platform::ipc::header(req, "file-name");
    if (!name) return Answer::error(name.error());
    std::string suggested = line_file_name(*name) + ".wav";
    // The body is read before the dialog opens, so a request without a usable one fails before the
    // user is asked for a place.
    auto body = platform::ipc::raw_body(req);
    if (!body) return Answer::error(body.error());
    auto chosen = platform::shell::save_file("Save the line", suggested, "WAV audio", "wav",
                                             platform::shell::download_dir());
    if (!chosen) return Answer::error(chosen.error());
    // Three outcomes are kept apart: a failed dialog is an error, no chosen path answers false,
    // and a written file answers true.
    if (!*chosen) return Answer::json(false);
    std::ofstream f(**chosen, std::ios::binary | std::ios::trunc);
    if (f) f.write(reinterpret_cast<const char*>(body->data()), std::streamsize(body->size()));
    if (!f) return Answer::error(std::strerror(errno));
    return Answer::json(true);
}

} // namespace

// Replaces the source for later loads. A load that has already copied the old one finishes with
// it.
void set_voice_source(VoiceSource source) {
    std::lock_guard lk(source_mu);
    SOURCE = std::move(source);
}

std::expected<SpeechVoice, std::string> load_voice(const std::string& id) {
    // The source is copied under the lock and called after it, so a slow load doesn't block
    // set_voice_source, and a source that calls back into it doesn't deadlock.
    VoiceSource s;
    {
        std::lock_guard lk(source_mu);
        s = SOURCE;
    }
    // With no source set, every id gets this error.
    if (!s) return std::unexpected("Voice " + id + " isn't installed");
    return s(id);
}

// Makes a file name, without extension, from free text. Each run of characters that aren't kept
// shrinks to one space: "Hello,  world!" gives "Hello world" and "a/b.c" gives "a b c". Text with
// nothing to keep falls back to a fixed name, so the result is never empty.
std::string line_file_name(std::string_view name) {
    const auto* s = reinterpret_cast<const uint8_t*>(name.data());
    int32_t i = 0, n = static_cast<int32_t>(name.size());
    std::vector<UChar32> words;
    bool gap = false;
    while (i < n) {
        UChar32 c;
        // Moves i past one character and makes c negative for malformed bytes. The c >= 0 test
        // below therefore comes before the property lookups, and bad bytes count as a gap.
        U8_NEXT(s, i, n, c);
        if (c >= 0 && c != ' ' && !u_isUWhiteSpace(c) && kept_in_name(c)) {
            // The space is added only once another kept character turns up, and not while words is
            // empty, so the name never starts with one.
            if (gap && !words.empty()) words.push_back(' ');
            gap = false;
            words.push_back(c);
        } else {
            gap = true;
        }
    }
    if (words.empty()) return "Brindlecast line";
    // The limit counts code points, not bytes, and applies before encoding, so no character is
    // split; the name can still take up to 240 bytes. Without the min, resize would pad a shorter
    // name with zeros.
    words.resize(std::min<size_t>(words.size(), 60));
    std::string out;
    for (UChar32 c : words) {
        // Four bytes hold the longest UTF-8 form. The error flag can be ignored because every
        // value here is a space or was decoded by U8_NEXT from well-formed bytes.
        char buf[4];
        int32_t len = 0;
        UBool err = false;
        U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, c, err);
        (void)err;
        out.append(buf, size_t(len));
    }
    return out;
}

void register_commands(platform::ipc::Commands& table) {
    say::register_commands(table);

    table.add({"sound_catalog", Run::Pool, [](const Request&) {
                   auto cache = soundboard::sounds_cache();
                   if (!cache) return Answer::error(cache.error());
                   auto text = soundboard::catalog(*cache);
                   if (!text) return Answer::error(text.error());
                   return Answer::json(std::move(*text));
               }});
    table.add({"sound_clip", Run::Pool, [](const Request& req) {
                   std::string file = Args(req).need("file", pj::as_string);
                   auto cache = soundboard::sounds_cache();
                   if (!cache) return Answer::error(cache.error());
                   return text_or_bytes(soundboard::clip(*cache, file));
               }});
    table.add({"sound_load", Run::Now, [](const Request& req) {
                   // The samples fill the whole body, so the id travels in a header.
                   auto id = platform::ipc::header(req, "sound-id");
                   if (!id) return Answer::error(id.error());
                   auto body = platform::ipc::raw_body(req);
                   if (!body) return Answer::error(body.error());
                   BOARD().load(*id, clip_samples(*body));
                   return Answer::null();
               }});
    table.add({"sound_toggle", Run::Now, [](const Request& req) {
                   auto r = BOARD().toggle(Args(req).need("id", pj::as_string));
                   if (!r) return Answer::error(r.error());
                   return Answer::json(*r);
               }});
    table.add({"sound_stop_all", Run::Now, [](const Request&) {
                   BOARD().stop_all();
                   return Answer::null();
               }});
    table.add({"sound_volume", Run::Now, [](const Request& req) {
                   float v = Args(req).need("volume", pj::as_f32);
                   // clamp returns NaN unchanged, hence the separate test. A NaN volume would make
                   // every mixed sample NaN, and the mixer would then zero those samples together
                   // with the voice already in the block. Values up to 2.0 amplify, and the
                   // mixer's own clamp limits the sum.
                   BOARD().set_volume(std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 2.0f));
                   return Answer::null();
               }});
    table.add({"sound_save", Run::Now, [](const Request& req) {
                   auto file = platform::ipc::header(req, "sound-file");
                   if (!file) return Answer::error(file.error());
                   // The name is checked before the folder is created, so a refused name leaves
                   // nothing behind on disk.
                   auto name = soundboard::safe_name(*file);
                   if (!name) return Answer::error(name.error());
                   auto folder = soundboard::user_sounds();
                   if (!folder) return Answer::error(folder.error());
                   std::error_code ec;
                   fs::create_directories(*folder, ec);
                   // A folder that already exists sets no error, so repeated saves pass here.
                   if (ec) return Answer::error(ec.message());
                   auto body = platform::ipc::raw_body(req);
                   if (!body) return Answer::error(body.error());
                   if (auto w = write_file(*folder / *name, *body); !w)
                       return Answer::error(w.error());
                   return Answer::null();
               }});
    table.add({"sound_file", Run::Now, [](const Request& req) {
                   auto name = soundboard::safe_name(Args(req).need("file", pj::as_string));
                   if (!name) return Answer::error(name.error());
                   auto folder = soundboard::user_sounds();
                   if (!folder) return Answer::error(folder.error());
                   std::ifstream f(*folder / *name, std::ios::binary);
                   if (!f) return Answer::error(std::strerror(errno));
                   // The extra parentheses around the first iterator keep this from being parsed
                   // as a function declaration.
                   platform::ipc::Bytes bytes((std::istreambuf_iterator<char>(f)),
                                              std::istreambuf_iterator<char>());
                   return Answer::bytes(std::move(bytes));
               }});
    table.add({"sound_delete", Run::Now, [](const Request& req) {
                   Args a(req);
                   std::string id = a.need("id", pj::as_string);
                   std::string file = a.need("file", pj::as_string);
                   // The clip stops first, whatever becomes of the file.
                   BOARD().forget(id);
                   // From here on an error concerns the file alone: the clip is already unloaded
                   // and silent, and a refused name doesn't bring it back.
                   auto name = soundboard::safe_name(file);
                   if (!name) return Answer::error(name.error());
                   auto folder = soundboard::user_sounds();
                   if (!folder) return Answer::error(folder.error());
                   std::error_code ec;
                   // Removing a file that doesn't exist sets no error, so deleting the same sound
                   // twice answers null both times.
                   fs::remove(*folder / *name, ec);
                   if (ec) return Answer::error(ec.message());
                   return Answer::null();
               }});
    table.add({"sound_say", Run::Pool, sound_say});
    table.add({"speak_download", Run::Pool, speak_download});
}

} // namespace speech
