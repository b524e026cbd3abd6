/*
 * Fills the command table with the front end's voice commands and turns their results into
 * answers. A body reads its arguments through Args, hands the current LIBRARY pointer to the
 * function that does the work, and maps success to JSON, null or bytes and failure to an error
 * answer. Downloads and samples may wait on the network and run with Run::Pool, while cancelling
 * runs with Run::Now. No state is kept here: the library pointer is read anew on each call,
 * because it can still be empty during start-up.
 */
#include "library/commands.hpp"

#include "library/downloads.hpp"
#include "library/installed.hpp"
#include "library/library.hpp"
#include "platform/ipc/ipc.hpp"

namespace library {

namespace pj = platform::json;
using platform::ipc::Answer;

namespace {

Answer not_ready() { return Answer::error_record("not_ready", "Voices aren't ready yet."); }

// Lets any JSON value through undecoded, so the voice reaches add_community_voice whatever its
// shape.
Json any_value(const Json& v) { return v; }

} // namespace

// The returned pointer shares ownership, so the library outlives a command body that holds it.
std::expected<std::shared_ptr<Library>, Answer> lib() {
    if (auto l = LIBRARY.get()) return l;
    return std::unexpected(not_ready());
}

void register_commands(platform::ipc::Commands& table) {
    table.add({"list_voices", platform::ipc::Run::Now, [](const platform::ipc::Request&) {
                   return Answer::json(list_voices(LIBRARY.get()));
               }});
    table.add({"remove_voice", platform::ipc::Run::Now, [](const platform::ipc::Request& req) {
                   platform::ipc::Args args(req);
                   auto id = args.need("voiceId", pj::as_string);
                   auto r = remove_voice(LIBRARY.get(), id, resource_voices());
                   return r ? Answer::null() : Answer::error(r.error());
               }});
    table.add(
        {"add_community_voice", platform::ipc::Run::Now, [](const platform::ipc::Request& req) {
             platform::ipc::Args args(req);
             Json voice = args.need("voice", any_value);
             auto r = add_community_voice(LIBRARY.get(), voice, resource_voices());
             return r ? Answer::json(*r) : Answer::error(r.error());
         }});
    table.add({"refresh_my_voices", platform::ipc::Run::Pool, [](const platform::ipc::Request&) {
                   auto lib = LIBRARY.get();
                   if (!lib) return not_ready();
                   auto r = refresh_my_voices(lib, resource_voices());
                   return r ? Answer::json(*r) : Answer::error(r.error());
               }});
    // A failure keeps its code, such as "busy" or "rate_limited", so the page can tell cases apart
    // without reading the message.
    table.add({"download_voice", platform::ipc::Run::Pool, [](const platform::ipc::Request& req) {
                   platform::ipc::Args args(req);
                   auto id = args.need("voiceId", pj::as_string);
                   auto r = download_voice(LIBRARY.get(), id, resource_voices());
                   if (r) return Answer::null();
                   return Answer::error_record(r.error().code, r.error().message);
               }});
    // Only raises a flag and answers null at once, also when no download of that voice runs; the
    // download ends later with its own answer.
    table.add({"cancel_download", platform::ipc::Run::Now, [](const platform::ipc::Request& req) {
                   platform::ipc::Args args(req);
                   cancel_download(args.need("voiceId", pj::as_string));
                   return Answer::null();
               }});
    table.add({"voice_sample", platform::ipc::Run::Pool, [](const platform::ipc::Request& req) {
                   platform::ipc::Args args(req);
                   auto id = args.need("voiceId", pj::as_string);
                   auto r = voice_sample(LIBRARY.get(), id);
                   if (!r) return Answer::error(r.error());
                   return Answer::bytes(platform::ipc::Bytes(r->begin(), r->end()));
               }});
}

} // namespace library
