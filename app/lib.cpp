#include "app/lib.hpp"

#include "account/commands.hpp"
#include "app/commands.hpp"
#include "community/commands.hpp"
#include "desktop/commands.hpp"
#include "engine/commands.hpp"
#include "library/commands.hpp"
#include "speech/commands.hpp"
#include "voice/commands.hpp"
#include "frontend/config.hpp"
#include "platform/shell/shell.hpp"

namespace app {

// The minimal runner: the full start-up sequence comes with the app core.
int run(int argc, char** argv) {
    auto config = frontend::app_config();
    platform::shell::set_app_id(config.app_id);
    engine::register_commands();
    voice::register_commands();
    library::register_commands();
    speech::register_commands();
    desktop::register_commands();
    account::register_commands();
    community::register_commands();
    auto handler = [](platform::shell::Request req, platform::shell::Responder respond) {
        const Command* c = find_command(req.name);
        if (!c) return false;
        try {
            respond(c->body(req));
        } catch (const std::exception& e) {
            respond(Answer::error(e.what()));
        }
        return true;
    };
    return platform::shell::run(config, handler, {}, argc, argv);
}

} // namespace app
