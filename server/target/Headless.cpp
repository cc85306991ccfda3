#include "server/target/Headless.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmdchannel.h"
#include "platform/error.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "server/target/Mylog.h"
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
    const std::vector<config_problem> problems = service_check_config(plat::program_dir());
    for (const config_problem& p : problems) std::fprintf(out, "%s\n", config_problem_text(p).c_str());
    const bool ok = config_ok(problems);
    std::fprintf(out, "%s: %s\n", ConfigFilePath(plat::program_dir()).c_str(),
                 ok ? "the service would start and serve every disk" : "the service would not serve every disk");
    return ok ? 0 : 1;
}

int headless_run(std::FILE* err) {
    // Every log line also goes to err, where a service manager keeps it;
    // whatever is logged below is therefore not printed a second time.
    mylog_set_echo(err);
    if (plat::signals_install() != 0) {
        mylog("cannot install signal handlers: %s", plat::last_error_text().c_str());
        return 1;
    }
    plat::cmdchannel* channel = nullptr;
    int crc = plat::cmdchannel_open(plat::program_dir(), &channel);
    if (crc == plat::kErrInUse) {
        mylog("another sharetgt already runs with the program folder %s", plat::program_dir().c_str());
        return 1;
    }
    if (crc != 0)
        mylog("command channel unavailable (%s); commands will not reach this server",
              plat::last_error_text().c_str());

    // Unlike the window, the service alone refuses to run with a
    // configuration that would leave a disk unserved: under a service
    // manager nobody would see that otherwise.
    size_t disks = 0;
    const std::vector<config_problem> problems = service_check_config(plat::program_dir(), &disks);
    if (!config_ok(problems) && disks > 0) {
        // The run's marker lines, as a start that fails later writes them.
        mylog("--------------------------------------------------");
        mylog("启动服务!!");
    }
    for (const config_problem& p : problems) {
        const std::string line = config_problem_text(p);
        mylog("%s", line.c_str());
    }
    if (!config_ok(problems)) {
        const std::string line = "sharetgt: not started: the configuration has the problems above";
        mylog("%s", line.c_str());
        plat::cmdchannel_close(channel);
        return 1;
    }

    Service svc;
    std::string message, warnings;
    int rc = service_start(svc, false, &message, &warnings);
    if (rc != 0) {
        // The start logged its own reasons (too many disks, the listen failure).
        if (rc == kServiceNothingToStart) mylog("no shared disk configured");
        plat::cmdchannel_close(channel);
        return 1;
    }

    bool quit = false;
    while (!quit) {
        int sig = plat::signals_wait(channel ? 0 : kPollMs);
        if (sig == plat::kSignalStop) break;
        if (sig == plat::kSignalReload) {
            mylog("SIGHUP: reload");
            std::vector<std::string> report;
            (void)service_reload(svc, &report);  // each change is logged
        }
        if (!channel) continue;
        plat::cmd_request req;
        if (plat::cmdchannel_wait(channel, kPollMs, &req) == 1) quit = handle_command(svc, req);
    }
    int stop_rc = service_stop(svc);
    plat::cmdchannel_close(channel);
    if (stop_rc < 0) mylog("stopping the service failed");
    if (stop_rc == kServiceStopIncomplete) mylog("sharetgt: the stop did not finish: threads were still running");
    mylog_set_echo(nullptr);
    return stop_rc == 0 ? kExitOk : kExitStopUnfinished;
}

// ---------------------------------------------------------------------------
// Named commands, the command-line side

namespace {

constexpr int kCommandWaitMs = 60000;  // an update restarts the listener; give it time

// Sends one command to the server of this program folder. 1 with a reply,
// or the process exit code after printing why there is none.
int ask(int number, const std::string& text, std::string* reply, std::FILE* err) {
    int reply_number = 0;
    const int rc = plat::cmdchannel_send(plat::program_dir(), number, text, kCommandWaitMs, &reply_number, reply);
    if (rc == 1) return 1;
    if (rc == 0)
        std::fprintf(err, "sharetgt: the server with the program folder %s does not know this command "
                          "(an older version, or the window)\n", plat::program_dir().c_str());
    else if (rc == plat::kErrNotFound)
        std::fprintf(err, "sharetgt: no sharetgt is running with the program folder %s\n",
                     plat::program_dir().c_str());
    else
        std::fprintf(err, "sharetgt: the server did not answer: %s\n", plat::last_error_text().c_str());
    return kExitFailure;
}

}  // namespace

int headless_command(const server_options& opt, std::FILE* out, std::FILE* err) {
    const std::string& name = opt.command.front();
    std::string reply;
    if (name == "status" || name == "clients") {
        const bool status = name == "status";
        if (int rc = ask(status ? kCmdStatus : kCmdClients, "", &reply, err); rc != 1) return rc;
        if (opt.json) {
            std::fprintf(out, "%s\n", reply.c_str());
            return kExitOk;
        }
        std::string text;
        if (!(status ? render_status_text(reply, &text) : render_clients_text(reply, &text))) {
            std::fprintf(err, "sharetgt: %s\n", text.c_str());
            return kExitFailure;
        }
        std::fputs(text.c_str(), out);
        return kExitOk;
    }
    if (name == "disconnect") {
        const std::string& address = opt.command[1];
        if (int rc = ask(kCmdDisconnect, address, &reply, err); rc != 1) return rc;
        const bool cut = reply == "cut";
        std::fprintf(out, cut ? "%s: connection cut\n" : "%s: no client with this address is connected\n",
                     address.c_str());
        return cut ? kExitOk : kExitFailure;
    }
    if (name == "update" || name == "reload") {
        if (int rc = ask(name == "update" ? kCmdUpdate : kCmdReload, "", &reply, err); rc != 1) return rc;
        // First line "ok" or "failed", then what happened.
        const size_t nl = reply.find('\n');
        const std::string verdict = reply.substr(0, nl);
        if (nl != std::string::npos) std::fputs(reply.substr(nl + 1).c_str(), out);
        return verdict == "ok" ? kExitOk : kExitFailure;
    }
    if (name == "stop") {
        if (int rc = ask(123, "", &reply, err); rc != 1) return rc;
        // Wait until the server has let go of its command channel, so a
        // script that stops and starts again finds the folder free.
        for (int waited = 0; waited < kCommandWaitMs; waited += 100) {
            int n = 0;
            std::string r;
            if (plat::cmdchannel_send(plat::program_dir(), 126, "", 1000, &n, &r) == plat::kErrNotFound) {
                std::fprintf(out, "stopped\n");
                return kExitOk;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::fprintf(err, "sharetgt: the server said it stops but still answers after %d s\n", kCommandWaitMs / 1000);
        return kExitFailure;
    }
    std::fprintf(err, "sharetgt: unknown command '%s'\n", name.c_str());
    return kExitUsage;
}
