#include "platform/thread.h"

#include <errno.h>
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

}  // namespace plat
