#include "server/target/Headless.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmdchannel.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/operator.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "server/target/Mylog.h"
#include "server/target/ConfigCheck.h"
#include "server/target/Options.h"
#include "server/target/Service.h"
#include "server/target/Status.h"
#include "shared/config/Config.h"

namespace {

// How often the loop looks at the signal event while waiting for commands.
constexpr int kPollMs = 100;


std::string join_lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// The commands only the headless server runs (the window has its buttons).
bool headless_only_command(Service& svc, int cmd, std::string* reply) {
    if (cmd == kCmdUpdate) {
        std::string message;
        mylog("update requested");
        const int rc = service_update(svc, &message);
        *reply = rc == 0 ? "ok\nupdated: the read cache was emptied; every client gets new overlays\n"
                         : "failed\n" + (message.empty() ? std::string("update failed") : message) + "\n";
        return true;
    }
    if (cmd == kCmdReload) {
        std::vector<std::string> report;
        const int rc = service_reload(svc, &report);
        // "pending": applied, but a change waits for the update action.
        *reply = (rc == 0 ? "ok\n" : rc == 1 ? "pending\n" : "failed\n") + join_lines(report);
        return true;
    }
    return false;
}

// Runs one command; true when the program is to end (command 123).
bool handle_command(Service& svc, plat::cmd_request& req) {
    std::string reply;
    int number = req.number;
    int has = headless_only_command(svc, req.number, &reply) ? 1
                                                              : service_command(svc, req.number, req.text, &reply, &number);
    // The reply goes out before the action of 123, which ends the program.
    (void)plat::cmdchannel_reply(&req, has == 1, number, reply);
    return has == 1 && req.number == 123;
}


}  // namespace

int headless_check_config(std::FILE* out) {
    std::vector<config_problem> problems = service_check_config(plat::program_dir());
    if (config_problem p; !log_file_writable(&p)) problems.push_back(p);
    for (const config_problem& p : problems) plat::console_printf(out, "%s\n", config_problem_text(p).c_str());
    const bool ok = config_ok(problems);
    plat::console_printf(out, "%s: %s\n", ConfigFilePath(plat::program_dir()).c_str(),
                 ok ? "the service would start and serve every disk" : "the service would not serve every disk");
    return ok ? kExitOk : kExitFailure;
}

int headless_run(std::FILE* err) {
    // Every log line also goes to err, where a service manager keeps it;
    // whatever is logged below is therefore not printed a second time.
    mylog_set_echo(err, err == stderr && plat::stderr_is_journal());
    if (plat::signals_install() != 0) {
        mylog_error("cannot install signal handlers: %s", plat::last_error_text().c_str());
        return kExitFailure;
    }
    plat::cmdchannel* channel = nullptr;
    int crc = plat::cmdchannel_open(plat::program_dir(), &channel);
    if (crc == plat::kErrInUse) {
        mylog_error("another sharetgt already runs with the program folder %s", plat::program_dir().c_str());
        return kExitFailure;
    }
    if (crc != 0)
        mylog_warning("command channel unavailable (%s); commands will not reach this server",
                      plat::last_error_text().c_str());

    // Unlike the window, the service alone refuses to run with a
    // configuration that would leave a disk unserved: under a service
    // manager nobody would see that otherwise.
    size_t disks = 0;
    std::vector<config_problem> problems = service_check_config(plat::program_dir(), &disks);
    // A log that cannot be written is said where it can still be seen.
    if (config_problem p; !log_file_writable(&p)) problems.push_back(p);
    if (!config_ok(problems) && disks > 0) {
        // The run's marker lines, as a start that fails later writes them.
        mylog("--------------------------------------------------");
        mylog("启动服务!!");
    }
    for (const config_problem& p : problems) {
        const std::string line = config_problem_text(p);
        if (p.fatal)
            mylog_error("%s", line.c_str());
        else
            mylog_warning("%s", line.c_str());
    }
    if (!config_ok(problems)) {
        mylog_error("sharetgt: not started: the configuration has the problems above");
        plat::cmdchannel_close(channel);
        return kExitConfig;
    }

    Service svc;
    std::string message, warnings;
    int rc = service_start(svc, false, &message, &warnings);
    if (rc != 0) {
        // The start logged its own reasons (too many disks, the listen failure).
        if (rc == kServiceNothingToStart) mylog_error("no shared disk configured");
        plat::cmdchannel_close(channel);
        return rc == kServiceNothingToStart || rc == kServiceTooManyDisks ? kExitConfig : kExitFailure;
    }
    plat::service_notify_ready("serving " + std::to_string(svc.drives.size()) + " disk(s)");

    bool quit = false;
    while (!quit) {
        int sig = plat::signals_wait(channel ? 0 : kPollMs);
        if (sig == plat::kSignalStop) break;
        if (sig == plat::kSignalReload) {
            mylog("SIGHUP: reload");
            std::vector<std::string> report;
            (void)service_reload(svc, &report);  // each change is logged
        }
        mylog_flush_repeats(false);  // a flood that ended gets its count now, not at the next line
        if (!channel) continue;
        plat::cmd_request req;
        if (plat::cmdchannel_wait(channel, kPollMs, &req) == 1) quit = handle_command(svc, req);
    }
    plat::service_notify_stopping();
    int stop_rc = service_stop(svc);
    plat::cmdchannel_close(channel);
    if (stop_rc < 0) mylog_error("stopping the service failed");
    if (stop_rc == kServiceStopIncomplete) mylog_error("sharetgt: the stop did not finish: threads were still running");
    mylog_flush_repeats(true);
    mylog_set_echo(nullptr);
    return stop_rc == 0 ? kExitOk : kExitStopUnfinished;
}

