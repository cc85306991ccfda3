#include "platform/operator.h"

#include <cstdio>

namespace plat {

const char* headless_end_help() {
    return "until Ctrl+C, Ctrl+Break, the service manager's Stop or 'sharetgt stop'";
}

const char* stop_reload_help() {
    return "Stopping and reloading (--headless, or the service qvshare): 'sharetgt stop',\n"
           "'sc stop qvshare' or the Services console stop the service and end the server;\n"
           "'sharetgt reload' reloads without cutting clients. Run the named commands from\n"
           "a prompt opened as administrator.\n";
}

std::string owner_only_hint(const std::string& path) {
    return "icacls \"" + path + "\" /inheritance:r /grant:r *S-1-5-32-544:F *S-1-5-18:F";
}

// The C run-time treats line buffering as full buffering: unbuffered is the
// way to get each line out as it is written.
void stdio_line_buffered() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

// The Windows service manager keeps no output of its services.
bool stderr_is_journal() { return false; }

}  // namespace plat
