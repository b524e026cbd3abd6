#pragma once

#include "account/account.hpp"
#include "platform/ipc/ipc.hpp"

namespace account {

// account_state, sign_in, google_sign_in, google_sign_in_cancel, sign_out, reset_password and
// track_event.
void register_account_commands(platform::ipc::Commands& table);

// The google_sign_in command's work with a given opener: its usage events, the refresh of the
// own voices, and its answer.
platform::ipc::Answer google_sign_in_command(const Opener& open, GoogleOptions options);

} // namespace account
