// The server without a window: starts the service from the program folder's
// configuration and serves until told to stop.
#pragma once

#include <cstdio>

// Runs the headless server on the calling thread: installs the signal
// handlers, opens the command channel for the program folder, runs Start
// service, then serves until SIGINT/SIGTERM or command 123, which run Stop
// service. SIGHUP runs the update action. Start failures and warnings are
// written to err. Returns the process exit code: 0 after a stop, 1 when the
// start failed (or another server already uses this program folder).
// Call once per process, before any other thread starts.
int headless_run(std::FILE* err);
