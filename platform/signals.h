// Process signals as a waitable event: the headless server ends on an
// interrupt or terminate request and runs its update action on a hang-up.
#pragma once

namespace plat {

enum : int {
    kSignalNone = 0,
    kSignalStop = 1,    // SIGINT or SIGTERM
    kSignalReload = 2,  // SIGHUP
};

// Routes SIGINT, SIGTERM and SIGHUP to the event below and ignores SIGPIPE
// (a client that vanishes must not end the server). Call once, before
// threads start. Returns 0 or a negative plat code.
[[nodiscard]] int signals_install();

// Waits up to timeout_ms (0: no wait) for a signal and takes it: returns
// kSignalStop if a stop is pending (it stays pending, so every later call
// sees it too), else kSignalReload once per hang-up received since the last
// call (hang-ups arriving together are merged), else kSignalNone.
// Thread-safe.
int signals_wait(int timeout_ms);

// Raises the stop event from inside the process, as SIGTERM would.
void signals_request_stop();

}  // namespace plat
