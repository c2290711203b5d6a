// The one place where every subsystem plugs its command bodies into the
// table; the window and orvanta-headless both build their dispatcher with it.
#pragma once

#include "client/app/dispatcher.hpp"

namespace orvanta::client {

// Registers the bodies of every subsystem built into the program. A command
// without a body keeps its entry and answers that it is not available.
void register_all_commands(CommandTable& table);

}  // namespace orvanta::client
