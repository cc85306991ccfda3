// The operator's console of sharetgt (the program without --headless).
#pragma once

#include <string>

// What the console takes from its command line.
struct TConsoleArgs {
    std::string home;         // --home DIR, empty when not given
    std::string codepage;     // --codepage NAME, empty when not given
    bool start_flag = false;  // the first other argument, lower-cased, is "-f"
};

// Command number, on the program folder's command channel, by which a second
// console asks the running one to come to the front (answered "OK" under the
// same number; a headless server does not answer it).
inline constexpr int kCmdShowConsole = 210;

// Asks the console running on folder's command channel to show its window.
// Returns 1 when a console did (this one should end), 0 when no server runs
// on folder, -1 when something holds the folder's channel but no console
// answered (a server without a window, or one that does not answer). Waits
// at most a few seconds.
int BringRunningConsoleForward(const std::string& folder);

// Reads the options above; --headless is skipped, anything else is ignored.
TConsoleArgs ParseConsoleArgs(int argc, char** argv);

// Runs the Qt console with those options: the start flag minimises the
// window and starts the service once it shows. Returns the exit code.
int console_main(int argc, char** argv);
