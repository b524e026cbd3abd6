#include "library/commands.hpp"

#include "app/commands.hpp"
#include "library/downloads.hpp"
#include "library/installed.hpp"
#include "library/library.hpp"

namespace library {

namespace pj = platform::json;
using app::Answer;

namespace {

Answer not_ready() { return Answer::error_record("not_ready", "Voices aren't ready yet."); }

Json any_value(const Json& v) { return v; }

} // namespace

void register_commands() {
    app::add_command({"list_voices", app::Run::Now, [](const app::Request&) {
                          return Answer::json(list_voices(LIBRARY.get()));
                      }});
    app::add_command({"remove_voice", app::Run::Now, [](const app::Request& req) {
                          app::Args args(req);
                          auto id = args.need("voiceId", pj::as_string);
                          auto r = remove_voice(LIBRARY.get(), id, resource_voices());
                          return r ? Answer::null() : Answer::error(r.error());
                      }});
    app::add_command({"add_community_voice", app::Run::Now, [](const app::Request& req) {
                          app::Args args(req);
                          Json voice = args.need("voice", any_value);
                          auto r = add_community_voice(LIBRARY.get(), voice, resource_voices());
                          return r ? Answer::json(*r) : Answer::error(r.error());
                      }});
    app::add_command({"refresh_my_voices", app::Run::Pool, [](const app::Request&) {
                          auto lib = LIBRARY.get();
                          if (!lib) return not_ready();
                          auto r = refresh_my_voices(lib, resource_voices());
                          return r ? Answer::json(*r) : Answer::error(r.error());
                      }});
    app::add_command({"download_voice", app::Run::Pool, [](const app::Request& req) {
                          app::Args args(req);
                          auto id = args.need("voiceId", pj::as_string);
                          auto r = download_voice(LIBRARY.get(), id, resource_voices());
                          if (r) return Answer::null();
                          return Answer::error_record(r.error().code, r.error().message);
                      }});
    app::add_command({"cancel_download", app::Run::Now, [](const app::Request& req) {
                          app::Args args(req);
                          cancel_download(args.need("voiceId", pj::as_string));
                          return Answer::null();
                      }});
    app::add_command({"voice_sample", app::Run::Pool, [](const app::Request& req) {
                          app::Args args(req);
                          auto id = args.need("voiceId", pj::as_string);
                          auto r = voice_sample(LIBRARY.get(), id);
                          if (!r) return Answer::error(r.error());
                          return Answer::bytes(app::Bytes(r->begin(), r->end()));
                      }});
}

} // namespace library
