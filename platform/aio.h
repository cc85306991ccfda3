// Asynchronous positional reads of files and volumes: start a read, get
// called back once when it is done. The server's read-ahead uses it to fill
// cache blocks in the background while connection threads go on sending.
//
// The shape is what both systems give directly: on posix a few pool threads
// run pread; on Windows each read is an overlapped ReadFile on a handle bound
// to the pool's completion port, and the pool's threads take the completions.
// No OS header here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/volume.h"

namespace plat {

struct aio_pool;  // opaque

// Called exactly once for every read that aio_read accepted, on one of the
// pool's threads (never inside aio_read). result: the bytes read (fewer than
// asked only at the end of the file), or a negative plat code;
// kErrInterrupted when the pool was destroyed before the read started.
using aio_done_fn = void (*)(void* ctx, int result);

// A pool with `threads` I/O threads (at least 1) that holds at most
// `max_pending` reads at a time, started or not (at least 1). Null when the
// system refused the threads. Thread-safe.
[[nodiscard]] aio_pool* aio_pool_create(int threads, int max_pending);

// Starts reading len bytes (at most INT32_MAX) at offset of h into buf.
// 0: accepted; done(ctx, result) follows, and buf and h must stay valid
// until it has returned. kErrBusy: the pool already holds max_pending reads
// (or is being destroyed); done is not called. Give a pool handles of its
// own, opened for it with volume_open: on Windows a handle is tied to one
// completion port for good. Thread-safe.
[[nodiscard]] int aio_read(aio_pool* pool, file_handle h, void* buf, size_t len, uint64_t offset,
                           aio_done_fn done, void* ctx);

// Takes back the read accepted with ctx when no pool thread has started it
// yet, so the caller can do it at once itself instead of waiting for the
// pool: 0, and done will not be called for it; kErrBusy when it has started
// (or, on Windows, always: the system started it in aio_read). The caller
// must know the read is not done: ctx is only compared, and a ctx that was
// freed and used again for a new read would take that one. Thread-safe.
[[nodiscard]] int aio_take(aio_pool* pool, void* ctx);

// Reads accepted and not yet completed. Thread-safe.
int aio_pending(aio_pool* pool);

// Destroys the pool: reads not yet started complete with kErrInterrupted,
// running ones are waited for, then the threads end. Every done call has
// returned when this returns. Not from a pool thread (a done function).
void aio_pool_destroy(aio_pool* pool);

}  // namespace plat
