// The Service Control Manager side of the headless server.
#include "platform/service.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <memory>

#include "platform/error.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace plat {
int win_error(unsigned long e);
int win_last_error();
std::wstring to_wide(const std::string& s);

namespace {

struct sc_closer {
    void operator()(SC_HANDLE h) const {
        if (h) CloseServiceHandle(h);
    }
};
using unique_sc = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, sc_closer>;

// What ServiceMain needs; set before the dispatcher starts.
std::wstring g_name;
const std::function<int()>* g_body = nullptr;
int g_result = 0;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status{};

void report(DWORD state, DWORD exit_code, DWORD wait_hint) {
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    g_status.dwWin32ExitCode = exit_code ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    g_status.dwServiceSpecificExitCode = exit_code;
    g_status.dwWaitHint = wait_hint;
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
        g_status.dwCheckPoint = 0;
    else
        ++g_status.dwCheckPoint;
    SetServiceStatus(g_status_handle, &g_status);
}

DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            report(SERVICE_STOP_PENDING, 0, 30000);
            signals_request_stop();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, wchar_t**) {
    g_status_handle = RegisterServiceCtrlHandlerExW(g_name.c_str(), on_control, nullptr);
    if (!g_status_handle) return;
    // Running only once the body says it serves (service_notify_ready): a
    // configuration it refuses ends the start as a failed one.
    report(SERVICE_START_PENDING, 0, 30000);
    g_result = (*g_body)();
    report(SERVICE_STOPPED, static_cast<DWORD>(g_result), 0);
}

// The service manager starts every service process itself. Asking the
// dispatcher instead is not safe everywhere: some implementations make an
// ordinary process wait there for a service manager that never calls.
bool started_by_service_manager() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
        if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
    bool scm = false;
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok && parent; ok = Process32NextW(snap, &e))
        if (e.th32ProcessID == parent) scm = _wcsicmp(e.szExeFile, L"services.exe") == 0;
    CloseHandle(snap);
    return scm;
}

}  // namespace

int service_install(const std::string& name, const std::string& display, const std::string& args) {
    unique_sc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!scm) return win_last_error();
    std::wstring program = to_wide(program_path());
    std::wstring command = L"\"" + program + L"\"";
    if (!args.empty()) command += L" " + to_wide(args);
    unique_sc svc(CreateServiceW(scm.get(), to_wide(name).c_str(), to_wide(display).c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                 command.c_str(), nullptr, nullptr, L"Tcpip\0\0", nullptr, nullptr));
    if (!svc) {
        DWORD e = GetLastError();
        return win_error(e == ERROR_SERVICE_EXISTS || e == ERROR_DUPLICATE_SERVICE_NAME ? ERROR_ALREADY_EXISTS : e);
    }
    return 0;
}

int service_uninstall(const std::string& name, int timeout_ms) {
    unique_sc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return win_last_error();
    unique_sc svc(OpenServiceW(scm.get(), to_wide(name).c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!svc) {
        DWORD e = GetLastError();
        return win_error(e == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_FILE_NOT_FOUND : e);
    }
    int rc = 0;
    SERVICE_STATUS st{};
    if (QueryServiceStatus(svc.get(), &st) && st.dwCurrentState != SERVICE_STOPPED) {
        ControlService(svc.get(), SERVICE_CONTROL_STOP, &st);
        ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms < 0 ? 0 : timeout_ms);
        while (QueryServiceStatus(svc.get(), &st) && st.dwCurrentState != SERVICE_STOPPED) {
            if (GetTickCount64() >= until) {
                rc = kErrTimedOut;
                break;
            }
            Sleep(100);
        }
    }
    if (!DeleteService(svc.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) return win_last_error();
    return rc;
}

int service_run(const std::string& name, const std::function<int()>& body) {
    g_name = to_wide(name);
    g_body = &body;
    if (!started_by_service_manager()) return body();
    SERVICE_TABLE_ENTRYW table[] = {{g_name.data(), service_main}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return g_result;
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: not a service after all.
    return body();
}

void service_notify_ready(const std::string&) {
    if (g_status_handle) report(SERVICE_RUNNING, 0, 0);
}

void service_notify_stopping() {
    if (g_status_handle) report(SERVICE_STOP_PENDING, 0, 60000);
}

bool process_running(int64_t pid) {
    if (pid <= 0) return false;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // exists, but not ours to open
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

}  // namespace plat
