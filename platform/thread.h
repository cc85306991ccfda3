// Thread helpers of the platform.
#pragma once

namespace plat {

// Raises the calling thread's scheduling priority one step above normal.
// Best effort: 0 when raised, a negative code when the system refused
// (callers go on at normal priority).
int raise_thread_priority();

}  // namespace plat
