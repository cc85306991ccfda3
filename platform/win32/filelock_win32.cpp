// The file opened without sharing: while one handle has it, every other
// open fails with a sharing violation, in this process as in others.
#include <windows.h>

#include "platform/error.h"
#include "platform/filelock.h"

namespace plat {
int win_error(unsigned long e);
std::wstring to_wide(const std::string& s);

int file_lock_try(const std::string& path, file_lock* out) {
    *out = kNoFileLock;
    HANDLE h = CreateFileW(to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ? kErrInUse : win_error(e);
    }
    *out = reinterpret_cast<file_lock>(h);
    return 0;
}

void file_lock_release(file_lock* lock) {
    if (*lock == kNoFileLock) return;
    CloseHandle(reinterpret_cast<HANDLE>(*lock));
    *lock = kNoFileLock;
}

}  // namespace plat
