// Volumes, image files and overlay files. A file_handle points to a small
// record holding the system handle and how it was opened.
#include "platform/volume.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <climits>
#include <mutex>
#include <new>

#include "platform/detail/drivemap.h"
#include "platform/detail/slowdisk.h"
#include "platform/error.h"

namespace plat {
int win_error(unsigned long e);
int win_last_error();
std::wstring to_wide(const std::string& s);

namespace {

struct win_file {
    HANDLE h;
    bool overlapped;  // opened with FILE_FLAG_OVERLAPPED: every transfer names its offset and waits
    bool device;      // a volume: its length comes from the disk driver
    void* port = nullptr;  // the completion port the handle is bound to (aio); guarded by g_bind_mu
    uint64_t length = 0;   // a volume's length in bytes, read at open (0: unknown)
};

// A volume is read without the file system's cache: transfers must start
// and end on sector boundaries and land in sector-aligned memory. 4096
// covers disks of 512- and 4096-byte sectors alike.
constexpr uint64_t kDeviceAlign = 4096;
constexpr size_t kBounceBytes = 1 << 20;

std::mutex g_bind_mu;

// The handle's mode bits as the kernel keeps them (FileModeInformation).
constexpr int kFileModeInformation = 16;
constexpr ULONG kModeWriteThrough = 0x00000002;  // FILE_WRITE_THROUGH

bool is_device_path(const std::string& path) {
    return path.size() > 4 && path[0] == '\\' && path[1] == '\\' && path[2] == '.' && path[3] == '\\';
}

win_file* wf(file_handle h) { return h == kNoFile ? nullptr : reinterpret_cast<win_file*>(h); }

int open_path(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
              file_handle* out) {
    *out = kNoFile;
    HANDLE h = CreateFileW(to_wide(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win_last_error();
    auto* f = new win_file{h, (flags & FILE_FLAG_OVERLAPPED) != 0, is_device_path(path)};
    *out = reinterpret_cast<file_handle>(f);
    return 0;
}

// What a thread keeps for its transfers: the event it waits on for
// overlapped ones, and the bounce buffer of unaligned device reads. Released
// by a fiber-local storage callback when the thread ends. Not thread_local
// objects: mingw-w64 frees a thread's thread_local storage before it runs
// their destructors, which then free what they read from freed memory.
struct thread_io {
    HANDLE ev = nullptr;
    void* bounce = nullptr;  // kBounceBytes of VirtualAlloc, or null
};

void WINAPI thread_io_end(void* p) {
    auto* t = static_cast<thread_io*>(p);
    if (t == nullptr) return;
    if (t->ev) CloseHandle(t->ev);
    if (t->bounce) VirtualFree(t->bounce, 0, MEM_RELEASE);
    delete t;
}

// The calling thread's record, made at its first use; null when the
// system has no slot or memory for it.
thread_io* this_thread_io() {
    static const DWORD slot = FlsAlloc(&thread_io_end);
    if (slot == FLS_OUT_OF_INDEXES) return nullptr;
    auto* t = static_cast<thread_io*>(FlsGetValue(slot));
    if (t == nullptr) {
        t = new (std::nothrow) thread_io;
        if (t == nullptr) return nullptr;
        if (!FlsSetValue(slot, t)) {
            delete t;
            return nullptr;
        }
    }
    return t;
}

// The event to wait on, with its low bit set: a handle that an aio pool
// has bound to its completion port then posts no packet there for our own
// waited-for transfers.
HANDLE io_event() {
    thread_io* t = this_thread_io();
    if (t == nullptr) return nullptr;
    if (!t->ev) t->ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return t->ev ? reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(t->ev) | 1) : nullptr;
}

// One positional transfer of at most len bytes; the count moved, or a
// negative code. 0 at the end of the file.
int transfer(win_file* f, bool write, void* buf, DWORD len, uint64_t offset) {
    if (!f) return win_error(ERROR_INVALID_HANDLE);
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    if (f->overlapped) {
        ov.hEvent = io_event();
        if (!ov.hEvent) return win_last_error();
        ResetEvent(ov.hEvent);
    }
    DWORD n = 0;
    BOOL ok = write ? WriteFile(f->h, buf, len, &n, &ov) : ReadFile(f->h, buf, len, &n, &ov);
    if (!ok) {
        DWORD e = GetLastError();
        if (e == ERROR_IO_PENDING) {
            ok = GetOverlappedResult(f->h, &ov, &n, TRUE);
            if (!ok) e = GetLastError();
        }
        if (!ok) {
            if (e == ERROR_HANDLE_EOF) return 0;
            return win_error(e);
        }
    }
    return static_cast<int>(n);
}

}  // namespace

// For the aio pool: binds h's system handle to the completion port `port`
// (once; a handle stays bound for good) and gives it in *handle. False when
// h is not open, was not opened for overlapped transfers, is a volume, or is
// bound to another port: the caller then reads it with file_pread.
bool win_file_bind(file_handle h, void* port, void** handle) {
    win_file* f = wf(h);
    // Volumes need aligned transfers, which file_pread arranges.
    if (!f || !f->overlapped || f->device) return false;
    std::lock_guard<std::mutex> lk(g_bind_mu);
    if (!f->port) {
        if (!CreateIoCompletionPort(f->h, port, 1, 0)) return false;
        f->port = port;
    }
    if (f->port != port) return false;
    *handle = f->h;
    return true;
}

void set_drive_map(const std::map<char, std::string>& letter_to_device) { detail::set_drive_map(letter_to_device); }

std::string resolve_volume_path(const std::string& path) {
    std::string mapped;
    // Letters the drive map does not name are this machine's own volumes.
    return detail::mapped_partition(path, &mapped) && !mapped.empty() ? mapped : path;
}

namespace {

// The length of an open volume: the disk driver's answer, or the file size
// for a device-namespace path that names a file ("\\.\C:\images\d.img").
int device_length(win_file* f, uint64_t* out) {
    GET_LENGTH_INFORMATION info{};
    DWORD got = 0;
    OVERLAPPED ov{};
    ov.hEvent = io_event();
    BOOL ok = DeviceIoControl(f->h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &got, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(f->h, &ov, &got, TRUE);
    if (ok) {
        *out = static_cast<uint64_t>(info.Length.QuadPart);
        return 0;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(f->h, &size)) return win_last_error();
    *out = static_cast<uint64_t>(size.QuadPart);
    return 0;
}

// Reads len bytes at offset of a volume through an aligned buffer of this
// thread when the caller's offset, length or memory is not aligned.
int device_read(win_file* f, char* buf, size_t len, uint64_t offset);

}  // namespace

int volume_open(const std::string& path, file_handle* out) {
    // Read-only, and sharing read and write: the volume stays mounted and in
    // use by Windows while clients read it.
    int rc = open_path(resolve_volume_path(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, out);
    if (rc == 0 && wf(*out)->device) (void)device_length(wf(*out), &wf(*out)->length);
    if (rc == 0 && detail::slow_disk_on()) detail::slow_disk_add(*out);
    return rc;
}

void volume_simulate_disk(uint64_t bytes_per_second, uint32_t seek_us) {
    detail::slow_disk_set(bytes_per_second, seek_us);
}

int volume_size(file_handle h, uint64_t* out) {
    win_file* f = wf(h);
    if (!f) return win_error(ERROR_INVALID_HANDLE);
    if (f->device) return device_length(f, out);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(f->h, &size)) return win_last_error();
    *out = static_cast<uint64_t>(size.QuadPart);
    return 0;
}

// Overlay files are shared as POSIX files are: the engine itself makes sure
// one connection at a time owns an overlay.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int file_open_rw(const std::string& path, bool write_through, file_handle* out) {
    return open_path(path, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | (write_through ? FILE_FLAG_WRITE_THROUGH : 0), out);
}

int file_create(const std::string& path, file_handle* out) {
    return open_path(path, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, out);
}

int file_open_always_rw(const std::string& path, bool write_through, file_handle* out) {
    return open_path(path, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL | (write_through ? FILE_FLAG_WRITE_THROUGH : 0), out);
}

int file_open_read(const std::string& path, file_handle* out) {
    return open_path(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, out);
}

namespace {

// The byte the file lock covers: far past any data an overlay (or any file
// here) can hold, so the lock, which Windows enforces on reads and writes of
// its range, blocks none of them.
constexpr DWORD kLockOffsetHigh = 0x40000000;  // byte 2^62

bool lock_range(HANDLE h, bool lock) {
    OVERLAPPED ov{};
    ov.OffsetHigh = kLockOffsetHigh;
    if (!lock) return UnlockFileEx(h, 0, 1, 0, &ov) != 0;
    ov.hEvent = io_event();
    BOOL ok = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        DWORD n = 0;
        ok = GetOverlappedResult(h, &ov, &n, TRUE);
    }
    return ok != 0;
}

// Whether path still names the file open as h: not removed (delete pending)
// and not replaced by another file of that name.
bool still_named(HANDLE h, const std::string& path) {
    FILE_STANDARD_INFO info{};
    if (GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) && info.DeletePending)
        return false;
    HANDLE p = CreateFileW(to_wide(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (p == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION x, y;
    const bool same = GetFileInformationByHandle(h, &x) && GetFileInformationByHandle(p, &y) &&
                      x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
                      x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow &&
                      x.nNumberOfLinks > 0;
    CloseHandle(p);
    return same;
}

}  // namespace

int file_lock(file_handle h, const std::string& path) {
    win_file* f = wf(h);
    if (!f) return win_error(ERROR_INVALID_HANDLE);
    if (!lock_range(f->h, true)) {
        const DWORD e = GetLastError();
        return win_error(e == ERROR_IO_PENDING ? ERROR_LOCK_VIOLATION : e);
    }
    if (!still_named(f->h, path)) {
        (void)lock_range(f->h, false);
        return win_error(ERROR_FILE_NOT_FOUND);
    }
    return 0;
}

void file_unlock(file_handle h) {
    if (win_file* f = wf(h)) (void)lock_range(f->h, false);
}

int file_sync(file_handle h) {
    win_file* f = wf(h);
    if (!f) return win_error(ERROR_INVALID_HANDLE);
    return FlushFileBuffers(f->h) ? 0 : win_last_error();
}

int file_rename_new(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing name is refused.
    if (!MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return win_last_error();
    return 0;
}

int dir_sync(const std::string& folder) {
    HANDLE d =
        CreateFileW(to_wide(folder.empty() ? "." : folder).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (d == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        // A folder that cannot be opened for a flush: its renames were
        // written through when they were made.
        return e == ERROR_ACCESS_DENIED ? 0 : win_error(e);
    }
    const BOOL ok = FlushFileBuffers(d);
    const DWORD e = ok ? 0 : GetLastError();
    CloseHandle(d);
    if (ok || e == ERROR_ACCESS_DENIED || e == ERROR_INVALID_FUNCTION ||
        e == ERROR_INVALID_PARAMETER)
        return 0;
    return win_error(e);
}

int file_write_through(file_handle h, bool* on) {
    if (h == kNoFile) return kErrInvalid;
    IO_STATUS_BLOCK io{};
    ULONG mode = 0;
    NTSTATUS st = NtQueryInformationFile(wf(h)->h, &io, &mode, sizeof mode,
                                         static_cast<FILE_INFORMATION_CLASS>(kFileModeInformation));
    if (st < 0) return win_error(RtlNtStatusToDosError(st));
    *on = (mode & kModeWriteThrough) != 0;
    return 0;
}

namespace {

// Plain positional reads until len bytes or the end.
int read_plain(win_file* f, char* buf, size_t len, uint64_t offset) {
    size_t done = 0;
    while (done < len) {
        int n = transfer(f, false, buf + done, static_cast<DWORD>(len - done), offset + done);
        if (n < 0) return n;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int device_read(win_file* f, char* buf, size_t len, uint64_t offset) {
    const uint64_t limit = f->length ? f->length : UINT64_MAX;
    if (len == 0 || offset >= limit) return 0;
    if (len > limit - offset) len = static_cast<size_t>(limit - offset);
    if (offset % kDeviceAlign == 0 && len % kDeviceAlign == 0 &&
        reinterpret_cast<uintptr_t>(buf) % kDeviceAlign == 0)
        return read_plain(f, buf, len, offset);
    thread_io* t = this_thread_io();
    if (t != nullptr && t->bounce == nullptr)
        t->bounce = VirtualAlloc(nullptr, kBounceBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (t == nullptr || t->bounce == nullptr) return win_error(ERROR_NOT_ENOUGH_MEMORY);
    char* b = static_cast<char*>(t->bounce);
    // The readable end, on a sector boundary (volume lengths are whole sectors).
    const uint64_t end_limit = limit == UINT64_MAX ? limit : (limit + 511) / 512 * 512;
    size_t done = 0;
    while (done < len) {
        const uint64_t pos = offset + done;
        const uint64_t start = pos / kDeviceAlign * kDeviceAlign;
        const size_t lead = static_cast<size_t>(pos - start);
        const size_t want = std::min(len - done, kBounceBytes - lead);
        uint64_t end = (pos + want + kDeviceAlign - 1) / kDeviceAlign * kDeviceAlign;
        if (end > end_limit) end = end_limit;
        const int n = read_plain(f, b, static_cast<size_t>(end - start), start);
        if (n < 0) return n;
        const size_t got = static_cast<size_t>(n) > lead ? std::min(static_cast<size_t>(n) - lead, want) : 0;
        std::memcpy(buf + done, b + lead, got);
        done += got;
        if (got < want) break;  // the end of the volume
    }
    return static_cast<int>(done);
}

}  // namespace

int file_pread(file_handle h, void* buf, size_t len, uint64_t offset) {
    if (len > INT_MAX) return kErrInvalid;
    if (detail::slow_disk_on()) detail::slow_disk_read(h, offset, len);
    if (win_file* f = wf(h); f && f->device) return device_read(f, static_cast<char*>(buf), len, offset);
    size_t done = 0;
    while (done < len) {
        int n = transfer(wf(h), false, static_cast<char*>(buf) + done, static_cast<DWORD>(len - done), offset + done);
        if (n < 0) return n;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int file_pwrite(file_handle h, const void* buf, size_t len, uint64_t offset) {
    if (len > INT_MAX) return kErrInvalid;
    size_t done = 0;
    while (done < len) {
        int n = transfer(wf(h), true, const_cast<char*>(static_cast<const char*>(buf)) + done,
                         static_cast<DWORD>(len - done), offset + done);
        if (n < 0) return n;
        if (n == 0) return win_error(ERROR_DISK_FULL);
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int file_truncate(file_handle h, uint64_t size) {
    win_file* f = wf(h);
    if (!f) return win_error(ERROR_INVALID_HANDLE);
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(f->h, FileEndOfFileInfo, &info, sizeof info)
               ? 0
               : win_last_error();
}

int file_size(file_handle h, uint64_t* out) {
    if (h == kNoFile) return win_error(ERROR_INVALID_HANDLE);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(wf(h)->h, &size)) return win_last_error();
    *out = static_cast<uint64_t>(size.QuadPart);
    return 0;
}

int path_file_size(const std::string& path, uint64_t* out) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(to_wide(path).c_str(), GetFileExInfoStandard, &a)) return win_last_error();
    *out = (static_cast<uint64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
    return 0;
}

int file_delete(const std::string& path) {
    if (!DeleteFileW(to_wide(path).c_str())) return win_last_error();
    return 0;
}

void file_close(file_handle* h) {
    if (*h != kNoFile) {
        if (detail::slow_disk_used()) detail::slow_disk_forget(*h);  // also after it was turned off
        win_file* f = wf(*h);
        CloseHandle(f->h);
        delete f;
        *h = kNoFile;
    }
}

}  // namespace plat
