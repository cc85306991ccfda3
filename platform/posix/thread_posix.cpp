#include "platform/thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {
int posix_error(int e);

int raise_thread_priority() {
    // On Linux the nice value is per thread; one step up needs CAP_SYS_NICE,
    // so an unprivileged server simply stays at normal priority.
    const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    int cur = ::getpriority(PRIO_PROCESS, tid);
    if (cur == -1 && errno != 0) return posix_error(errno);
    if (::setpriority(PRIO_PROCESS, tid, cur - 1) != 0) return posix_error(errno);
    return 0;
}

int lower_thread_priority() {
    const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    int cur = ::getpriority(PRIO_PROCESS, tid);
    if (cur == -1 && errno != 0) return posix_error(errno);
    if (::setpriority(PRIO_PROCESS, tid, cur + 5 > 19 ? 19 : cur + 5) != 0) return posix_error(errno);
    return 0;
}

int idle_thread_priority() {
#ifdef SCHED_IDLE
    // Any thread may lower itself to SCHED_IDLE without privileges.
    sched_param sp{};
    sp.sched_priority = 0;
    const int rc = ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &sp);
    return rc == 0 ? 0 : posix_error(rc);
#else
    // The lowest nice value where the system has no idle class.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19) == 0 ? 0
                                                                                       : posix_error(errno);
#endif
}

}  // namespace plat
