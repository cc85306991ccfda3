// The operator's console of sharetgt (the program without --headless).
#pragma once

// Runs the Qt console: options --home DIR (program folder) and --codepage
// NAME are taken here too; the first other argument, lower-cased, "-f" is the
// start flag (minimise and start the service once the window shows).
// Returns the program's exit code.
int console_main(int argc, char** argv);
