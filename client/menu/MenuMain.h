// Start-up of the game menu: options, the code page, the records database,
// then the window and the message loop.
#pragma once

class QApplication;

// Reads --home DIR and --codepage NAME from app's arguments, opens the
// billing database (a failure is shown once and the menu goes on without
// it), shows the window and runs the event loop. Returns the exit code.
int menu_main(QApplication& app);

// The command line before any window: checks every option (an unknown one
// or a missing argument: a line on stderr, 2), answers --help and --version
// (0), runs --rekey (applies --home DIR, runs RekeyMain, prints its messages,
// returns its exit code), and refuses to go on without a display (1). None
// of it needs a display. Returns -1 when the menu window is to start.
int menu_cli_main(int argc, char** argv);
