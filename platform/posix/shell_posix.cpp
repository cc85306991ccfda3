#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/shell.h"

extern char** environ;

namespace plat {
int posix_error(int e);

int shell_open_with(const std::string& opener, const std::string& target) {
    if (target.empty() || target[0] == '-' || opener.empty()) return kErrInvalid;
    std::vector<char*> argv{const_cast<char*>(opener.c_str()), const_cast<char*>(target.c_str()),
                            nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return posix_error(rc);
    // Reap the opener when it ends so no zombie is left behind.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return kOk;
}

int shell_open(const std::string& target) { return shell_open_with("xdg-open", target); }

}  // namespace plat
