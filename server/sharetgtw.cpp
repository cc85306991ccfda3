// sharetgtw: the console window of sharetgt on Windows, a window program of
// its own so that no console window opens beside it. The service, the named
// commands and --help stay with sharetgt.exe. Options: --home DIR,
// --codepage NAME, -F (start the service minimised).
#include "server/console/Console.h"

int main(int argc, char** argv) { return console_main(argc, argv); }
