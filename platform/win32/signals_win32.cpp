// Console control events as the stop event: Ctrl+C, Ctrl+Break, closing the
// console window and system shutdown. Windows has no hang-up signal, so the
// reload event never fires here (the update command does that work).
#include "platform/signals.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>

#include "platform/error.h"

namespace plat {
int win_last_error();

namespace {

HANDLE g_event = nullptr;  // manual-reset, set by a stop
std::atomic<bool> g_stop{false};
std::atomic<bool> g_installed{false};

BOOL WINAPI on_control(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            signals_request_stop();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // Windows ends the process as soon as this handler returns, so it
            // waits here while the main thread stops the service; the
            // process's exit ends this thread (Windows allows a few seconds).
            signals_request_stop();
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;  // log-off of some user: not ours to act on
    }
}

}  // namespace

int signals_install() {
    if (g_installed.exchange(true)) return 0;
    g_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_event) {
        g_installed = false;
        return win_last_error();
    }
    if (!SetConsoleCtrlHandler(on_control, TRUE)) return win_last_error();
    return 0;
}

void signals_request_stop() {
    g_stop = true;
    if (g_event) SetEvent(g_event);
}

int signals_wait(int timeout_ms) {
    if (!g_stop && g_event && timeout_ms > 0) WaitForSingleObject(g_event, static_cast<DWORD>(timeout_ms));
    return g_stop ? kSignalStop : kSignalNone;
}

}  // namespace plat
