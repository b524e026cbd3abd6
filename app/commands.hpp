// The dispatcher over the program's one command table. Each folder adds its commands through
// its register_commands(platform::ipc::Commands&), which start-up calls with this table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/ipc.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/shell.hpp"

namespace app {

using platform::ipc::Answer;
using platform::ipc::ArgError;
using platform::ipc::Args;
using platform::ipc::Body;
using platform::ipc::Bytes;
using platform::ipc::Command;
using platform::ipc::header;
using platform::ipc::raw_body;
using platform::ipc::Request;
using platform::ipc::Run;
using platform::json::Json;

// The program's command table.
platform::ipc::Commands& commands();
// Shorthands over commands().
void add_command(Command c);
std::optional<Command> lookup_command(std::string_view name);
std::vector<std::string> command_names();

// The dispatcher the shell calls for every request. Answers false, leaving the request
// unanswered, when no command has that exact name. Otherwise the request gets exactly one
// answer: a Now body runs on the calling thread before this returns; a Task body on the async
// runtime; a Pool body on the blocking pool. An argument error answers its text; any other
// exception escaping a body answers its text and is reported as a panic.
bool invoke_handler(Request req, platform::shell::Responder respond);

// Registers this folder's own commands: window_ready, open_voice_settings and the session and
// voice commands.
void register_commands(platform::ipc::Commands& table);

} // namespace app
