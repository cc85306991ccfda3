// Thread helpers of the platform.
#pragma once

namespace plat {

// Raises the calling thread's scheduling priority one step above normal.
// Best effort: 0 when raised, a negative code when the system refused
// (callers go on at normal priority).
int raise_thread_priority();

// Lowers the calling thread's scheduling priority below normal, for
// background work that must yield to the threads serving clients without
// starving behind a busy machine: nice +5 on Linux, THREAD_PRIORITY_BELOW_NORMAL
// on Windows. Best effort: 0, or a negative code when the system refused.
int lower_thread_priority();

// Puts the calling thread at the system's lowest priority, for background
// work that should take only a processor nothing else wants: SCHED_IDLE on
// Linux, THREAD_PRIORITY_IDLE on Windows. Such a thread may wait as long as
// the machine stays busy, and cannot be raised again without privileges.
// Best effort: 0, or a negative code when the system refused.
int idle_thread_priority();

}  // namespace plat
