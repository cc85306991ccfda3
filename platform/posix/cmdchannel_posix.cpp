// Command channel on a unix stream socket in a private (0700) folder of the
// user, the first of these that can hold it: the runtime folder set by
// cmdchannel_set_runtime_dir (the installed service's /run/qvshare, which the
// unit's sandbox leaves writable and a root shell finds without any
// environment), $XDG_RUNTIME_DIR/qvshare, /tmp/qvshare-<uid>. A sender looks
// in the same folders in the same order. The socket's name is a hash of the
// key, so a long program folder never hits the 108-byte socket path limit. Both ends check the other's uid with
// SO_PEERCRED: the folder's mode keeps strangers out, the check keeps a
// wrongly set-up folder from being trusted.
//
// Wire format, little-endian:
//   request: "QVC1" | int32 number | uint32 len | len bytes of text
//   reply:   "QVR1" | int32 has_reply | int32 number | uint32 len | len bytes
#include "platform/cmdchannel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/detail/cmdframe.h"
#include "platform/error.h"

namespace plat {
int posix_error(int e);

struct cmdchannel {
    int fd = -1;       // listening socket
    std::string path;  // socket file, removed at close
};

namespace {

constexpr int kIoTimeoutMs = 2000;  // a peer that stalls mid-message is dropped after this

std::string g_runtime_dir;  // set before threads start

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The folder must be a real folder (not a link), ours and closed to others.
int check_private_dir(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return posix_error(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return posix_error(EACCES);
    return 0;
}

// The folders the channel may live in, first choice first.
std::vector<std::string> channel_dirs() {
    std::vector<std::string> dirs;
    if (!g_runtime_dir.empty()) dirs.push_back(g_runtime_dir);
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') {
        struct stat st;
        if (lstat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
            dirs.push_back(std::string(xdg) + "/qvshare");
    }
    dirs.push_back("/tmp/qvshare-" + std::to_string(static_cast<unsigned long>(geteuid())));
    return dirs;
}

std::string channel_path(const std::string& dir, const std::string& key) {
    char name[40];
    snprintf(name, sizeof name, "/%016llx.sock", static_cast<unsigned long long>(detail::fnv1a64(key)));
    return dir + name;
}

bool fill_addr(const std::string& path, sockaddr_un* sa) {
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    if (path.size() >= sizeof sa->sun_path) return false;
    memcpy(sa->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool peer_is_us(int fd, int64_t* pid = nullptr) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (pid) *pid = cred.pid;
    return cred.uid == geteuid();
}

// True when a server answers a connect on the socket at path.
bool live_socket(const std::string& path) {
    sockaddr_un sa;
    if (!fill_addr(path, &sa)) return false;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool live = connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(probe);
    return live;
}

// Waits for fd to be ready until deadline; 1 ready, 0 timed out, <0 error.
int wait_fd(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) return posix_error(errno);
    }
}

int read_full(int fd, void* buf, size_t n, int64_t deadline) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        int w = wait_fd(fd, POLLIN, deadline);
        if (w == 0) return kErrTimedOut;
        if (w < 0) return w;
        ssize_t r = recv(fd, p, n, 0);
        if (r == 0) return kErrClosed;
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return posix_error(errno);
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

int write_full(int fd, const void* buf, size_t n, int64_t deadline) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        int w = wait_fd(fd, POLLOUT, deadline);
        if (w == 0) return kErrTimedOut;
        if (w < 0) return w;
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return posix_error(errno);
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

}  // namespace

void cmdchannel_set_runtime_dir(const std::string& dir) { g_runtime_dir = dir; }

namespace {

// Opens the endpoint in one folder: 0, kErrInUse for a live server there, or
// the negative code of what failed (a read-only or foreign folder).
int open_in(const std::string& dir, const std::string& key, cmdchannel** out) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return posix_error(errno);
    if (int rc = check_private_dir(dir); rc != 0) return rc;
    std::string path = channel_path(dir, key);
    sockaddr_un sa;
    if (!fill_addr(path, &sa)) return posix_error(ENAMETOOLONG);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return posix_error(errno);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EADDRINUSE) {
            int rc = posix_error(errno);
            close(fd);
            return rc;
        }
        // A name is there: a live server answers a connect, a dead one's
        // leftover refuses it and may be replaced.
        if (live_socket(path)) {
            close(fd);
            return posix_error(EADDRINUSE);
        }
        unlink(path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            int rc = posix_error(errno);
            close(fd);
            return rc;
        }
    }
    chmod(path.c_str(), 0600);
    if (listen(fd, 8) != 0) {
        int rc = posix_error(errno);
        close(fd);
        unlink(path.c_str());
        return rc;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    *out = new cmdchannel{fd, path};
    return 0;
}

}  // namespace

int cmdchannel_open(const std::string& key, cmdchannel** out) {
    *out = nullptr;
    const std::vector<std::string> dirs = channel_dirs();
    // A server of this key in any of the folders holds it, wherever a new
    // one would go (one started before the runtime folder existed).
    for (const std::string& dir : dirs)
        if (check_private_dir(dir) == 0 && live_socket(channel_path(dir, key))) return posix_error(EADDRINUSE);
    int first_rc = 0;
    int first_errno = 0;
    for (const std::string& dir : dirs) {
        const int rc = open_in(dir, key, out);
        if (rc == 0 || rc == kErrInUse) return rc;
        if (first_rc == 0) {
            first_rc = rc;
            first_errno = last_os_error();
        }
    }
    // The first choice's reason is the one worth telling.
    (void)posix_error(first_errno);
    return first_rc;
}

