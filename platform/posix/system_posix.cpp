#include "platform/system.h"
#include "platform/fspath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "platform/error.h"

namespace plat {
namespace {

thread_local int t_last_errno = 0;

std::mutex g_dir_mu;
std::string g_program_dir;  // guarded by g_dir_mu

int map_errno(int e) {
    t_last_errno = e;
    switch (e) {
        case EINTR: return kErrInterrupted;
        case ETIMEDOUT: return kErrTimedOut;
        case ENOSPC: case EDQUOT: return kErrNoSpace;
        case ENOENT: return kErrNotFound;
        case EACCES: case EPERM: case EROFS: return kErrAccess;
        case EPIPE: case ECONNRESET: return kErrClosed;
        case EADDRINUSE: case EBUSY: return kErrInUse;
        case EINVAL: return kErrInvalid;
        case EMFILE: case ENFILE: case ENOMEM: case ENOBUFS: return kErrNoResources;
        default: return kErrGeneric;
    }
}

}  // namespace

std::string last_error_text() { return t_last_errno ? std::string(strerror(t_last_errno)) : std::string(); }
int last_os_error() { return t_last_errno; }

// Other posix files report errors through this too.
int posix_error(int e) { return map_errno(e); }

// The system's bytes are the text (UTF-8 wherever we run).
std::filesystem::path fs_path(const std::string& utf8) { return std::filesystem::path(utf8); }
std::string fs_text(const std::filesystem::path& p) { return p.string(); }

char path_sep() { return '/'; }

std::string program_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

std::string program_dir() {
    std::lock_guard<std::mutex> lk(g_dir_mu);
    if (g_program_dir.empty()) {
        std::string p = program_path();
        size_t slash = p.rfind('/');
        g_program_dir = slash == std::string::npos ? std::string("./") : p.substr(0, slash + 1);
    }
    return g_program_dir;
}

void set_program_dir(const std::string& dir) {
    std::string d = dir.empty() ? std::string("./") : dir;
    char buf[PATH_MAX];
    if (realpath(d.c_str(), buf)) d = buf;
    if (d.back() != '/') d += '/';
    std::lock_guard<std::mutex> lk(g_dir_mu);
    g_program_dir = d;
}

std::vector<std::string> command_line_args(int argc, char** argv) {
    // POSIX hands the bytes over as they are: UTF-8 on every system we run on.
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
}

uint32_t tick_count_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

std::string local_datetime_text() {
    time_t now = time(nullptr);
    tm lt;
    localtime_r(&now, &lt);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
    return buf;
}

int read_file(const std::string& path, std::string* bytes) {
    bytes->clear();
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return map_errno(errno == ENOTDIR ? ENOENT : errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return map_errno(e);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return map_errno(EINVAL);
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int rc = map_errno(errno);
            ::close(fd);
            bytes->clear();
            return rc;
        }
        if (n == 0) break;
        bytes->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return kOk;
}

int append_file(const std::string& path, const void* data, size_t len) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return map_errno(errno);
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            int rc = map_errno(errno);
            ::close(fd);
            return rc;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return map_errno(errno);
    return kOk;
}

int append_open(const std::string& path, append_handle* out) {
    *out = kNoAppend;
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return map_errno(errno);
    *out = fd;
    return kOk;
}

int append_write(append_handle h, const void* data, size_t len) {
    if (h == kNoAppend) return kErrInvalid;
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(static_cast<int>(h), p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return map_errno(errno);
        }
        if (n == 0) return map_errno(ENOSPC);
        p += n;
        len -= static_cast<size_t>(n);
    }
    return kOk;
}

bool append_is_current(append_handle h, const std::string& path) {
    if (h == kNoAppend) return false;
    struct stat open_st, path_st;
    if (::fstat(static_cast<int>(h), &open_st) != 0 || ::stat(path.c_str(), &path_st) != 0) return false;
    return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

bool append_is_removed(append_handle h) {
    struct stat st;
    return h != kNoAppend && ::fstat(static_cast<int>(h), &st) == 0 && st.st_nlink == 0;
}

void append_close(append_handle* h) {
    if (*h != kNoAppend) {
        ::close(static_cast<int>(*h));
        *h = kNoAppend;
    }
}

int raise_descriptor_limit(uint64_t* limit) {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        *limit = 0;
        return map_errno(errno);
    }
    *limit = rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
    if (rl.rlim_cur == rl.rlim_max) return kOk;
    const rlim_t before = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        // An unlimited hard limit may still be capped by the system.
        rl.rlim_cur = 1048576;
        if (before >= rl.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &rl) != 0) return map_errno(errno);
    }
    *limit = rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
    return kOk;
}

uint64_t descriptor_limit() {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

int set_descriptor_limit(uint64_t soft) {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return map_errno(errno);
    rl.rlim_cur = static_cast<rlim_t>(soft);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_cur > rl.rlim_max) rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return map_errno(errno);
    return kOk;
}

int rename_file(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? kOk : map_errno(errno);
}

int make_dirs(const std::string& dir) {
    if (dir.empty()) return kErrInvalid;
    std::string cur;
    size_t i = 0;
    while (i <= dir.size()) {
        size_t next = dir.find('/', i);
        if (next == std::string::npos) next = dir.size();
        cur = dir.substr(0, next);
        if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return map_errno(errno);
        i = next + 1;
    }
    return dir_exists(dir) ? kOk : kErrGeneric;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool dir_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int set_env(const std::string& name, const std::string& value) {
    if (value.empty()) return unset_env(name);
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return map_errno(errno);
    tzset();
    return kOk;
}

int unset_env(const std::string& name) {
    if (::unsetenv(name.c_str()) != 0) return map_errno(errno);
    tzset();
    return kOk;
}

uint64_t physical_memory_bytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

std::string computer_name() {
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return buf;
}

}  // namespace plat
