// The operator's console of sharetgt (the program without --headless).
#pragma once

#include <string>

// What the console takes from its command line.
struct TConsoleArgs {
    std::string home;         // --home DIR, empty when not given
    std::string codepage;     // --codepage NAME, empty when not given
    bool start_flag = false;  // the first other argument, lower-cased, is "-f"
};

// Reads the options above; --headless is skipped, anything else is ignored.
TConsoleArgs ParseConsoleArgs(int argc, char** argv);

// Runs the Qt console with those options: the start flag minimises the
// window and starts the service once it shows. Returns the exit code.
int console_main(int argc, char** argv);
