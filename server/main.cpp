// sharetgt: the console window, or with --headless the service alone;
// --send hands one command to the server running with the same program folder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cmdchannel.h"
#include "platform/error.h"
#include "platform/system.h"
#include "server/storage/device.h"
#include "server/target/Headless.h"
#include "shared/config/Config.h"
#ifdef QV_WITH_CONSOLE
#include "server/console/Console.h"
#endif

namespace {

void usage(std::FILE* f) {
    std::fprintf(f,
                 "usage: sharetgt [--home DIR] [--codepage GBK|UTF-8] [-F]\n"
                 "       sharetgt [--home DIR] --headless\n"
                 "       sharetgt [--home DIR] --send N [TEXT]\n");
}

int send_command(const std::string& number_text, const std::string& text) {
    char* end = nullptr;
    long n = std::strtol(number_text.c_str(), &end, 10);
    if (number_text.empty() || *end != '\0') {
        std::fprintf(stderr, "--send: not a command number: %s\n", number_text.c_str());
        return 2;
    }
    int reply_number = 0;
    std::string reply;
    int rc = plat::cmdchannel_send(plat::program_dir(), static_cast<int>(n), text, 10000, &reply_number, &reply);
    if (rc == 1) {
        std::printf("%d %s\n", reply_number, reply.c_str());
        return 0;
    }
    if (rc == 0) {
        std::printf("no reply\n");
        return 0;
    }
    if (rc == plat::kErrNotFound)
        std::fprintf(stderr, "no sharetgt is running with the program folder %s\n", plat::program_dir().c_str());
    else
        std::fprintf(stderr, "--send failed: %s\n", plat::last_error_text().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string home, codepage, send_number, send_text;
    bool headless = false, send = false;
    // What the console sees: the program name and every argument not taken here,
    // so its start flag test looks at the first of them.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--home" || a == "--codepage") && i + 1 < argc) {
            (a == "--home" ? home : codepage) = argv[++i];
        } else if (a == "--headless") {
            headless = true;
        } else if (a == "--send" && i + 1 < argc) {
            send = true;
            send_number = argv[++i];
            if (i + 1 < argc) send_text = argv[++i];
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--home" || a == "--codepage" || a == "--send") {
            usage(stderr);
            return 2;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (!home.empty()) {
        if (!plat::dir_exists(home)) {
            std::fprintf(stderr, "--home: no such folder: %s\n", home.c_str());
            return 2;
        }
        plat::set_program_dir(home);
    }
    if (InitConfigCodePage(codepage) != 0) {
        std::fprintf(stderr, "--codepage: unknown code page %s (GBK or UTF-8)\n", codepage.c_str());
        return 2;
    }
    if (send) return send_command(send_number, send_text);
#ifdef QV_WITH_CONSOLE
    if (!headless) {
        rest.push_back(nullptr);
        return console_main(static_cast<int>(rest.size()) - 1, rest.data());
    }
#endif
    (void)headless;
    // Benchmark hook (bench/README.md): QV_WRITE_PAUSE_MS=0..1000 replaces the
    // 10 ms pause after each WRITE, so the write path can be measured without it.
    if (const char* p = std::getenv("QV_WRITE_PAUSE_MS")) {
        char* end = nullptr;
        long ms = std::strtol(p, &end, 10);
        if (*p && *end == '\0' && ms >= 0 && ms <= 1000) g_write_pause_ms = static_cast<int>(ms);
    }
    return headless_run(stderr);
}
