/*
 * Turns front-end requests into calls on the voices service and on the take recorder, and their
 * results into answers. The service handlers read their arguments, refuse bad ones before building
 * a path, then obtain the library and run the blocking exchange inside guarded. JSON calls share
 * json_call, which one flag switches between community and custom voices, while uploads take their
 * fields from headers and their bytes from the raw body. The recording handlers need no library
 * and keep no state here: start, level and stop meet in the recorder's single take.
 */
#include "community/commands.hpp"

#include <exception>
#include <utility>

#include "community/pictures.hpp"
#include "community/service.hpp"
#include "community/take.hpp"
#include "library/commands.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/json/json.hpp"

namespace community {

namespace pj = platform::json;
using platform::ipc::Answer;
using platform::ipc::Args;
using platform::ipc::Request;
using platform::ipc::Run;

namespace {

Answer bad(std::string message) { return Answer::error_record("bad_request", std::move(message)); }

// Passes the body on whatever its JSON type. Its shape is judged later in call, which insists on
// an object only when it has to add the install id.
Json any_value(const Json& v) { return v; }

// The blocking work of a command: a failure inside it answers "internal" with its text.
template <class F> Answer guarded(F&& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        return Answer::error_record("internal", e.what());
    } catch (...) {
        return Answer::error_record("internal", "The task failed.");
    }
}

Answer json_answer(const Result<Json>& r) { return r ? Answer::json(*r) : r.error().answer(); }
Answer bytes_answer(Result<Bytes> r) {
    return r ? Answer::bytes(std::move(*r)) : r.error().answer();
}

// The character after the family name must be a delimiter, so "/community?x" and "/community/x"
// pass while "/communityx" does not. "/voice-likes" matches only as a whole, without a query.
bool community_family(std::string_view p) {
    return p == "/community" || p.starts_with("/community?") || p.starts_with("/community/") ||
           p == "/voice-likes";
}
bool custom_family(std::string_view p) { return p == "/custom" || p.starts_with("/custom/"); }

Answer json_call(const Request& req, bool custom) {
    Args args(req);
    auto method = args.need("method", pj::as_string);
    auto path = args.need("path", pj::as_string);
    auto body = args.opt("body", any_value);
    // This only looks at how the path starts, so "/custom/../x" still passes here; call refuses it
    // through path_ok.
    if (!(custom ? custom_family(path) : community_family(path))) return bad("Bad path.");
    auto lib = library::lib();
    if (!lib) return lib.error();
    // The two families identify the caller differently: custom calls send the bearer token and no
    // install id, community calls send the install id and no token. The captures are references,
    // which works because guarded runs the lambda before returning.
    return guarded(
        [&] { return json_answer(call(**lib, method, path, std::move(body), custom, !custom)); });
}

// Works from the cheap checks to the costly ones: headers, then the path, then the raw body, then
// the library. A wrong part name is therefore refused before the body is fetched.
Answer upload(const Request& req) {
    using platform::ipc::header;
    auto job = header(req, "job");
    if (!job) return bad(job.error());
    auto part = header(req, "part");
    if (!part) return bad(part.error());
    if (!job_ok(*job)) return bad("Bad recording.");
    std::optional<ChunkHeaders> chunk;
    if (*part == "chunk") {
        ChunkHeaders c;
        // Each pair holds a header name and a pointer into c, so one loop fills the three fields.
        // The first header that fails ends the upload, and chunk is set only once all three are
        // present.
        for (auto [name, out] :
             {std::pair{"file", &c.file}, std::pair{"upload", &c.upload}, std::pair{"n", &c.n}}) {
            auto v = header(req, name);
            if (!v) return bad(v.error());
            *out = std::move(*v);
        }
        chunk = std::move(c);
    }
    auto path = upload_path(*job, *part, chunk);
    if (!path) return bad("Bad part.");
    auto body = platform::ipc::raw_body(req);
    if (!body) return bad(body.error());
    auto lib = library::lib();
    if (!lib) return lib.error();
    return guarded([&] { return json_answer(put(**lib, *path, std::move(*body))); });
}

} // namespace

// A lone "+" is empty after the prefix is removed and gives none, and so does "++1", since only
// one sign is taken off.
std::optional<uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (unsigned char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Checked after every digit, so v cannot wrap however long the input is: 429496729
        // followed by a 6 becomes 4294967296, one above the limit, and is refused at once.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return uint32_t(v);
}

