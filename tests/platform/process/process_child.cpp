// Started by process_test: process_child OUT PAUSE_MS [ARG...]. Waits
// PAUSE_MS, then writes each ARG on a line of its own, followed by
// "cwd=<working folder>", to OUT (through a temporary name, so a reader
// never sees half a file). Arguments and folders as UTF-8, read the way the
// programs read them (plat::command_line_args).
// process_child --nest OUT PAUSE_MS: runs "process_child OUT PAUSE_MS" and
// waits for it, as a game launcher runs the game.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/autostart.h"
#include "platform/fspath.h"
#include "platform/system.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args = plat::command_line_args(argc, argv);
    if (args.size() == 4 && args[1] == "--nest") {
        std::string command = "\"" + args[0] + "\" \"" + args[2] + "\" " + args[3];
#ifdef _WIN32
        command = "\"" + command + "\"";  // cmd /c drops the outer pair of quotes
#endif
        return std::system(command.c_str()) == 0 ? 0 : 1;
    }
    if (args.size() < 3) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[2].c_str())));
    const std::string& out = args[1];
    std::string text;
    for (size_t i = 3; i < args.size(); ++i) text += args[i] + "\n";
    text += "cwd=" + plat::fs_text(std::filesystem::current_path()) + "\n";
    if (plat::replace_file(out + ".tmp", text.data(), text.size()) != 0) return 3;
    return plat::rename_file(out + ".tmp", out) == 0 ? 0 : 3;
}
