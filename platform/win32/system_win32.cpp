// Process-wide facts, the error mapping every win32 file uses, and the
// UTF-8 <-> UTF-16 conversion of paths: our API passes UTF-8, the system
// calls take wide strings.
#include "platform/system.h"
#include "platform/fspath.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/error.h"

namespace plat {
namespace {

thread_local DWORD t_last_error = 0;

std::mutex g_dir_mu;
std::string g_program_dir;  // guarded by g_dir_mu

int map_error(DWORD e) {
    t_last_error = e;
    switch (e) {
        case ERROR_OPERATION_ABORTED: case WSAEINTR: return kErrInterrupted;
        case ERROR_TIMEOUT: case WAIT_TIMEOUT: case ERROR_SEM_TIMEOUT: case WSAETIMEDOUT: return kErrTimedOut;
        case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL: return kErrNoSpace;
        case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH: case ERROR_NOT_READY: case ERROR_MOD_NOT_FOUND: return kErrNotFound;
        case ERROR_ACCESS_DENIED: case ERROR_WRITE_PROTECT: case ERROR_PRIVILEGE_NOT_HELD: case WSAEACCES:
            return kErrAccess;
        case ERROR_BROKEN_PIPE: case ERROR_NO_DATA: case ERROR_PIPE_NOT_CONNECTED: case WSAECONNRESET:
        case WSAECONNABORTED: case WSAESHUTDOWN: case WSAENOTCONN: case WSAENOTSOCK:
        case ERROR_NETNAME_DELETED: case ERROR_CONNECTION_ABORTED: return kErrClosed;
        case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION: case ERROR_PIPE_BUSY: case ERROR_ALREADY_EXISTS:
        case WSAEADDRINUSE: return kErrInUse;
        case ERROR_INVALID_PARAMETER: case ERROR_INVALID_NAME: case ERROR_BAD_PATHNAME: case WSAEINVAL:
        case WSAEFAULT: case ERROR_INVALID_HANDLE: return kErrInvalid;
        case ERROR_TOO_MANY_OPEN_FILES: case ERROR_NOT_ENOUGH_MEMORY: case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES: case WSAEMFILE: case WSAENOBUFS: return kErrNoResources;
        default: return kErrGeneric;
    }
}

std::wstring module_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::wstring();
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

// Other win32 files report errors through these too.
int win_error(unsigned long e) { return map_error(static_cast<DWORD>(e)); }
int win_last_error() { return map_error(GetLastError()); }

std::wstring to_wide(const std::string& s) {
    if (s.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string from_wide(const std::wstring& w) {
    if (w.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string last_error_text() {
    if (t_last_error == 0) return std::string();
    wchar_t* msg = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, t_last_error, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
    std::wstring w = n && msg ? std::wstring(msg, n) : std::wstring();
    if (msg) LocalFree(msg);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.'))
        w.pop_back();
    if (w.empty()) return "error " + std::to_string(t_last_error);
    return from_wide(w);
}

int last_os_error() { return static_cast<int>(t_last_error); }

// UTF-16 inside std::filesystem, UTF-8 in the program.
std::filesystem::path fs_path(const std::string& utf8) { return std::filesystem::path(to_wide(utf8)); }
std::string fs_text(const std::filesystem::path& p) { return from_wide(p.native()); }

char path_sep() { return '\\'; }

std::string program_path() { return from_wide(module_path()); }

std::string program_dir() {
    std::lock_guard<std::mutex> lk(g_dir_mu);
    if (g_program_dir.empty()) {
        std::wstring p = module_path();
        size_t slash = p.find_last_of(L"\\/");
        g_program_dir = slash == std::wstring::npos ? std::string(".\\") : from_wide(p.substr(0, slash + 1));
    }
    return g_program_dir;
}

void set_program_dir(const std::string& dir) {
    std::wstring d = to_wide(dir.empty() ? std::string(".") : dir);
    std::wstring full(MAX_PATH, L'\0');
    DWORD n = GetFullPathNameW(d.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n >= full.size()) {
        full.resize(n + 1);
        n = GetFullPathNameW(d.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (n > 0 && n < full.size()) d.assign(full.data(), n);
    for (wchar_t& c : d)
        if (c == L'/') c = L'\\';
    if (d.empty() || d.back() != L'\\') d += L'\\';
    std::lock_guard<std::mutex> lk(g_dir_mu);
    g_program_dir = from_wide(d);
}

std::vector<std::string> command_line_args(int argc, char** argv) {
    // The UTF-16 command line holds what the ANSI argv may have lost; split
    // as the C run-time splits it, so the words are the same words.
    int n = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> args;
    if (words) {
        for (int i = 0; i < n; ++i) args.push_back(from_wide(words[i]));
        LocalFree(words);
    } else {
        for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    }
    return args;
}

uint32_t tick_count_ms() { return static_cast<uint32_t>(GetTickCount64()); }

std::string local_datetime_text() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char buf[32];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond);
    return buf;
}

int read_file(const std::string& path, std::string* bytes) {
    bytes->clear();
    const std::wstring w = to_wide(path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return win_error(ERROR_INVALID_PARAMETER);
    // Shared for everything: a reader never stands in the way of a writer
    // that replaces the file (replace_file) or of the log's rotation.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win_last_error();
    int rc = kOk;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            rc = win_last_error();
            break;
        }
        if (n == 0) break;
        bytes->append(buf, n);
    }
    CloseHandle(h);
    if (rc != kOk) bytes->clear();
    return rc;
}

int append_file(const std::string& path, const void* data, size_t len) {
    // FILE_APPEND_DATA alone makes every write land at the end, also when
    // another process appends to the same file.
    HANDLE h = CreateFileW(to_wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win_last_error();
    const char* p = static_cast<const char*>(data);
    int rc = kOk;
    while (len > 0) {
        DWORD chunk = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
        DWORD n = 0;
        if (!WriteFile(h, p, chunk, &n, nullptr)) {
            rc = win_last_error();
            break;
        }
        p += n;
        len -= n;
    }
    if (!CloseHandle(h) && rc == kOk) rc = win_last_error();
    return rc;
}

int append_open(const std::string& path, append_handle* out) {
    *out = kNoAppend;
    // Shared for deleting too, so the log can be removed or rotated while open.
    HANDLE h = CreateFileW(to_wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win_last_error();
    *out = reinterpret_cast<append_handle>(h);
    return kOk;
}

int append_write(append_handle h, const void* data, size_t len) {
    if (h == kNoAppend) return kErrInvalid;
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        DWORD chunk = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
        DWORD n = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(h), p, chunk, &n, nullptr)) return win_last_error();
        if (n == 0) return win_error(ERROR_DISK_FULL);
        p += n;
        len -= n;
    }
    return kOk;
}

namespace {

// A file removed while open keeps its name on some file systems until the
// last handle closes; it is gone all the same.
bool delete_pending(HANDLE h) {
    FILE_STANDARD_INFO info{};
    return GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}

bool same_file(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x, y;
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow && x.nNumberOfLinks > 0;
}

}  // namespace

bool append_is_current(append_handle h, const std::string& path) {
    if (h == kNoAppend) return false;
    // The file's identity needs a handle here; one without any access right,
    // which a process short of handles is rarely (Windows has millions).
    HANDLE p = CreateFileW(to_wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (p == INVALID_HANDLE_VALUE) return false;
    bool same = same_file(reinterpret_cast<HANDLE>(h), p) && !delete_pending(reinterpret_cast<HANDLE>(h));
    CloseHandle(p);
    return same;
}

bool append_is_removed(append_handle h) {
    return h != kNoAppend && delete_pending(reinterpret_cast<HANDLE>(h));
}

void append_close(append_handle* h) {
    if (*h != kNoAppend) {
        CloseHandle(reinterpret_cast<HANDLE>(*h));
        *h = kNoAppend;
    }
}

// Windows has no per-process soft limit of handles to raise: a process may
// hold about 16 million. The C run-time's own stream table is not used by
// the server.
constexpr uint64_t kHandleLimit = 16u * 1024 * 1024;

int raise_descriptor_limit(uint64_t* limit) {
    *limit = kHandleLimit;
    return kOk;
}

uint64_t descriptor_limit() { return kHandleLimit; }

int set_descriptor_limit(uint64_t soft) { return soft == kHandleLimit ? kOk : kErrInvalid; }

int rename_file(const std::string& from, const std::string& to) {
    // The C library's rename refuses an existing target on Windows.
    if (!MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return win_last_error();
    return kOk;
}

int make_dirs(const std::string& dir) {
    if (dir.empty()) return kErrInvalid;
    std::wstring w = to_wide(dir);
    // Skip what cannot be created: "C:\", "\\server\share\", "\\?\C:\".
    size_t i = 0;
    if (w.size() >= 2 && w[1] == L':') {
        i = 2;
    } else if (w.size() >= 2 && is_sep(w[0]) && is_sep(w[1])) {
        int seps = 0;
        for (i = 2; i < w.size() && seps < 2; ++i)
            if (is_sep(w[i])) ++seps;
    }
    while (i <= w.size()) {
        size_t next = i;
        while (next < w.size() && !is_sep(w[next])) ++next;
        if (next > i) {
            std::wstring cur = w.substr(0, next);
            if (!CreateDirectoryW(cur.c_str(), nullptr)) {
                DWORD e = GetLastError();
                if (e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) return win_error(e);
                // Access denied on an existing parent (a drive root) is fine.
                if (e == ERROR_ACCESS_DENIED && !dir_exists(from_wide(cur))) return win_error(e);
            }
        }
        i = next + 1;
    }
    return dir_exists(dir) ? kOk : kErrGeneric;
}

bool file_exists(const std::string& path) {
    DWORD a = GetFileAttributesW(to_wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool dir_exists(const std::string& path) {
    DWORD a = GetFileAttributesW(to_wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

int set_env(const std::string& name, const std::string& value) {
    // The C run-time keeps its own copy of the environment for getenv().
    if (value.empty()) return unset_env(name);
    if (_wputenv_s(to_wide(name).c_str(), to_wide(value).c_str()) != 0) return kErrInvalid;
    _tzset();
    return kOk;
}

int unset_env(const std::string& name) {
    // An empty value removes the variable.
    if (_wputenv_s(to_wide(name).c_str(), L"") != 0) return kErrInvalid;
    _tzset();
    return kOk;
}

uint64_t physical_memory_bytes() {
    MEMORYSTATUSEX m;
    m.dwLength = sizeof m;
    return GlobalMemoryStatusEx(&m) ? m.ullTotalPhys : 0;
}

std::string computer_name() {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(buf, &n)) return std::string();
    return from_wide(std::wstring(buf, n));
}

}  // namespace plat