std::string encode(std::string_view s) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned so that those from 0x80 up still give table indexes from 0 to
    // 15. A "/" is 0x2F, which yields "2" and "F" and comes out as "%2F".
    for (unsigned char c : s) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out += char(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

// Only known part names yield a path. A chunk numbered "+07" of model.pth with upload id "a b"
// ends in "chunks/7?file=model.pth&upload=a%20b", because the number is parsed and printed again.
// The job goes in as given, so callers check it with job_ok first.
std::optional<std::string> upload_path(std::string_view job, std::string_view part,
                                       const std::optional<ChunkHeaders>& chunk) {
    const std::string base = "/custom/" + std::string(job) + "/";
    if (part == "consent" || part == "reading" || part == "upload")
        return base + std::string(part) + ".wav";
    if (part == "picture") return base + "picture.jpg";
    if (part == "model") return base + "model.pth";
    if (part == "index") return base + "model.index";
    if (part != "chunk" || !chunk) return std::nullopt;
    auto n = parse_u32(chunk->n);
    if (!n) return std::nullopt;
    // The file name enters the query without encoding, so only these two exact names may pass.
    if (chunk->file != "model.pth" && chunk->file != "model.index") return std::nullopt;
    // The limit counts the raw bytes; encoding can make the id up to three times as long.
    if (chunk->upload.empty() || chunk->upload.size() > 512) return std::nullopt;
    return base + "chunks/" + std::to_string(*n) + "?file=" + chunk->file +
           "&upload=" + encode(chunk->upload);
}

void register_commands(platform::ipc::Commands& table) {
    table.add({"community_call", Run::Pool, [](const Request& r) { return json_call(r, false); }});
    table.add({"custom_call", Run::Pool, [](const Request& r) { return json_call(r, true); }});
    table.add({"custom_upload", Run::Pool, upload});
    table.add({"custom_take", Run::Pool, [](const Request& r) {
                   auto job = Args(r).need("job", pj::as_string);
                   if (!job_ok(job)) return bad("Bad voice.");
                   auto lib = library::lib();
                   if (!lib) return lib.error();
                   return guarded([&] {
                       return bytes_answer(get_bytes(**lib, "/custom/" + job + "/take.wav"));
                   });
               }});
    table.add({"voice_picture", Run::Pool, [](const Request& r) {
                   Args args(r);
                   auto id = args.need("voiceId", pj::as_string);
                   auto version = args.need("version", pj::as_string);
                   auto shared = args.opt("shared", pj::as_bool);
                   // Both values become part of a file name on disk as well as of a URL, so they
                   // are checked before either is built.
                   if (!picture_id_ok(id) || !version_ok(version)) return bad("Bad picture.");
                   auto lib = library::lib();
                   if (!lib) return lib.error();
                   return guarded(
                       [&] { return bytes_answer(voice_picture(**lib, id, version, shared)); });
               }});
    table.add({"custom_picture", Run::Pool, [](const Request& r) {
                   auto job = Args(r).need("job", pj::as_string);
                   if (!job_ok(job)) return bad("Bad voice.");
                   auto lib = library::lib();
                   if (!lib) return lib.error();
                   return guarded([&] { return bytes_answer(custom_picture(**lib, job)); });
               }});
    table.add({"record_start", Run::Pool, [](const Request& r) {
                   auto input = Args(r).opt("inputId", pj::as_string);
                   auto done = record_start(input);
                   return done ? Answer::null() : Answer::error(done.error());
               }});
    // Answers at once instead of going to the pool: it holds the recorder's lock briefly and does
    // not wait for the capture thread. The page gets null when idle, else an array with the peak
    // first and the seconds second.
    table.add({"record_level", Run::Now, [](const Request&) {
                   auto level = record_level();
                   if (!level) return Answer::null();
                   Json pair = Json::array();
                   pair.push_back(pj::f32(level->first));
                   pair.push_back(pj::f32(level->second));
                   return Answer::json(std::move(pair));
               }});
    table.add({"record_stop", Run::Pool, [](const Request&) {
                   auto wav = record_stop();
                   return wav ? Answer::bytes(std::move(*wav)) : Answer::error(wav.error());
               }});
}

} // namespace community
