// No service manager of our own on POSIX: systemd starts the headless
// server directly and stops it with SIGTERM (platform/signals.h).
#include "platform/service.h"

#include <errno.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <fstream>
#include <string>

#include "platform/error.h"

namespace plat {

int service_install(const std::string& name, const std::string& display, const std::string& args) {
    return kErrInvalid;
}

int service_uninstall(const std::string& name, int timeout_ms) { return kErrInvalid; }

int service_run(const std::string& name, const std::function<int()>& body) { return body(); }

// sd_notify does nothing without $NOTIFY_SOCKET, so a run by hand is unchanged.
void service_notify_ready(const std::string& status) {
    (void)sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void service_notify_stopping() { (void)sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

bool process_running(int64_t pid) {
    if (pid <= 0) return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    // The state is the first field after the name's closing parenthesis.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;  // no /proc: kill(0) said it exists
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || (text[close + 2] != 'Z' && text[close + 2] != 'X');
}

}  // namespace plat
