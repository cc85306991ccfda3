// A stand-in program for the tests that check how a program is started
// (launcher, opener, game, pre-run): it records its arguments and exits.
// Writes the number of arguments and then each argument, one per line, to
// the file named by its own path plus ".args" (written whole, then renamed
// into place), and exits with the number in QV_ARGREC_EXIT (default 0).
// A real program where a shell script cannot be one (Windows).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/system.h"

int main(int argc, char** argv) {
    const std::string out = plat::program_path() + ".args";
    const std::string tmp = out + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
        std::fprintf(f, "%d\n", argc - 1);
        for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
        std::fclose(f);
        (void)plat::rename_file(tmp, out);
    }
    const char* code = std::getenv("QV_ARGREC_EXIT");
    return code ? std::atoi(code) : 0;
}
