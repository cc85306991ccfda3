/*
 * Implements volume.h on POSIX descriptors, and each file_handle is the descriptor itself.
 * volume_open first maps partition paths through the drive map, then opens read-only. When disk
 * simulation is on, it registers the descriptor, and file_pread delays every read of a registered
 * descriptor; writes are never delayed. file_close unregisters the descriptor whenever the
 * simulation was ever used, then closes it. System failures pass errno through posix_error and
 * return its result.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <mutex>

#include "platform/detail/drivemap.h"
#include "platform/detail/slowdisk.h"
#include "platform/error.h"
#include "platform/volume.h"

namespace plat {
int posix_error(int e);

namespace {

int fd_of(file_handle h) { return static_cast<int>(h); }

// Retries an open interrupted by a signal. O_CLOEXEC keeps the descriptor out of programs this
// process executes. *out stays kNoFile on failure.
int open_path(const std::string& path, int flags, int mode, file_handle* out) {
    *out = kNoFile;
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return posix_error(errno);
    *out = fd;
    return 0;
}

}  // namespace

void set_drive_map(const std::map<char, std::string>& letter_to_device) { detail::set_drive_map(letter_to_device); }

std::string resolve_volume_path(const std::string& path) {
    std::string mapped;
    return detail::mapped_partition(path, &mapped) ? mapped : path;
}

int volume_open(const std::string& path, file_handle* out) {
    *out = kNoFile;
    std::string real = resolve_volume_path(path);
    // An empty resolved path means the drive letter is not mapped. The caller gets kErrNotFound
    // rather than posix_error's result.
    if (real.empty()) {
        posix_error(ENOENT);
        return kErrNotFound;
    }
    const int rc = open_path(real, O_RDONLY, 0, out);
    // Only volumes opened while the simulation is on are slowed. Handles opened earlier read at
    // full speed.
    if (rc == 0 && detail::slow_disk_on()) detail::slow_disk_add(*out);
    return rc;
}

void volume_simulate_disk(uint64_t bytes_per_second, uint32_t seek_us) {
    detail::slow_disk_set(bytes_per_second, seek_us);
}

int volume_size(file_handle h, uint64_t* out) {
    struct stat st;
    if (fstat(fd_of(h), &st) != 0) return posix_error(errno);
    // For a block device st_size does not give the device's size, so the BLKGETSIZE64 ioctl asks
    // the kernel for it in bytes.
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd_of(h), BLKGETSIZE64, &bytes) != 0) return posix_error(errno);
        *out = bytes;
    } else {
        *out = static_cast<uint64_t>(st.st_size);
    }
    return 0;
}

int file_open_rw(const std::string& path, bool write_through, file_handle* out) {
    return open_path(path, O_RDWR | (write_through ? O_DSYNC : 0), 0, out);
}

int file_write_through(file_handle h, bool* on) {
    int fl = fcntl(fd_of(h), F_GETFL);
    if (fl < 0) return posix_error(errno);
    *on = (fl & O_DSYNC) == O_DSYNC;
    return 0;
}

int file_create(const std::string& path, file_handle* out) {
    return open_path(path, O_RDWR | O_CREAT | O_TRUNC, 0644, out);
}

int file_pread(file_handle h, void* buf, size_t len, uint64_t offset) {
    if (detail::slow_disk_on()) detail::slow_disk_read(h, offset, len);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd_of(h), static_cast<char*>(buf) + done, len - done,
                            static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return posix_error(errno);
        }
        // A zero return is the end of the file, and the short count is returned. For example, 4096
        // bytes at offset 1000 of a 3000-byte file yields 2000.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int file_pwrite(file_handle h, const void* buf, size_t len, uint64_t offset) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(fd_of(h), static_cast<const char*>(buf) + done, len - done,
                             static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return posix_error(errno);
        }
        // A write that makes no progress is reported as ENOSPC, so the loop cannot spin forever.
        if (n == 0) return posix_error(ENOSPC);
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int file_size(file_handle h, uint64_t* out) {
    struct stat st;
    if (fstat(fd_of(h), &st) != 0) return posix_error(errno);
    *out = static_cast<uint64_t>(st.st_size);
    return 0;
}

int path_file_size(const std::string& path, uint64_t* out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return posix_error(errno);
    *out = static_cast<uint64_t>(st.st_size);
    return 0;
}

int file_delete(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return posix_error(errno);
    return 0;
}

void file_close(file_handle* h) {
    if (*h != kNoFile) {
        if (detail::slow_disk_used()) detail::slow_disk_forget(*h);  // also after it was turned off
        ::close(fd_of(*h));
        *h = kNoFile;
    }
}

}  // namespace plat
