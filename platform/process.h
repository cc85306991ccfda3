// Starting other programs for the game menu: a hidden helper waited for with
// a time limit, a program started and left running, a file opened with the
// desktop's default application, and a snapshot of the mounted file systems
// so the menu notices a shared disk that comes or goes. No OS header here.
#pragma once

#include <string>
#include <vector>

namespace plat {

// Runs argv[0] (searched in PATH when it holds no '/') with the arguments
// argv[1..] -- no shell, so no text is ever interpreted as a command -- in
// the folder workdir (empty: the current folder), with standard input and
// output on the null device, in a session of its own (no controlling
// terminal: the "hidden" window state). Waits for it to end for at most
// timeout_ms milliseconds; a program still running then is left running and
// reaped in the background. The exit code is not reported.
// Blocks the calling thread for up to timeout_ms; thread-safe.
// Returns 0 when the program was started, kErrInvalid for an empty argv,
// kErrNotFound / kErrAccess / kErrGeneric when it could not be started.
[[nodiscard]] int run_hidden(const std::vector<std::string>& argv, const std::string& workdir,
                             int timeout_ms);

// Starts argv[0] with argv[1..] (no shell) in the folder workdir and returns
// at once; the child is reaped in the background when it ends. Standard
// input is the null device; output goes where the menu's goes.
// Thread-safe. Returns 0 when the program was started, kErrInvalid for an
// empty argv, kErrNotFound / kErrAccess / kErrGeneric when it could not.
[[nodiscard]] int start_program(const std::vector<std::string>& argv, const std::string& workdir);

// The programs started for one game: the program itself and every program
// it starts in turn (the launcher and the game behind it). Opaque;
// kNoProgramGroup means none.
using program_group = std::intptr_t;
inline constexpr program_group kNoProgramGroup = -1;

// start_program, and *group (when not null) gets a handle on the program and
// all it starts (POSIX: it leads a process group of its own; Windows: its
// process id, whose descendants are looked up when needed). *group is
// kNoProgramGroup when the start failed. Returns as start_program.
[[nodiscard]] int start_program_group(const std::vector<std::string>& argv,
                                      const std::string& workdir, program_group* group);

// Takes the group's programs out of the customer's hands, so a notice of the
// menu is seen and answered even over a full-screen game: on Windows their
// top-level windows are minimised; elsewhere they are stopped (SIGSTOP) and
// stand still under the notice. Repeating it is harmless. 0, kErrNotFound
// when none of them runs any more, or another negative plat code.
[[nodiscard]] int program_group_hold(program_group g);

// Lets held programs go on: POSIX continues them (SIGCONT); on Windows
// nothing is undone (the customer restores the window). 0 or a negative
// plat code (kErrNotFound when none of them runs any more).
int program_group_release(program_group g);

// True while a program of the group runs.
bool program_group_alive(program_group g);

// Forgets the group (its programs go on) and sets *g to kNoProgramGroup.
void program_group_close(program_group* g);

// Opens path (a file or an address) with the desktop's default application:
// starts opener (normally "xdg-open") with path as its one argument.
// Returns as start_program.
[[nodiscard]] int open_with_default_app(const std::string& path,
                                        const std::string& opener = "xdg-open");

// Text of the system's table of mounted file systems (empty when it cannot
// be read). Compared between calls to notice mounts and unmounts. On
// Windows: the drive letters present and their kinds.
std::string mount_table_text();

// Roots ("C:\", ...) of the machine's fixed, network and RAM drives from C:
// up, in letter order. Empty on platforms without drive letters, where the
// drive map stands in for them.
std::vector<std::string> local_drive_roots();

}  // namespace plat
