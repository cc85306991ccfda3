// Start-with-Windows values under the machine-wide Run key, and the file
// helpers of the configuration writer.
#include "platform/autostart.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/system.h"

namespace plat {
int win_error(unsigned long e);
int win_last_error();
std::wstring to_wide(const std::string& s);
std::string from_wide(const std::wstring& w);
std::wstring win_quote_arg(const std::wstring& a);

namespace {

const wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// The 64-bit view: a 32-bit reader of the key sees the same values.
constexpr REGSAM kView = KEY_WOW64_64KEY;

struct reg_key {
    HKEY h = nullptr;
    ~reg_key() {
        if (h) RegCloseKey(h);
    }
};

// The command line as Windows reads it back into program and args: a path
// with a blank is quoted (else Windows would try "C:\Program.exe" first for
// "C:\Program Files\..."), and so is every argument that needs it.
std::wstring command_of(const std::string& program, const std::vector<std::string>& args) {
    std::wstring cmd = win_quote_arg(to_wide(program));
    for (const std::string& a : args) cmd += L" " + win_quote_arg(to_wide(a));
    return cmd;
}

struct local_free {
    void operator()(void* p) const { LocalFree(p); }
};

}  // namespace

std::string autostart_entry_path(const std::string& name) {
    return "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\" + name;
}

bool autostart_exists(const std::string& name) {
    reg_key k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_QUERY_VALUE | kView, &k.h) != ERROR_SUCCESS) return false;
    return RegQueryValueExW(k.h, to_wide(name).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

int autostart_set(const std::string& name, const std::string& program, const std::vector<std::string>& args,
                  bool on, bool create_folder) {
    reg_key k;
    LSTATUS st;
    if (on && create_folder)
        st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, nullptr, 0, KEY_SET_VALUE | kView, nullptr, &k.h,
                             nullptr);
    else
        st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_SET_VALUE | kView, &k.h);
    if (st == ERROR_FILE_NOT_FOUND) return on ? kErrNotFound : kOk;
    if (st != ERROR_SUCCESS) return win_error(static_cast<unsigned long>(st));
    std::wstring value = to_wide(name);
    if (!on) {
        st = RegDeleteValueW(k.h, value.c_str());
        if (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) return kOk;
        return win_error(static_cast<unsigned long>(st));
    }
    std::wstring data = command_of(program, args);
    st = RegSetValueExW(k.h, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    return st == ERROR_SUCCESS ? kOk : win_error(static_cast<unsigned long>(st));
}

std::string autostart_command(const std::string& name) {
    reg_key k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_QUERY_VALUE | kView, &k.h) != ERROR_SUCCESS)
        return std::string();
    std::wstring value = to_wide(name);
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(k.h, value.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
        return std::string();
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    if (RegQueryValueExW(k.h, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
        return std::string();
    data.resize(wcsnlen(data.c_str(), data.size()));
    return from_wide(data);
}

bool autostart_is(const std::string& name, const std::string& program, const std::vector<std::string>& args) {
    return autostart_exists(name) && autostart_command(name) == from_wide(command_of(program, args));
}

// Readable by others: the file's access list lets someone read it besides
// its owner, the system account and the administrators.
bool file_readable_by_others(const std::string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(to_wide(path).c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
        return false;
    std::unique_ptr<void, local_free> hold(sd);
    if (!dacl) return true;  // no access list at all: everyone may do anything
    BYTE system_sid[SECURITY_MAX_SID_SIZE], admins_sid[SECURITY_MAX_SID_SIZE];
    DWORD n1 = sizeof system_sid, n2 = sizeof admins_sid;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &n1);
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_sid, &n2);
    const DWORD kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* hdr = static_cast<ACE_HEADER*>(ace);
        if (hdr->AceType != ACCESS_ALLOWED_ACE_TYPE || (hdr->AceFlags & INHERIT_ONLY_ACE)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        if (!(allowed->Mask & kRead)) continue;
        if ((owner && EqualSid(sid, owner)) || EqualSid(sid, system_sid) || EqualSid(sid, admins_sid)) continue;
        return true;
    }
    return false;
}

int replace_file(const std::string& path, const void* data, size_t len) {
    std::wstring target = to_wide(path);
    const DWORD attrs = GetFileAttributesW(target.c_str());
    const bool existed = attrs != INVALID_FILE_ATTRIBUTES;
    // A folder in the way is refused as opening it for writing would be
    // (renaming over an empty folder can succeed on some file systems).
    if (existed && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return win_error(ERROR_ACCESS_DENIED);
    std::wstring tmp = target + L".new";
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    auto write_all = [&](HANDLE f) {
        const char* p = static_cast<const char*>(data);
        size_t left = len;
        while (left > 0) {
            DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
            DWORD n = 0;
            if (!WriteFile(f, p, chunk, &n, nullptr)) return win_last_error();
            p += n;
            left -= n;
        }
        return static_cast<int>(kOk);
    };
    if (h != INVALID_HANDLE_VALUE) {
        int rc = write_all(h);
        if (rc == kOk && !FlushFileBuffers(h)) rc = win_last_error();
        if (!CloseHandle(h) && rc == kOk) rc = win_last_error();
        if (rc == kOk) {
            // ReplaceFile keeps the old file's access list and attributes.
            BOOL ok = existed ? ReplaceFileW(target.c_str(), tmp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                             nullptr, nullptr)
                              : MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
            if (!ok) rc = win_last_error();
        }
        if (rc != kOk) DeleteFileW(tmp.c_str());
        return rc;
    }
    DWORD open_err = GetLastError();
    if (!existed || open_err != ERROR_ACCESS_DENIED) return win_error(open_err);
    // A folder that takes no new file may still let us rewrite this one.
    h = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win_last_error();
    int rc = write_all(h);
    if (!CloseHandle(h) && rc == kOk) rc = win_last_error();
    return rc;
}

}  // namespace plat
