// flock() on a descriptor of our own: the lock belongs to the open file, so
// two takes in one process exclude each other as two processes do.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/filelock.h"

namespace plat {
int posix_error(int e);

int file_lock_try(const std::string& path, file_lock* out) {
    *out = kNoFileLock;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return posix_error(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        return e == EWOULDBLOCK ? kErrInUse : posix_error(e);
    }
    *out = fd;
    return 0;
}

void file_lock_release(file_lock* lock) {
    if (*lock == kNoFileLock) return;
    ::close(static_cast<int>(*lock));  // closing drops the lock
    *lock = kNoFileLock;
}

}  // namespace plat
