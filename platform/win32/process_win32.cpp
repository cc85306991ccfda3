// Starting programs without a shell: CreateProcess with a command line
// quoted so the program's C run-time splits it back into exactly argv.
// Batch files are the exception Windows makes (it runs them through
// cmd.exe), so arguments cmd.exe would interpret are refused for them.
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>

#include "platform/error.h"

namespace plat {
int win_error(unsigned long e);
int win_last_error();
std::wstring to_wide(const std::string& s);
std::string from_wide(const std::wstring& w);

// One argument as CommandLineToArgvW and the C run-time read it back (the
// autostart values use it too).
std::wstring win_quote_arg(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

namespace {

bool ends_with_ci(const std::wstring& s, const wchar_t* suffix) {
    size_t n = wcslen(suffix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::towlower(s[s.size() - n + i]) != std::towlower(suffix[i])) return false;
    return true;
}

bool is_batch(const std::wstring& program) { return ends_with_ci(program, L".bat") || ends_with_ci(program, L".cmd"); }

int spawn(const std::vector<std::string>& argv, const std::string& workdir, bool hidden, HANDLE* process_out) {
    if (argv.empty() || argv[0].empty()) return kErrInvalid;
    std::wstring program = to_wide(argv[0]);
    const bool batch = is_batch(program);
    std::wstring cmd = win_quote_arg(program);
    for (size_t i = 1; i < argv.size(); ++i) {
        std::wstring a = to_wide(argv[i]);
        if (batch && a.find_first_of(L"\"&|<>^%!\r\n") != std::wstring::npos) return kErrInvalid;
        cmd += L' ';
        cmd += win_quote_arg(a);
    }
    // A bare name is looked up on PATH (after the program's own folder and
    // the system folders, as Windows does), never in the current folder.
    std::wstring app;
    if (program.find_first_of(L"\\/:") == std::wstring::npos && !batch) {
        wchar_t found[MAX_PATH];
        DWORD n = SearchPathW(nullptr, program.c_str(), L".exe", MAX_PATH, found, nullptr);
        if (n == 0 || n >= MAX_PATH) return win_error(ERROR_FILE_NOT_FOUND);
        app = found;
    } else if (!batch) {
        app = program;
    }
    std::wstring dir = to_wide(workdir);
    if (!workdir.empty()) {
        DWORD a = GetFileAttributesW(dir.c_str());
        if (a == INVALID_FILE_ATTRIBUTES) return win_last_error();
        if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return win_error(ERROR_DIRECTORY);
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (hidden) {
        si.dwFlags = STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
        flags |= CREATE_NO_WINDOW;
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.empty() ? nullptr : app.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        workdir.empty() ? nullptr : dir.c_str(), &si, &pi))
        return win_last_error();
    CloseHandle(pi.hThread);
    if (process_out)
        *process_out = pi.hProcess;
    else
        CloseHandle(pi.hProcess);
    return 0;
}

}  // namespace

int run_hidden(const std::vector<std::string>& argv, const std::string& workdir, int timeout_ms) {
    HANDLE proc = nullptr;
    int rc = spawn(argv, workdir, true, &proc);
    if (rc < 0) return rc;
    // Still running after the time limit: it is left alone, as the menu goes on.
    WaitForSingleObject(proc, static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms));
    CloseHandle(proc);
    return 0;
}

int start_program(const std::vector<std::string>& argv, const std::string& workdir) {
    return spawn(argv, workdir, false, nullptr);
}

int start_program_group(const std::vector<std::string>& argv, const std::string& workdir,
                        program_group* group) {
    if (group) *group = kNoProgramGroup;
    HANDLE proc = nullptr;
    int rc = spawn(argv, workdir, false, &proc);
    if (rc < 0) return rc;
    const DWORD pid = GetProcessId(proc);
    CloseHandle(proc);
    if (group && pid != 0) *group = static_cast<program_group>(pid);
    return 0;
}

namespace {

// The running processes of a group: its first program and, transitively,
// every process whose parent is one of them (a launcher that has ended
// still names its children's parent).
std::vector<DWORD> group_processes(program_group g) {
    std::vector<DWORD> found;
    if (g <= 0) return found;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return found;
    std::vector<std::pair<DWORD, DWORD>> all;  // pid, parent pid
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
        all.emplace_back(e.th32ProcessID, e.th32ParentProcessID);
    CloseHandle(snap);
    std::vector<DWORD> family{static_cast<DWORD>(g)};
    for (size_t i = 0; i < family.size(); ++i)
        for (const auto& [pid, parent] : all)
            if (parent == family[i] && pid != family[i] &&
                std::find(family.begin(), family.end(), pid) == family.end())
                family.push_back(pid);
    for (DWORD pid : family)
        for (const auto& [running, parent] : all)
            if (running == pid) found.push_back(pid);
    return found;
}

struct MinimiseJob {
    const std::vector<DWORD>* pids;
    int minimised;
};

BOOL CALLBACK minimise_window(HWND hwnd, LPARAM arg) {
    auto* job = reinterpret_cast<MinimiseJob*>(arg);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (IsWindowVisible(hwnd) && GetWindow(hwnd, GW_OWNER) == nullptr &&
        std::find(job->pids->begin(), job->pids->end(), pid) != job->pids->end() &&
        !IsIconic(hwnd)) {
        // Asynchronous: a game that does not answer cannot hold the menu up.
        ShowWindowAsync(hwnd, SW_MINIMIZE);
        ++job->minimised;
    }
    return TRUE;
}

}  // namespace

int program_group_hold(program_group g) {
    if (g <= 0) return kErrInvalid;
    const std::vector<DWORD> pids = group_processes(g);
    if (pids.empty()) return kErrNotFound;
    MinimiseJob job{&pids, 0};
    EnumWindows(minimise_window, reinterpret_cast<LPARAM>(&job));
    return 0;
}

int program_group_release(program_group g) {
    if (g <= 0) return kErrInvalid;
    return group_processes(g).empty() ? kErrNotFound : 0;
}

bool program_group_alive(program_group g) { return !group_processes(g).empty(); }

void program_group_close(program_group* g) { *g = kNoProgramGroup; }

int open_with_default_app(const std::string& path, const std::string& opener) {
    // The desktop opener of other systems stands for the shell's "open" here.
    if (!opener.empty() && opener != "xdg-open") return start_program({opener, path}, std::string());
    if (path.empty()) return kErrInvalid;
    std::wstring file = to_wide(path);
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    sei.lpVerb = L"open";
    sei.lpFile = file.c_str();
    sei.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&sei)) return win_last_error();
    return 0;
}

std::string mount_table_text() {
    // The drive letters present and what kind each is: a disk that comes or
    // goes changes the text.
    DWORD mask = GetLogicalDrives();
    std::string text;
    for (int i = 0; i < 26; ++i) {
        if (!(mask & (1u << i))) continue;
        wchar_t root[] = {static_cast<wchar_t>(L'A' + i), L':', L'\\', 0};
        text += static_cast<char>('A' + i);
        text += ':';
        text += std::to_string(GetDriveTypeW(root));
        text += '\n';
    }
    return text;
}

std::vector<std::string> local_drive_roots() {
    // From C: up to the highest letter present: fixed, network and RAM drives.
    DWORD mask = GetLogicalDrives();
    std::vector<std::string> roots;
    for (int i = 2; i < 26; ++i) {
        if (!(mask & (1u << i))) continue;
        wchar_t root[] = {static_cast<wchar_t>(L'A' + i), L':', L'\\', 0};
        UINT type = GetDriveTypeW(root);
        if (type == DRIVE_FIXED || type == DRIVE_REMOTE || type == DRIVE_RAMDISK)
            roots.push_back(std::string(1, static_cast<char>('A' + i)) + ":\\");
    }
    return roots;
}

}  // namespace plat
