// LD_PRELOAD shim for the real-initiator tests: binds every IPv4 socket the
// program connects to a chosen source address before connect(), so one
// machine can play several client PCs (127.0.0.2, 127.0.0.3, ...). The
// address comes from QV_BIND_SRC; without it connect() is untouched.
// Test tool only: it is never linked into the programs.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    using connect_fn = int (*)(int, const struct sockaddr*, socklen_t);
    static connect_fn real = reinterpret_cast<connect_fn>(dlsym(RTLD_NEXT, "connect"));
    const char* src = getenv("QV_BIND_SRC");
    if (src && *src && addr && addr->sa_family == AF_INET) {
        sockaddr_in local;
        memset(&local, 0, sizeof local);
        local.sin_family = AF_INET;
        local.sin_port = 0;
        // A bad address or a failed bind leaves the socket as it was: the test
        // then sees the wrong source address and fails there, visibly.
        if (inet_pton(AF_INET, src, &local.sin_addr) == 1)
            (void)bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    return real(fd, addr, len);
}
