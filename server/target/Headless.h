// The server without a window: starts the service from the program folder's
// configuration and serves until told to stop.
#pragma once

#include <cstdio>
#include <string>

struct server_options;

// A named command (status, clients, disconnect, update, reload, stop) sent to
// the server running with this program folder; the answer goes to out,
// failures to err. Returns the process exit code: 0 done; 1 when no server
// answered (none runs, it belongs to another user, it gave no reply in time
// or no reply at all), the server refused, or found nothing to cut; 2 for an
// unknown command. stop returns 0 only once the server's process has ended.
int headless_command(const server_options& opt, std::FILE* out, std::FILE* err);

// --send N [TEXT]: one numeric command to the server of this program folder;
// prints "<reply number> <reply text>" to out. Returns 0 with a reply; 1
// when none came (no server, or a number it does not know, which it leaves
// unanswered), with the reason on err; 2 when N is not a number.
int headless_send(const std::string& number, const std::string& text, std::FILE* out, std::FILE* err);

// --check-config: prints every problem of the program folder's
// configuration (service_check_config) and of the log file, one per line,
// then a verdict line. Returns 0 when the service would start and serve
// every disk, else 1.
int headless_check_config(std::FILE* out);

// Runs the headless server on the calling thread: installs the signal
// handlers, opens the command channel for the program folder, runs Start
// service, then serves until SIGINT/SIGTERM or command 123, which run Stop
// service. SIGHUP runs the non-destructive reload (service_reload). A configuration with a fatal
// problem (service_check_config) is refused before anything starts: every
// problem goes to err and to the log. Start failures and warnings are
// written to err. Once it listens it tells a waiting service manager it is
// ready (plat::service_notify_ready). Returns the process exit code: 0 after
// a stop; kExitConfig (78) when the configuration was refused (a service
// manager must not restart it as it is); 1 when the start failed otherwise
// (the port taken, another server already uses this program folder);
// kExitStopUnfinished when the stop failed or left threads running.
// Call once per process, before any other thread starts.
int headless_run(std::FILE* err);
