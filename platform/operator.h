// What differs between systems in how an operator runs the server: the
// words --help uses for stopping and reloading it, how a file is closed to
// other users, and the buffering of the standard streams that carry its log
// lines. No OS header here.
#pragma once

#include <string>

namespace plat {

// How a headless server is ended, for the --headless row of --help
// ("until SIGTERM/SIGINT or 'sharetgt stop'" on POSIX; Ctrl+C, the service
// manager's Stop or 'sharetgt stop' on Windows).
const char* headless_end_help();

// A paragraph for --help: what stops and what reloads the headless server
// on this system, each line ended by '\n'.
const char* stop_reload_help();

// The command (or steps) that makes path readable by its owner only, for
// warnings about a configuration file that holds secrets.
std::string owner_only_hint(const std::string& path);

// Makes stdout and stderr hand over every line as it is written, also when
// they are a pipe or the service manager's log stream (a failed login must
// show when it happens, not when a buffer fills). Call once at start.
void stdio_line_buffered();

// True when standard error is the service manager's log stream (systemd's
// journal, which reads a "<3>"-style severity at the start of a line).
bool stderr_is_journal();

}  // namespace plat
