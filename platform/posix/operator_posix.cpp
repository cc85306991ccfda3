#include "platform/operator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace plat {

const char* headless_end_help() { return "until SIGTERM/SIGINT or 'sharetgt stop'"; }

const char* stop_reload_help() {
    return "Stopping and reloading (--headless): SIGTERM/SIGINT, 'sharetgt stop' or\n"
           "'systemctl stop sharetgt' stop the service and end the server; SIGHUP,\n"
           "'sharetgt reload' or 'systemctl reload sharetgt' reload without cutting clients.\n";
}

std::string owner_only_hint(const std::string& path) { return "chmod 600 " + path; }

void stdio_line_buffered() {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

// systemd names the stream it connected as JOURNAL_STREAM=<device>:<inode>;
// a child whose stderr was redirected elsewhere must not take that as its own.
bool stderr_is_journal() {
    const char* js = std::getenv("JOURNAL_STREAM");
    if (!js) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(js, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace plat
