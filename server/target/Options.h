// sharetgt's command line: options in any order (as GNU programs take them),
// one mode per run, named commands as positional words. Parsed by our own
// loop over the option table, so every compiler and C library builds it.
//
// To add an option: one row in kServerOptions (Options.cpp) with a new
// opt_id, one case in parse_server_options, and a field here. The --help text
// is built from the table, so a row is all the documentation it needs.
#pragma once

#include <string>
#include <vector>

// What one run of sharetgt does.
enum class run_mode {
    window,        // the console window (no mode option, no command)
    headless,      // --headless: the service alone, in the foreground
    check_config,  // --check-config: report every problem of the configuration, start nothing
    send,          // --send N [TEXT]: one numeric command to the running server
    command,       // a named command: status, clients, disconnect, update, stop, overlay ...
    help,          // --help
    version,       // --version
    install_service,    // --install-service: register --headless as a system service (Windows)
    uninstall_service,  // --uninstall-service: stop and remove that service
};

struct server_options {
    run_mode mode = run_mode::window;
    std::string home;        // --home DIR; empty when not given
    std::string codepage;    // --codepage NAME; empty when not given
    bool start_flag = false; // -F / -f: the window minimises and starts the service
    bool json = false;       // --json: status and clients print JSON
    std::string send_number; // --send N
    std::string send_text;   // the optional TEXT after --send N
    std::vector<std::string> command;  // named command and its arguments, e.g. {"disconnect", "10.0.0.5"}
};

// Exit codes shared by every mode.
enum : int {
    kExitOk = 0,
    kExitFailure = 1,  // the run could not do its work (bad configuration, no server, refused)
    kExitUsage = 2,    // the command line itself is wrong
    kExitStopUnfinished = 3,  // --headless: stopped, but threads it started had not ended in time
    // --headless refused to start on the configuration's problems: restarting
    // cannot help, so the unit lists it in RestartPreventExitStatus= (EX_CONFIG).
    kExitConfig = 78,
};

// Parses argv. Returns kExitOk with *out filled, or kExitUsage with *error
// set to one line naming the fault ("unknown option '--x'", "unknown command
// 'foo'", "'disconnect' needs an address", "--headless and status cannot be
// combined"). Reentrant: keeps no state between calls.
[[nodiscard]] int parse_server_options(int argc, char** argv, server_options* out, std::string* error);

// The --help text: every option and command, then where the configuration
// file and the log of this run are (the paths depend on --home and on an
// installed build's folders, so call it after those took effect).
std::string server_usage(const std::string& config_path, const std::string& log_path);

// "sharetgt <version>" and whether this build has the window, for --version.
std::string server_version_text(bool with_window);

// The project's version number, set once in the top CMakeLists.txt.
const char* qv_version();
