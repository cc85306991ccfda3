// Started by process_test: process_child OUT PAUSE_MS [ARG...]. Waits
// PAUSE_MS, then writes each ARG on a line of its own, followed by
// "cwd=<working folder>", to OUT (through a temporary name, so a reader
// never sees half a file).
// process_child --nest OUT PAUSE_MS: runs "process_child OUT PAUSE_MS" and
// waits for it, as a game launcher runs the game.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--nest") {
        std::string command = "\"" + std::string(argv[0]) + "\" \"" + argv[2] + "\" " + argv[3];
#ifdef _WIN32
        command = "\"" + command + "\"";  // cmd /c drops the outer pair of quotes
#endif
        return std::system(command.c_str()) == 0 ? 0 : 1;
    }
    if (argc < 3) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    std::string out = argv[1];
    {
        std::ofstream f(out + ".tmp", std::ios::binary);
        for (int i = 3; i < argc; ++i) f << argv[i] << "\n";
        f << "cwd=" << std::filesystem::current_path().string() << "\n";
    }
    std::filesystem::rename(out + ".tmp", out);
    return 0;
}
