// Service control: starting, stopping and updating the target service from
// the configuration in the program folder, the client counters the console
// shows, the companion program's commands (123, 125, 126, 128) and the numbers
// of the named commands.
// No Qt here: the console window and the headless program both call it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/config/Config.h"

struct mainHread;  // the listener of one service run (server/target/Sockthread.h)

// One service. Owns the listener of the current (or last) run: the listener
// object is kept after a stop, so its client registry stays readable, until
// the next start replaces it or the Service is destroyed.
// Not thread-safe: every call comes from one thread (the GUI thread, or the
// headless run loop).
struct Service {
    Service();
    ~Service();  // stops a running service first
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    std::shared_ptr<mainHread> listener;  // the current run's listener, null before the first start
    bool running = false;                 // true between a successful start and the next stop
    std::vector<std::string> drives;      // drive texts of the current (or last) run, in LUN order
    // Operator message of the listener (text, title), e.g. a message box in
    // the window; empty in headless runs, where the text goes to the log and
    // to service_start's *message. Set before service_start.
    std::function<void(const std::string&, const std::string&)> on_message;
    std::string started_at;  // local date and time of the last successful start
    // The allow-lists the last start or reload put in force: allow_addresses,
    // a line break, allow_initiators.
    std::string allow_lists;
};

// One row of the console's client list, as get_client_stats fills it.
struct client_stats_row {
    std::string address;          // dotted IPv4 text, the registry key
    std::string start_time_text;  // local date and time the connection was accepted
    uint64_t bytes_read = 0;      // bytes of client reads served
    uint64_t bytes_written = 0;   // bytes of client writes stored
    uint64_t cache_lookups = 0;   // summed over the connection's disks
    uint64_t cache_hits = 0;      // summed over the connection's disks
    uint64_t overlay_bytes = 0;   // size of the client's overlay files in this run's folder
    std::string initiator;        // InitiatorName of the session, "" before its login
};

// Status codes of service_start besides 0.
enum : int {
    kServiceNothingToStart = 1,    // no shared disk configured: nothing logged, nothing started
    kServiceTooManyDisks = -30,    // more than 8 shared disks
    kServiceListenFailed = -31,    // the listening socket could not be opened
    kServiceStopFailed = -33,      // stopping raised an error; the caller should end the program
    // The service stopped (no socket open, the listener thread joined), but
    // connection threads were still ending when the bounded wait ran out (a
    // disk that hangs); they end on their own.
    kServiceStopIncomplete = 2,
    kServiceUpdateRefused = -34,  // the update found the configuration unfit; nothing changed
};

// Start service: reads qv_game.ini in plat::program_dir(), logs the start
// lines, refuses more than 8 shared disks, applies sections iscsi and
// drivemap, then creates and starts a new listener (replacing the kept one)
// with recreate_overlays as its flag, and waits until it listens.
// Returns 0 started; kServiceNothingToStart; or a negative code with
// *message (if not null) set to the system's own text: kServiceTooManyDisks
// "所设置的共享盘不能大于8个!!，启动服务失败!!", kServiceListenFailed
// "网络初始化失败，可能端口被占用！！！" (also for a bad listen address)
// followed by a line "cannot listen on ADDRESS:PORT: <the system's reason>".
// On a listen failure the listener object is kept (its registry is empty)
// and the service counts as stopped.
// Warnings (config file readable by others, secret length) go to the log
// and are appended to *warnings when not null. Secrets are never written.
// Calling it while running stops the current run first.
[[nodiscard]] int service_start(Service& svc, bool recreate_overlays, std::string* message,
                                std::string* warnings = nullptr);

// Stop service: siscsi_sock_close on the listener, which closes every socket
// and releases the read cache once the connections have left it, then joins
// the listener and connection threads (bounded). The listener object is
// kept. Returns 0 (also when not running), kServiceStopIncomplete when
// connection threads still ran after the wait, or kServiceStopFailed when
// stopping raised an error.
[[nodiscard]] int service_stop(Service& svc);

