/*
 * Fills one command table by passing it in turn to the virtual microphone, hotkey, control server
 * and updater modules, which add their own entries.
 */
#include "desktop/commands.hpp"

#include "desktop/control.hpp"
#include "desktop/hotkeys.hpp"
#include "desktop/updater.hpp"
#include "desktop/virtual_mic_commands.hpp"
#include "platform/ipc/ipc.hpp"

namespace desktop {

void register_commands(platform::ipc::Commands& table) {
    virtual_mic::register_commands(table);
    hotkeys::register_commands(table);
    control::register_commands(table);
    updater::register_commands(table);
}

} // namespace desktop
