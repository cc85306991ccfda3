/*
 * Sets the calling thread's scheduling priority to above normal, below normal or idle; each setter
 * returns 0 on success, or win_last_error's code when SetThreadPriority fails.
 */
#include "platform/thread.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace plat {
int win_last_error();

int raise_thread_priority() {
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) ? 0 : win_last_error();
}

int lower_thread_priority() {
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) ? 0 : win_last_error();
}

int idle_thread_priority() {
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE) ? 0 : win_last_error();
}

}  // namespace plat
