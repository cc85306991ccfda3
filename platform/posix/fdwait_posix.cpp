#include "platform/fdwait.h"

#include <errno.h>
#include <poll.h>

namespace plat {
int posix_error(int e);

int fd_event_in() { return POLLIN; }
int fd_event_out() { return POLLOUT; }

int wait_fd(int fd, int events, int timeout_ms) {
    pollfd p{};
    p.fd = fd;
    p.events = static_cast<short>(events);
    int r = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (r < 0) return posix_error(errno);
    return r == 0 ? 0 : p.revents;
}

}  // namespace plat
