#include "platform/autostart.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/system.h"

namespace plat {
int posix_error(int e);

namespace {

std::string autostart_dir() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = getenv("HOME");
        base = std::string(home ? home : "") + "/.config";
    }
    if (base.empty() || base.back() != '/') base += '/';
    return base + "autostart";
}

// Quotes one Exec argument by the desktop entry rules when it holds a
// reserved character, then escapes backslashes once more for the string type.
std::string exec_arg(const std::string& a) {
    static const char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    if (a.find_first_of(kReserved) == std::string::npos && !a.empty()) {
        out = a;
    } else {
        out = "\"";
        for (char c : a) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    std::string esc;
    for (char c : out) {
        if (c == '\\') esc += '\\';
        esc += c;
    }
    return esc;
}

int write_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return posix_error(errno);
        }
        off += static_cast<size_t>(n);
    }
    return 0;
}

// The Exec value for program and args.
std::string exec_line(const std::string& program, const std::vector<std::string>& args) {
    std::string exec = exec_arg(program);
    for (const std::string& a : args) exec += " " + exec_arg(a);
    return exec;
}

}  // namespace

std::string autostart_entry_path(const std::string& name) { return autostart_dir() + "/" + name + ".desktop"; }

bool autostart_exists(const std::string& name) {
    struct stat st;
    return ::stat(autostart_entry_path(name).c_str(), &st) == 0;
}

std::string autostart_command(const std::string& name) {
    int fd = ::open(autostart_entry_path(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t at = text.find("\nExec=");
    if (at == std::string::npos) return std::string();
    at += 6;
    return text.substr(at, text.find('\n', at) - at);
}

bool autostart_is(const std::string& name, const std::string& program, const std::vector<std::string>& args) {
    std::ifstream in(autostart_entry_path(name));
    if (!in) return false;
    const std::string want = "Exec=" + exec_line(program, args);
    std::string line;
    while (std::getline(in, line))
        if (line == want) return true;
    return false;
}

int autostart_set(const std::string& name, const std::string& program, const std::vector<std::string>& args,
                  bool on, bool create_folder) {
    std::string dir = autostart_dir();
    std::string path = autostart_entry_path(name);
    if (!on) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return kOk;
        return posix_error(errno);
    }
    if (!dir_exists(dir)) {
        if (!create_folder) return kErrNotFound;
        int rc = make_dirs(dir);
        if (rc < 0) return rc;
    }
    std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec_line(program, args) +
                       "\nX-GNOME-Autostart-enabled=true\n";
    // Written beside and renamed so a half-written entry never runs.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return posix_error(errno);
    int rc = write_all(fd, text);
    if (::close(fd) != 0 && rc == 0) rc = posix_error(errno);
    if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) rc = posix_error(errno);
    if (rc != 0) ::unlink(tmp.c_str());
    return rc;
}

bool file_readable_by_others(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

int replace_file(const std::string& path, const void* data, size_t len) {
    std::string text(static_cast<const char*>(data), len);
    struct stat st;
    bool existed = ::stat(path.c_str(), &st) == 0;
    mode_t mode = existed ? (st.st_mode & 07777) : 0644;
    std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        int rc = 0;
        // A file system without Unix modes (FAT, exFAT, NTFS through FUSE)
        // refuses the change: the file is still written.
        if (::fchmod(fd, mode) != 0 && errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP &&
            errno != ENOSYS)
            rc = posix_error(errno);
        if (rc == 0) rc = write_all(fd, text);
        if (rc == 0 && ::fsync(fd) != 0 && errno != EINVAL) rc = posix_error(errno);
        if (::close(fd) != 0 && rc == 0) rc = posix_error(errno);
        if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) rc = posix_error(errno);
        if (rc != 0) ::unlink(tmp.c_str());
        return rc;
    }
    int open_err = errno;
    if (!existed || (open_err != EACCES && open_err != EPERM)) return posix_error(open_err);
    // A folder that takes no new file may still let us rewrite this one.
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return posix_error(errno);
    int rc = write_all(fd, text);
    if (::close(fd) != 0 && rc == 0) rc = posix_error(errno);
    return rc;
}

}  // namespace plat
