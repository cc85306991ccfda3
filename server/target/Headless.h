// The server without a window: starts the service from the program folder's
// configuration and serves until told to stop.
#pragma once

#include <cstdio>

struct server_options;

// A named command (status, clients, disconnect, update, reload, stop) sent to
// the server running with this program folder; the answer goes to out,
// failures to err. Returns the process exit code: 0 done, 1 no server / the
// server refused or found nothing to cut, 2 unknown command.
int headless_command(const server_options& opt, std::FILE* out, std::FILE* err);

// --check-config: prints every problem of the program folder's
// configuration (service_check_config), one per line, then a verdict line.
// Returns 0 when the service would start and serve every disk, else 1.
int headless_check_config(std::FILE* out);

// Runs the headless server on the calling thread: installs the signal
// handlers, opens the command channel for the program folder, runs Start
// service, then serves until SIGINT/SIGTERM or command 123, which run Stop
// service. SIGHUP runs the non-destructive reload (service_reload). A configuration with a fatal
// problem (service_check_config) is refused before anything starts: every
// problem goes to err and to the log. Start failures and warnings are
// written to err. Returns the process exit code: 0 after a stop, 1 when the
// start failed (or another server already uses this program folder),
// kExitStopUnfinished when the stop failed or left threads running.
// Call once per process, before any other thread starts.
int headless_run(std::FILE* err);
