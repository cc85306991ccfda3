// Self-pipe: the handlers only set flags and write a byte, which is all a
// signal handler may safely do; signals_wait() polls the pipe.
#include "platform/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/error.h"

namespace plat {
int posix_error(int e);

namespace {

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;
std::atomic<bool> g_installed{false};

void on_signal(int sig) {
    int saved = errno;
    if (sig == SIGHUP)
        g_reload = 1;
    else
        g_stop = 1;
    if (g_pipe[1] >= 0) {
        char c = 1;
        ssize_t ignored = write(g_pipe[1], &c, 1);
        (void)ignored;
    }
    errno = saved;
}

void drain() {
    char buf[64];
    while (read(g_pipe[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace

int signals_install() {
    if (g_installed.exchange(true)) return 0;
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_installed = false;
        return posix_error(errno);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigaction(sig, &sa, nullptr) != 0) return posix_error(errno);
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void signals_request_stop() { on_signal(SIGTERM); }

int signals_wait(int timeout_ms) {
    if (!g_stop && !g_reload && g_pipe[0] >= 0 && timeout_ms > 0) {
        pollfd p{g_pipe[0], POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        (void)r;  // EINTR just means a signal came: the flags say which
    }
    if (g_pipe[0] >= 0) drain();
    if (g_stop) return kSignalStop;
    if (g_reload) {
        g_reload = 0;
        return kSignalReload;
    }
    return kSignalNone;
}

}  // namespace plat
