// sharetgt: the console window, or with --headless the service alone; named
// commands talk to the running server; --help lists everything.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cmdchannel.h"
#include "platform/display.h"
#include "platform/error.h"
#include "platform/service.h"
#include "platform/system.h"
#include "platform/volume.h"
#include "server/storage/device.h"
#include "server/target/Headless.h"
#include "server/target/Mylog.h"
#include "server/target/Options.h"
#include "server/target/OverlayTool.h"
#include "shared/config/Config.h"
#ifdef QV_WITH_CONSOLE
#include "server/console/Console.h"
// Tells server_version_text whether this build carries the console window; it is true only when
// QV_WITH_CONSOLE is defined.
constexpr bool kWithWindow = true;
#else
constexpr bool kWithWindow = false;
#endif

namespace {

// Sends one named command to the running server found through the program folder and prints its
// answer. Returns kExitUsage for a bad number, kExitOk when a reply or no reply came back, and
// kExitFailure otherwise.
int send_command(const std::string& number_text, const std::string& text) {
    char* end = nullptr;
    long n = std::strtol(number_text.c_str(), &end, 10);
    // The whole text must be a number: "12x" is refused because end stops at 'x'. The empty text
    // is checked on its own because strtol then leaves end on its terminating NUL.
    if (number_text.empty() || *end != '\0') {
        std::fprintf(stderr, "sharetgt: --send: not a command number: %s\n", number_text.c_str());
        return kExitUsage;
    }
    int reply_number = 0;
    std::string reply;
    int rc = plat::cmdchannel_send(plat::program_dir(), static_cast<int>(n), text, 10000, &reply_number, &reply);
    // A result of 1 means a reply arrived. Its number and text are printed on one line.
    if (rc == 1) {
        std::printf("%d %s\n", reply_number, reply.c_str());
        return kExitOk;
    }
    if (rc == 0) {
        std::printf("no reply\n");
        return kExitOk;
    }
    // kErrNotFound means no server is listening for this program folder, so the folder is named to
    // help the user see which one was looked for.
    if (rc == plat::kErrNotFound)
        std::fprintf(stderr, "sharetgt: no sharetgt is running with the program folder %s\n",
                     plat::program_dir().c_str());
    else
        std::fprintf(stderr, "sharetgt: --send failed: %s\n", plat::last_error_text().c_str());
    return kExitFailure;
}

// Benchmark hook (bench/README.md): QV_BENCH_DISK=MB_PER_S[:SEEK_MS] puts a
// simulated hard disk under the shared disks, so a launch storm can be
// measured against a disk's rate on an image that sits in memory.
void read_bench_disk_hook() {
    const char* p = std::getenv("QV_BENCH_DISK");
    if (p == nullptr || *p == '\0') return;
    char* end = nullptr;
    // Example: QV_BENCH_DISK=150:8.5 gives mbps 150 and seek_ms 8.5. These pass 150000000 and 8500
    // to volume_simulate_disk. Without ":SEEK_MS", seek_ms stays 0.
    const double mbps = std::strtod(p, &end);
    double seek_ms = 0;
    if (*end == ':') seek_ms = std::strtod(end + 1, &end);
    // !(mbps > 0) also rejects a NaN. Trailing text such as "150MB" leaves *end on 'M', so the
    // value is ignored with a message and not half-applied.
    if (*end != '\0' || !(mbps > 0) || mbps > 100000 || seek_ms < 0 || seek_ms > 1000) {
        std::fprintf(stderr, "sharetgt: QV_BENCH_DISK=%s is not MB_PER_S[:SEEK_MS]; ignored\n", p);
        return;
    }
    plat::volume_simulate_disk(static_cast<uint64_t>(mbps * 1e6), static_cast<uint32_t>(seek_ms * 1000));
    std::fprintf(stderr, "sharetgt: benchmark disk: %.1f MB/s, %.1f ms per seek\n", mbps, seek_ms);
}

// The Windows service: its name, and what the service manager runs.
constexpr char kServiceName[] = "qvshare";

int install_service(const std::string& codepage) {
    std::string home = plat::program_dir();
    // The size check keeps a one-character root folder intact.
    if (home.size() > 1 && home.back() == plat::path_sep()) home.pop_back();  // "C:\qv\" would escape the quote
    // Example arguments: --headless --home "C:\qv" --codepage GBK. The quotes keep a folder with
    // spaces as one argument for the service manager.
    std::string args = "--headless --home \"" + home + "\"";
    if (!codepage.empty()) args += " --codepage " + codepage;
    int rc = plat::service_install(kServiceName, "qvshare iSCSI target (sharetgt)", args);
    if (rc == 0) {
        std::printf("installed the service %s: sharetgt %s\n", kServiceName, args.c_str());
        return kExitOk;
    }
    if (rc == plat::kErrInvalid)
        std::fprintf(stderr, "sharetgt: no service manager here; on Linux install the package's systemd unit\n");
    else if (rc == plat::kErrInUse)
        std::fprintf(stderr, "sharetgt: the service %s is installed already (--uninstall-service first)\n", kServiceName);
    else if (rc == plat::kErrAccess)
        std::fprintf(stderr, "sharetgt: installing a service needs an administrator\n");
    else
        std::fprintf(stderr, "sharetgt: --install-service failed: %s\n", plat::last_error_text().c_str());
    return kExitFailure;
}

int uninstall_service() {
    // Waits a bounded time, 60000, for a running service to stop. kErrTimedOut below reports a
    // service that is still running.
    int rc = plat::service_uninstall(kServiceName, 60000);
    if (rc == 0) {
        std::printf("removed the service %s\n", kServiceName);
        return kExitOk;
    }
    if (rc == plat::kErrInvalid)
        std::fprintf(stderr, "sharetgt: no service manager here; on Linux remove the package's systemd unit\n");
    else if (rc == plat::kErrNotFound)
        std::fprintf(stderr, "sharetgt: no service %s is installed\n", kServiceName);
    else if (rc == plat::kErrAccess)
        std::fprintf(stderr, "sharetgt: removing a service needs an administrator\n");
    else if (rc == plat::kErrTimedOut)
        std::fprintf(stderr, "sharetgt: the service did not stop in time; it is removed once it ends\n");
    else
        std::fprintf(stderr, "sharetgt: --uninstall-service failed: %s\n", plat::last_error_text().c_str());
    return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    server_options opt;
    std::string error;
    if (parse_server_options(argc, argv, &opt, &error) != kExitOk) {
        std::fprintf(stderr, "sharetgt: %s\nTry 'sharetgt --help'.\n", error.c_str());
        return kExitUsage;
    }
    // Version is answered before --home and the code page are checked, so it works even when they
    // are wrong.
    if (opt.mode == run_mode::version) {
        std::fputs(server_version_text(kWithWindow).c_str(), stdout);
        return kExitOk;
    }
    // Installed (run from the install's bin folder) and without --home, the
    // configuration is under /etc and the log under /var/log; overlays go where
    // the shipped configuration's lipaths says (/var/lib/qvshare).
#ifdef QV_INSTALL_BINDIR
    if (opt.home.empty() && plat::program_dir() == std::string(QV_INSTALL_BINDIR) + plat::path_sep()) {
        opt.home = QV_INSTALL_CONFDIR;
        mylog_set_path(std::string(QV_INSTALL_LOGDIR) + plat::path_sep() + "mylog.txt");
    }
#endif
    // Appending the separator keeps program_dir ending in one, which is the form the
    // installed-folder comparison above relies on.
    if (!opt.home.empty()) {
        if (!plat::dir_exists(opt.home)) {
            std::fprintf(stderr, "sharetgt: --home: no such folder: %s\n", opt.home.c_str());
            return kExitUsage;
        }
        std::string dir = opt.home;
        if (dir.back() != plat::path_sep()) dir += plat::path_sep();
        plat::set_program_dir(dir);
    }
    // Set before any mode runs, so the help text, the configuration check and the commands read
    // the configuration in the chosen code page.
    if (InitConfigCodePage(opt.codepage) != 0) {
        std::fprintf(stderr, "sharetgt: --codepage: unknown code page %s (GBK or UTF-8)\n", opt.codepage.c_str());
        return kExitUsage;
    }
    switch (opt.mode) {
        case run_mode::help:
            std::fputs(server_usage(ConfigFilePath(plat::program_dir()), mylog_path()).c_str(), stdout);
            return kExitOk;
        case run_mode::send:
            return send_command(opt.send_number, opt.send_text);
        case run_mode::check_config:
            return headless_check_config(stdout);
        case run_mode::command:
            // A first word of "overlay" hands only the words after it to overlay_command. Every
            // other command goes to headless_command with all the options.
            if (opt.command.front() == "overlay")
                return overlay_command(std::vector<std::string>(opt.command.begin() + 1, opt.command.end()), stdout,
                                       stderr);
            return headless_command(opt, stdout, stderr);
        case run_mode::headless:
            // The benchmark disk is read only here, so it affects the served disks and never the
            // named commands.
            read_bench_disk_hook();
            // Under the Windows service manager this runs as its service; else as is.
            return plat::service_run(kServiceName, [] { return headless_run(stderr); });
        case run_mode::install_service:
            return install_service(opt.codepage);
        case run_mode::uninstall_service:
            return uninstall_service();
        // Both cases only leave the switch: version has already returned above, and window
        // continues below.
        case run_mode::window:
        case run_mode::version:
            break;
    }
#ifdef QV_WITH_CONSOLE
    if (!plat::display_available()) {
        std::fprintf(stderr, "sharetgt: no display; use --headless\n");
        return kExitFailure;
    }
    // The console reads its own options again: the program folder and code
    // page are already set, so it only needs the start flag.
    std::vector<char*> rest{argv[0]};
    // Static so the pointer stays valid for console_main. A string literal could not be stored as
    // char*.
    static char start_flag[] = "-F";
    if (opt.start_flag) rest.push_back(start_flag);
    // The trailing null ends the list as argv does, which is why the count passed is one less than
    // the vector's size.
    rest.push_back(nullptr);
    return console_main(static_cast<int>(rest.size()) - 1, rest.data());
#else
    std::fprintf(stderr, "sharetgt: this build has no window; use --headless\n");
    return kExitUsage;
#endif
}
