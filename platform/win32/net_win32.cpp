// Winsock 2 sockets. A SOCKET value is kept in an int: the values Windows
// hands out are small kernel handle numbers.
#include "platform/net.h"

// winsock2.h must come before windows.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <mutex>
#include <set>

#include "platform/detail/sockaddr.h"
#include "platform/error.h"

namespace plat {
int win_error(unsigned long e);

// Our buffer descriptor is laid out as Winsock's WSABUF, so a list goes to
// WSASend/WSARecv as it is.
static_assert(sizeof(net_buf) == sizeof(WSABUF), "net_buf must match WSABUF");
static_assert(offsetof(net_buf, len) == offsetof(WSABUF, len), "net_buf.len must match WSABUF.len");
static_assert(offsetof(net_buf, addr) == offsetof(WSABUF, buf), "net_buf.addr must match WSABUF.buf");

namespace {

int fail() { return win_error(static_cast<unsigned long>(WSAGetLastError())); }

SOCKET sk(int s) { return static_cast<SOCKET>(static_cast<unsigned int>(s)); }

// Listening sockets that net_abort has stopped: accept waits in short slices
// and leaves when its socket is here, since shutdown does not wake a
// blocked accept on Windows.
std::mutex g_abort_mu;
std::set<int> g_aborted;  // guarded by g_abort_mu

bool aborted(int sock) {
    std::lock_guard<std::mutex> lk(g_abort_mu);
    return g_aborted.count(sock) != 0;
}

constexpr int kAcceptSliceMs = 200;

using detail::to_plat_addr;

int sockaddr_of(const char* address, uint16_t port, sockaddr_in* sa) {
    return detail::ipv4_sockaddr(address, port, sa) ? 0 : win_error(WSAEINVAL);
}

int socket_addr4(int (WSAAPI* query)(SOCKET, sockaddr*, int*), int sock, uint32_t* address, uint16_t* port) {
    sockaddr_in sa;
    int len = sizeof sa;
    if (query(sk(sock), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail();
    if (sa.sin_family != AF_INET) return win_error(WSAEAFNOSUPPORT);
    if (address) *address = to_plat_addr(sa.sin_addr);
    if (port) *port = ntohs(sa.sin_port);
    return 0;
}

}  // namespace

int net_startup() {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA d;
        int rc = WSAStartup(MAKEWORD(2, 2), &d);
        if (rc != 0) {
            result = win_error(static_cast<unsigned long>(rc));
        } else if (LOBYTE(d.wVersion) != 2) {
            WSACleanup();
            result = win_error(WSAVERNOTSUPPORTED);
        }
    });
    return result;
}

int net_socket_tcp4() {
    if (int rc = net_startup(); rc != 0) return rc;
    // Overlapped, so that the send and receive time-outs apply and pending
    // calls can be cancelled; not inherited by programs we start.
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail();
    return static_cast<int>(s);
}

int net_bind4(int sock, const char* address, uint16_t port) {
    sockaddr_in sa;
    int rc = sockaddr_of(address, port, &sa);
    if (rc < 0) return rc;
    // No other program may bind the same port beside us, not even with
    // SO_REUSEADDR.
    BOOL one = TRUE;
    (void)setsockopt(sk(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (bind(sk(sock), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail();
    return 0;
}

int net_listen(int sock, int backlog) { return listen(sk(sock), backlog) == 0 ? 0 : fail(); }

int net_accept(int sock) {
    for (;;) {
        if (aborted(sock)) return win_error(WSAEINTR);
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(sk(sock), &rd);
        timeval tv{0, kAcceptSliceMs * 1000};
        int r = select(0, &rd, nullptr, nullptr, &tv);
        if (r < 0) return fail();
        if (r == 0) continue;
        if (aborted(sock)) return win_error(WSAEINTR);
        sockaddr_storage sa;  // IPv4 or IPv6
        int len = sizeof sa;
        SOCKET s = accept(sk(sock), reinterpret_cast<sockaddr*>(&sa), &len);
        if (s != INVALID_SOCKET) {
            SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
            return static_cast<int>(s);
        }
        int e = WSAGetLastError();
        // A connection reset before we took it: wait for the next one.
        if (e == WSAECONNRESET || e == WSAEWOULDBLOCK) continue;
        return win_error(static_cast<unsigned long>(e));
    }
}

int net_connect4(int sock, const char* address, uint16_t port) {
    sockaddr_in sa;
    int rc = sockaddr_of(address, port, &sa);
    if (rc < 0) return rc;
    for (;;) {
        if (connect(sk(sock), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
        if (WSAGetLastError() != WSAEINTR) return fail();
    }
}

int net_local_addr4(int sock, uint32_t* address, uint16_t* port) {
    return socket_addr4(getsockname, sock, address, port);
}

int net_peer_addr4(int sock, uint32_t* address, uint16_t* port) {
    return socket_addr4(getpeername, sock, address, port);
}

int net_set_nodelay(int sock, bool on) {
    BOOL v = on ? TRUE : FALSE;
    return setsockopt(sk(sock), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v) == 0
               ? 0
               : fail();
}

int net_set_linger(int sock, bool on, int seconds) {
    linger l;
    l.l_onoff = on ? 1 : 0;
    l.l_linger = static_cast<u_short>(seconds < 0 ? 0 : seconds > 65535 ? 65535 : seconds);
    return setsockopt(sk(sock), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) == 0 ? 0
                                                                                                            : fail();
}

int net_set_keepalive(int sock, bool on, int idle_ms, int interval_ms) {
    tcp_keepalive ka;
    ka.onoff = on ? 1 : 0;
    ka.keepalivetime = static_cast<ULONG>(idle_ms > 0 ? idle_ms : 1);
    ka.keepaliveinterval = static_cast<ULONG>(interval_ms > 0 ? interval_ms : 1);
    DWORD got = 0;
    if (WSAIoctl(sk(sock), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr) != 0)
        return fail();
    return 0;
}

static int set_timeout(int sock, int opt, int ms) {
    DWORD v = static_cast<DWORD>(ms < 0 ? 0 : ms);
    return setsockopt(sk(sock), SOL_SOCKET, opt, reinterpret_cast<const char*>(&v), sizeof v) == 0 ? 0 : fail();
}

int net_set_send_timeout(int sock, int ms) { return set_timeout(sock, SO_SNDTIMEO, ms); }
int net_set_recv_timeout(int sock, int ms) { return set_timeout(sock, SO_RCVTIMEO, ms); }

int net_sendv(int sock, const net_buf* bufs, int count) {
    if (count <= 0) return win_error(WSAEINVAL);
    for (;;) {
        DWORD n = 0;
        if (WSASend(sk(sock), reinterpret_cast<WSABUF*>(const_cast<net_buf*>(bufs)), static_cast<DWORD>(count), &n,
                    0, nullptr, nullptr) == 0)
            return static_cast<int>(n);
        if (WSAGetLastError() != WSAEINTR || aborted(sock)) return fail();
    }
}

int net_recvv(int sock, const net_buf* bufs, int count) {
    if (count <= 0) return win_error(WSAEINVAL);
    for (;;) {
        DWORD n = 0;
        DWORD flags = 0;
        if (WSARecv(sk(sock), reinterpret_cast<WSABUF*>(const_cast<net_buf*>(bufs)), static_cast<DWORD>(count), &n,
                    &flags, nullptr, nullptr) == 0)
            return static_cast<int>(n);
        int e = WSAGetLastError();
        // A graceful close seen as a disconnect error is still "peer closed".
        if (e == WSAEDISCON) return 0;
        if (e != WSAEINTR || aborted(sock)) return fail();
    }
}

int net_pending_input(int sock) {
    u_long n = 0;
    if (ioctlsocket(sk(sock), FIONREAD, &n) != 0) return fail();
    return n > 0x7FFFFFFFul ? 0x7FFFFFFF : static_cast<int>(n);
}

int net_abort(int sock) {
    {
        std::lock_guard<std::mutex> lk(g_abort_mu);
        g_aborted.insert(sock);
    }
    // shutdown fails later sends and receives at once; CancelIoEx wakes a
    // call already blocked in another thread (the blocking calls wait on
    // overlapped I/O inside Winsock).
    int rc = shutdown(sk(sock), SD_BOTH) == 0 ? 0 : fail();
    CancelIoEx(reinterpret_cast<HANDLE>(sk(sock)), nullptr);
    // A listening socket is not connected: shutdown refuses it, the flag
    // above is what stops its accept.
    if (rc != 0 && WSAGetLastError() == WSAENOTCONN) rc = 0;
    return rc;
}

int net_close(int sock) {
    {
        std::lock_guard<std::mutex> lk(g_abort_mu);
        g_aborted.erase(sock);
    }
    return closesocket(sk(sock)) == 0 ? 0 : fail();
}

// --- IPv6 and several listening sockets ---

bool net_is_address(const std::string& text, bool* ipv6) {
    if (net_startup() != 0) return false;
    return detail::ip_address_text(text, ipv6);
}

int net_socket_tcp_for(const char* address) {
    if (int rc = net_startup(); rc != 0) return rc;
    const bool v6 = address && strchr(address, ':');
    SOCKET s = WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail();
    if (v6) {
        DWORD one = 1;
        (void)setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    }
    return static_cast<int>(s);
}

int net_bind(int sock, const char* address, uint16_t port) {
    if (!address || !strchr(address, ':')) return net_bind4(sock, address, port);
    sockaddr_in6 sa;
    memset(&sa, 0, sizeof sa);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (inet_pton(AF_INET6, address, &sa.sin6_addr) != 1) return win_error(WSAEINVAL);
    BOOL one = TRUE;
    (void)setsockopt(sk(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (bind(sk(sock), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail();
    return 0;
}

namespace {

int socket_text(int (WSAAPI* query)(SOCKET, sockaddr*, int*), int sock, std::string* address, uint16_t* port) {
    sockaddr_storage ss;
    int len = sizeof ss;
    if (query(sk(sock), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail();
    return detail::sockaddr_text(ss, address, port) ? 0 : win_error(WSAEAFNOSUPPORT);
}

}  // namespace

int net_local_text(int sock, std::string* address, uint16_t* port) {
    return socket_text(getsockname, sock, address, port);
}

int net_peer_text(int sock, std::string* address, uint16_t* port) {
    return socket_text(getpeername, sock, address, port);
}

int net_wait_listening(const int* socks, int count, int timeout_ms) {
    if (count < 1 || count > 16) return win_error(WSAEINVAL);
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        // An aborted listener counts as ready: its accept then fails at once.
        for (int i = 0; i < count; ++i)
            if (aborted(socks[i])) return i;
        int slice = kAcceptSliceMs;
        if (timeout_ms >= 0) {
            ULONGLONG now = GetTickCount64();
            if (now >= until) return kErrTimedOut;
            if (until - now < static_cast<ULONGLONG>(slice)) slice = static_cast<int>(until - now);
        }
        fd_set rd;
        FD_ZERO(&rd);
        for (int i = 0; i < count; ++i) FD_SET(sk(socks[i]), &rd);
        timeval tv{0, slice * 1000};
        int r = select(0, &rd, nullptr, nullptr, &tv);
        if (r < 0) return fail();
        for (int i = 0; i < count && r > 0; ++i)
            if (FD_ISSET(sk(socks[i]), &rd)) return i;
    }
}

}  // namespace plat
