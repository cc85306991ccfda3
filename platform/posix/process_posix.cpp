#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/error.h"
#include "platform/process.h"

extern char** environ;

namespace plat {
int posix_error(int e);

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool ok = false;
    SpawnSetup() {
        if (posix_spawn_file_actions_init(&actions) != 0) return;
        if (posix_spawnattr_init(&attr) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        ok = true;
    }
    ~SpawnSetup() {
        if (!ok) return;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Waits for the child on a detached thread so no zombie is left behind.
void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

int spawn(const std::vector<std::string>& argv, const std::string& workdir, bool hidden,
          pid_t* pid_out, bool own_group = false) {
    if (argv.empty() || argv[0].empty()) return kErrInvalid;
    SpawnSetup s;
    if (!s.ok) return posix_error(ENOMEM);
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    if (hidden) {
        posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (!workdir.empty()) {
        // Checked here because a bad folder would otherwise only show as a
        // failed exec with a misleading "not found".
        if (access(workdir.c_str(), X_OK) != 0) return posix_error(errno);
        posix_spawn_file_actions_addchdir_np(&s.actions, workdir.c_str());
    }
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (hidden) flags |= POSIX_SPAWN_SETSID;
    // A group of its own, led by the child: what it starts stays in it, so
    // the whole game can be held and continued with one signal.
    if (own_group && !hidden) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&s.attr, 0);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setflags(&s.attr, flags);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // glibc reports a failed exec as the spawn's result, so a missing program
    // is an error here rather than a child that exits 127.
    int rc = posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), environ);
    if (rc != 0) return posix_error(rc);
    *pid_out = pid;
    return 0;
}

}  // namespace

int run_hidden(const std::vector<std::string>& argv, const std::string& workdir, int timeout_ms) {
    pid_t pid = 0;
    int rc = spawn(argv, workdir, true, &pid);
    if (rc < 0) return rc;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return 0;
        if (r < 0 && errno != EINTR) return 0;  // already reaped elsewhere
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long elapsed =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
        if (elapsed >= timeout_ms) break;
        timespec nap{0, 10 * 1000 * 1000};
        nanosleep(&nap, nullptr);
    }
    // Still running after the time limit: it is left alone, as the menu goes on.
    reap_in_background(pid);
    return 0;
}

int start_program(const std::vector<std::string>& argv, const std::string& workdir) {
    pid_t pid = 0;
    int rc = spawn(argv, workdir, false, &pid);
    if (rc < 0) return rc;
    reap_in_background(pid);
    return 0;
}

int start_program_group(const std::vector<std::string>& argv, const std::string& workdir,
                        program_group* group) {
    if (group) *group = kNoProgramGroup;
    pid_t pid = 0;
    int rc = spawn(argv, workdir, false, &pid, true);
    if (rc < 0) return rc;
    reap_in_background(pid);
    if (group) *group = static_cast<program_group>(pid);
    return 0;
}

namespace {

int signal_group(program_group g, int sig) {
    if (g <= 0) return kErrInvalid;
    if (::kill(-static_cast<pid_t>(g), sig) == 0) return 0;
    return errno == ESRCH ? kErrNotFound : posix_error(errno);
}

}  // namespace

int program_group_hold(program_group g) { return signal_group(g, SIGSTOP); }

int program_group_release(program_group g) { return signal_group(g, SIGCONT); }

bool program_group_alive(program_group g) {
    // Signal 0 tests for the group's members without touching them.
    return g > 0 && (::kill(-static_cast<pid_t>(g), 0) == 0 || errno == EPERM);
}

void program_group_close(program_group* g) { *g = kNoProgramGroup; }

int open_with_default_app(const std::string& path, const std::string& opener) {
    return start_program({opener, path}, std::string());
}

std::string mount_table_text() {
    std::ifstream in("/proc/self/mounts");
    if (!in) return std::string();
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> local_drive_roots() { return {}; }

}  // namespace plat
