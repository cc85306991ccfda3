// Process-wide facts and small OS services: the program folder, the
// command line, clocks, plain file helpers used by the log and the
// configuration file.
//
// Text: every path and text passed here is UTF-8, on every system; the
// Windows implementation converts to UTF-16 at the system call
// (doc/windows.md, "Text and paths inside the programs").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Path separator of the platform ('/' on POSIX, '\\' on Windows).
char path_sep();

// The program folder, always ending with the path separator. Defaults to the
// folder of the running program file; set_program_dir() (the --home option)
// replaces it. Thread-safe after start-up; call set_program_dir() before any
// thread starts.
std::string program_dir();
void set_program_dir(const std::string& dir);
// Full path of the running program file.
std::string program_path();

// The program's arguments (argv[0] first) as UTF-8; argc and argv are
// main's own. On Windows they are read from the process's UTF-16 command
// line instead (argv only when that cannot be split): main's argv is in the
// ANSI code page, which cannot hold every folder name and is never UTF-8.
// Elsewhere argv as given. Thread-safe.
std::vector<std::string> command_line_args(int argc, char** argv);

// Milliseconds since an arbitrary start, monotonic, wraps at 2^32 like the
// Windows tick count.
uint32_t tick_count_ms();

// Local date and time as "YYYY-MM-DD HH:MM:SS".
std::string local_datetime_text();

// Reads the whole file at path into *bytes (replaced). Returns 0;
// kErrNotFound when there is no such file (nor folder on the way);
// kErrInvalid when path is a folder; another negative plat code when the
// file exists but cannot be read (no right to, locked, an I/O error), with
// the system's text in last_error_text(). *bytes is empty on failure.
// Thread-safe.
[[nodiscard]] int read_file(const std::string& path, std::string* bytes);

// Appends len bytes to the file at path, creating it if missing; opens and
// closes the file within the call. Returns 0 or a negative plat code.
[[nodiscard]] int append_file(const std::string& path, const void* data, size_t len);

// A file kept open for appending, so that a writer (the log) goes on when the
// process has no descriptors left. Opaque handle; kNoAppend = not open.
using append_handle = std::intptr_t;
inline constexpr append_handle kNoAppend = -1;

// Opens path for appending, creating it if missing. 0 and *out set, or a
// negative plat code.
[[nodiscard]] int append_open(const std::string& path, append_handle* out);

// Appends len bytes at the end of the file (partial writes retried).
// 0 or a negative plat code. Thread-safe for distinct handles.
[[nodiscard]] int append_write(append_handle h, const void* data, size_t len);

// True while path still names the file that h has open (it was neither
// removed nor replaced). Opens nothing.
bool append_is_current(append_handle h, const std::string& path);

// True when the file h has open was removed (on Windows also while the
// removal waits for the last handle: the name stays taken until then).
bool append_is_removed(append_handle h);

// Closes h if open and sets it to kNoAppend.
void append_close(append_handle* h);

// Raises the process's soft limit of open descriptors (handles) to its hard
// limit. *limit gets the soft limit in force afterwards. 0, or a negative plat
// code with *limit set to the unchanged limit.
[[nodiscard]] int raise_descriptor_limit(uint64_t* limit);

// The soft descriptor limit in force (0 when unknown), and a way to lower it
// (tests that run a process out of descriptors). 0 or a negative plat code.
uint64_t descriptor_limit();
[[nodiscard]] int set_descriptor_limit(uint64_t soft);

// Renames the file from to the name to, replacing a file of that name, in one
// step where the system allows it (also for a file that is open, as the log
// is). 0 or a negative plat code.
[[nodiscard]] int rename_file(const std::string& from, const std::string& to);

// Creates dir and every missing parent. 0 when the folder exists afterwards.
[[nodiscard]] int make_dirs(const std::string& dir);

bool file_exists(const std::string& path);
bool dir_exists(const std::string& path);

// Sets a variable of this process's environment to value, or removes it,
// so that getenv() and the C library's time zone (TZ) see the change. An
// empty value removes it too (Windows holds no empty variables).
// Not thread-safe against getenv() in other threads. 0 or a negative code.
int set_env(const std::string& name, const std::string& value);
int unset_env(const std::string& name);

// Physical memory of the machine in bytes (GlobalMemoryStatus on Windows).
uint64_t physical_memory_bytes();

// Host name of the machine (GetComputerName on Windows).
std::string computer_name();

}  // namespace plat
