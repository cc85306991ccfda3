// Readiness of one socket through WSAPoll (only sockets can be waited on).
#include "platform/fdwait.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

namespace plat {
int win_error(unsigned long e);

int fd_event_in() { return POLLRDNORM; }
int fd_event_out() { return POLLWRNORM; }

int wait_fd(int fd, int events, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(static_cast<unsigned int>(fd));
    p.events = static_cast<SHORT>(events & (POLLRDNORM | POLLWRNORM));
    int r = WSAPoll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (r < 0) return win_error(static_cast<unsigned long>(WSAGetLastError()));
    if (r == 0) return 0;
    // Hang-up and error count as readable: the next receive reports them.
    int got = p.revents & (POLLRDNORM | POLLWRNORM);
    if (p.revents & (POLLHUP | POLLERR)) got |= events & POLLRDNORM;
    return got ? got : p.revents;
}

}  // namespace plat