// Update files (`sharetgt update` and command 125 of the headless server;
// the window runs the same steps off its thread): checks the configuration
// as service_check_config does and, when a problem is fatal, changes nothing
// at all and returns kServiceUpdateRefused with *message holding each
// problem on a line and what stays. Otherwise stop (every client is cut),
// Freeraw_mem_refresh, then start with recreate_overlays = 1 so every client
// gets new, empty overlays of every disk the new run serves; a disk that it
// cannot open is served as absent and its overlays stay as they are. Returns
// what service_start returns (or kServiceStopFailed, kServiceUpdateRefused; a stop that left
// connection threads ending goes on with the start).
[[nodiscard]] int service_update(Service& svc, std::string* message);

// --- for a caller that must not wait while a stop runs (the console window) ---

// Marks svc stopped and hands over the listener to stop: null when there is
// none. svc's own thread. service_stop = this, then service_stop_listener.
std::shared_ptr<mainHread> service_begin_stop(Service& svc);

// Stops one listener as service_stop does: closes every socket, waits
// (bounded) for the connections and the listener thread, releases the read
// cache. Touches nothing but the listener, so it may run on any thread; a
// disk that hangs keeps it waiting up to its bounds. 0,
// kServiceStopIncomplete or kServiceStopFailed.
[[nodiscard]] int service_stop_listener(const std::shared_ptr<mainHread>& listener);

// Freeraw_mem_refresh: the update action's step between stop and start.
// Thread-safe.
void service_release_cache();

// One shared disk of a run, as the listener sizes it at start. Every kind
// but kDiskServed is served as absent: no LUN in REPORT LUNS, CHECK
// CONDITION for its commands, its overlays left as they are.
enum service_disk_kind : int {
    kDiskServed = 0,      // opened, size > 0
    kDiskEmpty = 1,       // opened, but its size is 0
    kDiskUnmapped = 2,    // the letter stands for no device or image here (or no letter at all)
    kDiskOpenFailed = 3,  // the device or image could not be opened or sized (code holds why)
    kDiskNotLoaded = 4,   // not used any more: a disk that fails no longer keeps later ones out
    kDiskHung = 5,        // opening or sizing it did not return within g_disk_probe_ms
};
struct service_disk_state {
    std::string drive;       // drive text as configured, "D:"
    std::string path;        // the device or image it stands for, "" when unmapped
    service_disk_kind kind = kDiskServed;
    int code = 0;            // the open's negative plat code for kDiskOpenFailed
    uint64_t sectors = 0;    // size in 512-byte sectors when opened
    std::string reason;  // why it is not served, in plain words (the system's text); "" when served
};

// Reads section drivemap of dir (a program folder ending with a separator)
// and makes its drive letters stand for their devices or images in this
// process (plat::set_drive_map), as a start does. Returns the map read.
TDriveMap service_use_drive_map(const std::string& dir);

// Opens and sizes drives the way the listener does when it starts (each
// disk on its own; one that hangs counts as kDiskHung after g_disk_probe_ms),
// one entry per drive up to 8, without logging. Takes up to that bound: run
// it off the window's thread. Thread-safe; uses the drive map of this
// process as it is now.
void service_check_disks(const std::vector<std::string>& drives, std::vector<service_disk_state>* out);

// The disks of the current (or last) run as its listener found them when it
// started: one entry per shared disk, in LUN order, with the reason of each
// disk that is not served. Kept after a stop until the next start. True with
// *out filled; false (out emptied) before the first start and while the run's
// listener is still sizing its disks (at most g_disk_probe_ms after the
// start); wait_ms > 0 waits up to that long for the sizing to end.
// Thread-safe against the service's threads; svc's own thread.
bool service_disk_states(const Service& svc, std::vector<service_disk_state>* out, int wait_ms = 0);

// True while a started service has not been stopped.
bool service_running(const Service& svc);

// Number of entries in the kept listener's client registry (0 without one).
int service_client_count(Service& svc);

