/* LD_PRELOAD shim for the benchmark's load generators: binds every IPv4
 * socket that connects to a loopback address to the source address in
 * QV_BIND_ADDR (any 127.x.y.z) first, so that one machine can play many
 * client PCs. The target tells clients apart by their address (one live
 * connection and one overlay per address), so without this every simulated
 * client would cut the previous one off.
 *
 * By nature this wraps the C library's connect(), so it is the one file of
 * the benchmarks that uses the OS socket headers directly. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

typedef int (*connect_fn)(int, const struct sockaddr*, socklen_t);

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    static connect_fn real_connect;
    if (!real_connect) real_connect = (connect_fn)dlsym(RTLD_NEXT, "connect");
    const char* want = getenv("QV_BIND_ADDR");
    if (want && *want && addr && addr->sa_family == AF_INET && len >= (socklen_t)sizeof(struct sockaddr_in)) {
        const struct sockaddr_in* to = (const struct sockaddr_in*)addr;
        if ((ntohl(to->sin_addr.s_addr) >> 24) == 127) {
            struct sockaddr_in from;
            memset(&from, 0, sizeof from);
            from.sin_family = AF_INET;
            from.sin_port = 0;
            if (inet_pton(AF_INET, want, &from.sin_addr) != 1 || (ntohl(from.sin_addr.s_addr) >> 24) != 127) {
                fprintf(stderr, "srcbind: QV_BIND_ADDR=%s is not a 127.x.y.z address\n", want);
                errno = EINVAL;
                return -1;
            }
            if (bind(fd, (const struct sockaddr*)&from, sizeof from) != 0 && errno != EINVAL) {
                /* EINVAL: already bound (a reconnect on the same socket); keep that address */
                int e = errno;
                fprintf(stderr, "srcbind: bind to %s failed: %s\n", want, strerror(e));
                errno = e;
                return -1;
            }
        }
    }
    return real_connect(fd, addr, len);
}
