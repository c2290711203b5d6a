// The one place where every subsystem plugs its command bodies into the
// table; the window and orvanta-headless both build their dispatcher with it.
#pragma once

#include "client/app/app.hpp"
#include "client/app/dispatcher.hpp"

namespace orvanta::client {

// Registers the bodies of every subsystem built into the program, then
// requires them as `require_registered` does.
void register_all_commands(CommandTable& table);

// Throws std::logic_error naming every registration the table refused (a
// name not in the command list, a body of the wrong mode, an unknown
// argument key): such a fault must stop the program at its start, not leave a
// command that answers nothing useful.
void require_registered(const CommandTable& table);

// The program's exit, in this order: the screen share stops and its threads
// are joined; the voice session ends and its audio engine stops with its
// threads joined; the servers' session tasks end; the task runtime's threads
// are joined. A session that does not end within a few seconds is left to
// the runtime's end.
void shut_down_app(App& app);

}  // namespace orvanta::client