void cmdchannel_close(cmdchannel* ch) {
    if (!ch) return;
    if (ch->fd >= 0) close(ch->fd);
    unlink(ch->path.c_str());
    delete ch;
}

int cmdchannel_handle(const cmdchannel* ch) { return ch ? ch->fd : -1; }

std::string cmdchannel_access_text(const cmdchannel* ch) {
    if (!ch) return std::string();
    struct stat sock_st, dir_st;
    std::string dir = ch->path.substr(0, ch->path.rfind('/'));
    if (stat(ch->path.c_str(), &sock_st) != 0 || lstat(dir.c_str(), &dir_st) != 0) return std::string();
    char text[96];
    snprintf(text, sizeof text, "uid %lu, socket mode %04o, folder mode %04o",
             static_cast<unsigned long>(sock_st.st_uid), static_cast<unsigned>(sock_st.st_mode & 07777),
             static_cast<unsigned>(dir_st.st_mode & 07777));
    return text;
}

int cmdchannel_wait(cmdchannel* ch, int timeout_ms, cmd_request* req) {
    if (!ch || !req) return kErrInvalid;
    int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        int w = wait_fd(ch->fd, POLLIN, deadline);
        if (w <= 0) return w;
        int c = accept4(ch->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
            return posix_error(errno);
        }
        if (!peer_is_us(c)) {
            close(c);
            continue;
        }
        unsigned char hdr[detail::kCmdRequestHeader];
        int64_t io_deadline = now_ms() + kIoTimeoutMs;
        int number = 0;
        uint32_t len = 0;
        if (read_full(c, hdr, sizeof hdr, io_deadline) != 0 || !detail::cmd_request_header(hdr, &number, &len)) {
            close(c);
            continue;
        }
        std::string text(len, '\0');
        if (len && read_full(c, text.data(), len, io_deadline) != 0) {
            close(c);
            continue;
        }
        req->number = number;
        req->text = std::move(text);
        req->conn = c;
        return 1;
    }
}

int cmdchannel_reply(cmd_request* req, bool has_reply, int number, const std::string& text) {
    if (!req || req->conn < 0) return kErrInvalid;
    const std::string msg = detail::cmd_reply_frame(has_reply, number, text);
    int rc = write_full(req->conn, msg.data(), msg.size(), now_ms() + kIoTimeoutMs);
    close(req->conn);
    req->conn = -1;
    return rc;
}

void cmdchannel_drop(cmd_request* req) {
    if (req && req->conn >= 0) {
        close(req->conn);
        req->conn = -1;
    }
}

// No window messages on POSIX: the socket is the only form.
int cmdchannel_add_window(cmdchannel* ch) { return kErrInvalid; }

int cmdchannel_send_window(int number, const std::string& text, int timeout_ms, int* reply_number,
                           std::string* reply_text) {
    return kErrInvalid;
}

int cmdchannel_send(const std::string& key, int number, const std::string& text, int timeout_ms,
                    int* reply_number, std::string* reply_text, int64_t* server_pid) {
    if (text.size() > kCmdTextMax) return kErrInvalid;
    // The first folder that holds a live endpoint of this key; a folder of
    // another user (the service's, to a user who is not root) is what is
    // reported when none does.
    int fd = -1;
    int miss_rc = posix_error(ENOENT);
    for (const std::string& dir : channel_dirs()) {
        if (int rc = check_private_dir(dir); rc != 0) {
            if (rc == kErrAccess && miss_rc == kErrNotFound) miss_rc = rc;
            continue;
        }
        sockaddr_un sa;
        if (!fill_addr(channel_path(dir, key), &sa)) continue;
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return posix_error(errno);
        if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            fd = s;
            break;
        }
        const int e = errno;
        close(s);
        if (e != ENOENT && e != ECONNREFUSED) return posix_error(e);
    }
    if (fd < 0) {
        (void)posix_error(miss_rc == kErrAccess ? EACCES : ENOENT);
        return miss_rc;
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (!peer_is_us(fd, server_pid)) return posix_error(EACCES);

    int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    const std::string msg = detail::cmd_request_frame(number, text);
    if (int rc = write_full(fd, msg.data(), msg.size(), deadline); rc != 0) return rc;

    unsigned char hdr[detail::kCmdReplyHeader];
    if (int rc = read_full(fd, hdr, sizeof hdr, deadline); rc != 0) return rc;
    bool has_reply = false;
    int number_back = 0;
    uint32_t len = 0;
    if (!detail::cmd_reply_header(hdr, &has_reply, &number_back, &len)) return kErrGeneric;
    std::string t(len, '\0');
    if (len)
        if (int rc = read_full(fd, t.data(), len, deadline); rc != 0) return rc;
    if (!has_reply) return 0;
    if (reply_number) *reply_number = number_back;
    if (reply_text) *reply_text = std::move(t);
    return 1;
}

}  // namespace plat