// ---------------------------------------------------------------------------
// Named commands, the command-line side

namespace {

constexpr int kCommandWaitMs = 60000;  // an update restarts the listener; give it time

// Why a command got no answer, in the operator's words.
void say_no_answer(int rc, int number, std::FILE* err) {
    const std::string& dir = plat::program_dir();
    if (rc == 0)
        plat::console_printf(err, "sharetgt: the server with the program folder %s gave no reply to command %d "
                          "(it does not know this command: an older version, or the window)\n", dir.c_str(), number);
    else if (rc == plat::kErrNotFound)
        plat::console_printf(err, "sharetgt: no sharetgt is running with the program folder %s\n", dir.c_str());
    else if (rc == plat::kErrAccess)
        plat::console_printf(err, "sharetgt: the server with the program folder %s belongs to another user; "
                          "run the command as that user (for the installed service: as root)\n", dir.c_str());
    else if (rc == plat::kErrTimedOut)
        plat::console_printf(err, "sharetgt: the server with the program folder %s did not answer in time\n", dir.c_str());
    else
        plat::console_printf(err, "sharetgt: the server did not answer: %s\n", plat::last_error_text().c_str());
}

// Sends one command to the server of this program folder. True with a
// reply; false after printing why there is none.
bool ask(int number, const std::string& text, std::string* reply, std::FILE* err, int64_t* pid = nullptr) {
    int reply_number = 0;
    const int rc =
        plat::cmdchannel_send(plat::program_dir(), number, text, kCommandWaitMs, &reply_number, reply, pid);
    if (rc == 1) return true;
    say_no_answer(rc, number, err);
    return false;
}

}  // namespace

int headless_send(const std::string& number_text, const std::string& text, std::FILE* out, std::FILE* err) {
    char* end = nullptr;
    const long n = std::strtol(number_text.c_str(), &end, 10);
    if (number_text.empty() || *end != '\0' || n < INT32_MIN || n > INT32_MAX) {
        plat::console_printf(err, "sharetgt: --send: not a command number: %s\n", number_text.c_str());
        return kExitUsage;
    }
    int reply_number = 0;
    std::string reply;
    const int rc = plat::cmdchannel_send(plat::program_dir(), static_cast<int>(n), text, 10000, &reply_number, &reply);
    if (rc != 1) {
        say_no_answer(rc, static_cast<int>(n), err);
        return kExitFailure;
    }
    plat::console_printf(out, "%d %s\n", reply_number, reply.c_str());
    return kExitOk;
}

int headless_command(const server_options& opt, std::FILE* out, std::FILE* err) {
    const std::string& name = opt.command.front();
    std::string reply;
    if (name == "status" || name == "clients") {
        const bool status = name == "status";
        if (!ask(status ? kCmdStatus : kCmdClients, "", &reply, err)) return kExitFailure;
        if (opt.json) {
            plat::console_printf(out, "%s\n", reply.c_str());
            return kExitOk;
        }
        std::string text;
        if (!(status ? render_status_text(reply, &text) : render_clients_text(reply, &text))) {
            plat::console_printf(err, "sharetgt: %s\n", text.c_str());
            return kExitFailure;
        }
        (void)plat::console_write(out, text.c_str());
        return kExitOk;
    }
    if (name == "disconnect") {
        const std::string& address = opt.command[1];
        if (!ask(kCmdDisconnect, address, &reply, err)) return kExitFailure;
        const bool cut = reply == "cut";
        plat::console_printf(out, cut ? "%s: connection cut\n" : "%s: no client with this address is connected\n",
                     address.c_str());
        return cut ? kExitOk : kExitFailure;
    }
    if (name == "update" || name == "reload") {
        if (!ask(name == "update" ? kCmdUpdate : kCmdReload, "", &reply, err)) return kExitFailure;
        // First line "ok" or "failed", then what happened.
        const size_t nl = reply.find('\n');
        const std::string verdict = reply.substr(0, nl);
        if (nl != std::string::npos) (void)plat::console_write(out, reply.substr(nl + 1).c_str());
        return verdict == "ok" ? kExitOk : kExitFailure;
    }
    if (name == "stop") {
        int64_t pid = 0;
        if (!ask(123, "", &reply, err, &pid)) return kExitFailure;
        // "stopped" means the process is gone: its disks closed, its port
        // free, a restart by script can follow at once.
        const auto gone = [&] {
            if (pid > 0) return !plat::process_running(pid);
            int n = 0;
            std::string r;
            return plat::cmdchannel_send(plat::program_dir(), 126, "", 1000, &n, &r) == plat::kErrNotFound;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCommandWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (gone()) {
                plat::console_printf(out, "stopped\n");
                return kExitOk;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        plat::console_printf(err, "sharetgt: the server (process %lld) said it stops but still runs after %d s\n",
                     static_cast<long long>(pid), kCommandWaitMs / 1000);
        return kExitFailure;
    }
    plat::console_printf(err, "sharetgt: unknown command '%s'\n", name.c_str());
    return kExitUsage;
}