// Fills *row for the registry entry at position index (sorted by address)
// under the registry lock. Returns 1 when filled, 0 otherwise (no listener,
// index out of range, incomplete entry). Thread-safe against the listener
// and connection threads.
int service_client_stats(Service& svc, int index, client_stats_row* row);

// Bytes the shared read cache holds now (blocks plus their records).
uint64_t service_cache_bytes_in_use();

// One problem of the configuration, as --check-config and a refused
// headless start report it.
struct config_problem {
    std::string file;     // the configuration file (or the device/folder the value names)
    std::string section;  // "" when the problem is the file itself
    std::string key;
    std::string value;    // as written; secrets are never copied here
    std::string why;      // plain words, with the system's reason where there is one
    bool fatal = true;    // false: a warning; the service would still start and serve every disk
    int line = 0;         // line of the file it is about, 1-based; 0 when not one line
};

// "file[:line]: [section] key=value: why" (parts that are empty are left out).
std::string config_problem_text(const config_problem& p);

// Reads the configuration of dir (a program folder ending with a separator)
// as service_start would, and returns every problem: the file unreadable, no
// shared disk, more than 8 disks, a partition field without a drive letter, a
// drive letter without a drivemap entry, an image or device that cannot be
// opened or is empty, an overlay folder that cannot be created or written, a
// cache size, port or listen address that does not parse, a CHAP user without
// a secret or a secret outside 12..16 characters. Warnings (fatal = false):
// secrets in a file others can read, mutual CHAP without CHAP. Creates the
// overlay folder as the start would; applies the drive map to this process.
// *disk_count (if not null) = entries of [shuben].
std::vector<config_problem> service_check_config(const std::string& dir, size_t* disk_count = nullptr);

// True when no problem of the list is fatal.
bool config_ok(const std::vector<config_problem>& problems);

// Cuts the client with that address text. True when one was registered.
bool service_disconnect(Service& svc, const std::string& address);

// Non-destructive reload (SIGHUP, `sharetgt reload`): checks the
// configuration first and changes nothing when it has a fatal problem (-1).
// Otherwise re-reads the CHAP accounts, target name and allow-lists (used by
// every login from now on) and the cache size (a changed size starts the cache empty at
// the new size), disks added after the served ones under letters not served
// yet (new connections get them). Which image a served letter reads never
// changes while the service runs: a changed drive map ("drive map changed:
// takes effect at the next update"), other changes of the disk list and
// changed listen settings are reported as waiting for the update action. No
// client is cut, no overlay touched. Each change is logged and appended to
// *report. Returns 0 (all applied), 1 (applied, but some changes wait for
// the update action) or -1 (refused, nothing changed).
int service_reload(Service& svc, std::vector<std::string>* report);

// Command numbers of the named commands on the command channel, beside the
// console's 123..128. Replies: status/clients JSON (server/target/Status.h);
// disconnect "cut" or "none"; update/reload "ok" or "failed" (reload also
// "pending": applied, but a change waits for the update action), a newline,
// then what happened, one line each. service_command answers the first three; the
// headless server itself runs update and reload.
enum : int {
    kCmdStatus = 200,
    kCmdClients = 201,
    kCmdDisconnect = 202,
    kCmdUpdate = 203,
    kCmdReload = 204,
};

// Companion program's command: performs it and writes the reply.
//   123 -> reply "yes close"/124 and nothing else: the caller sends the
//          reply first, then calls service_stop and ends the program.
//   125 -> the update action, service_update (only the read cache is
//          released when no service runs); reply "OK"/123, or "failed", a
//          newline and why when the update was refused or did not start. The
//          window handles 125 itself with its own update (off its thread).
//   126 -> nothing; reply "OK"/126.
//   128 -> disconnects the client whose address text equals text; "OK"/128.
//   kCmdStatus, kCmdClients, kCmdDisconnect -> their replies (above), under
//          their own numbers.
// Returns 1 when a reply is to be sent (*reply_text, *reply_number set),
// 0 for an unknown command (no reply, nothing done).
int service_command(Service& svc, int cmd, const std::string& text, std::string* reply_text,
                    int* reply_number);
