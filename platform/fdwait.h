// Waiting for one descriptor to become ready, for event-driven clients that
// hand a library's socket to the caller (the benchmark load generator).
#pragma once

namespace plat {

// Readiness bits, the values the platform's poll uses (a client library that
// reports "which events" in the platform's own bits can pass them through).
int fd_event_in();
int fd_event_out();

// Waits up to timeout_ms (negative: no limit) until fd is ready for any of
// events. Writes nothing. Returns the ready bits (0 on time-out), or a
// negative plat code (kErrInterrupted when a signal broke the wait).
// Thread-safe.
[[nodiscard]] int wait_fd(int fd, int events, int timeout_ms);

}  // namespace plat
