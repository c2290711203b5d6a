// Variables the program sets in its own environment for itself and for the
// processes of its web view, which inherit it. Programs started for the
// user (the browser for a link, the program for a file, the file manager)
// get the environment without them.
#pragma once

#include <string>
#include <vector>

namespace orvanta::platform {

// Sets `name` to `value` unless the user set it: a value the user set stays
// in force and goes on to started programs. Only while no other thread runs.
void set_for_own_processes(const char* name, const char* value);

// The names set through set_for_own_processes.
std::vector<std::string> own_process_variables();

// The environment for a started program: this process's own, without the
// variables set through set_for_own_processes ("NAME=value" entries).
std::vector<std::string> started_program_environment();

}  // namespace orvanta::platform
