// The server's command channel: a local endpoint through which a companion
// program (or `sharetgt --send`) hands the running server one command number
// with an optional 8-bit text and gets back an optional reply number and
// text. Only processes of the server's own user can use it. The endpoint is
// named after a key (the server's program folder), so servers with
// different program folders do not answer each other. On Windows the key is
// taken as Windows takes a folder name: full path, either separator, a
// trailing separator or not, short names and letter case all name the same
// folder, so they reach the same server.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

struct cmdchannel;  // an open server endpoint; opaque

// One received command and the connection its reply goes back on.
struct cmd_request {
    int number = 0;    // command number
    std::string text;  // optional text, at most kCmdTextMax bytes, no terminating zero
    int conn = -1;     // connection handle; closed by cmdchannel_reply / cmdchannel_drop
};

enum : int {
    kCmdTextMax = 4096,          // request text
    kCmdReplyMax = 1024 * 1024,  // reply text (a status report with every client)
};

// A folder to hold the endpoint before the per-user ones (POSIX): the
// installed service's runtime folder, which its service manager creates
// private to it and which every shell of its user finds. Both a server and a
// sender look there first; a missing folder is created (0700) by a server.
// No effect on Windows, whose endpoints live in the pipe namespace. Call
// before threads start.
void cmdchannel_set_runtime_dir(const std::string& dir);

// Opens the server endpoint for key and writes it to *out (caller frees it
// with cmdchannel_close). An endpoint left behind by a dead server is
// replaced; one held by a live server makes the call fail with kErrInUse.
// Returns 0, kErrInUse, kErrAccess (the private folder is not ours or not
// private), or another negative plat code.
[[nodiscard]] int cmdchannel_open(const std::string& key, cmdchannel** out);

// Closes the endpoint and removes its name. Null is allowed.
void cmdchannel_close(cmdchannel* ch);

// Waits up to timeout_ms (0: no wait) for one command. Returns 1 with *req
// filled, 0 when none arrived in time, or a negative plat code. Connections
// from another user, and malformed requests, are dropped here and never
// returned. Not thread-safe per endpoint.
[[nodiscard]] int cmdchannel_wait(cmdchannel* ch, int timeout_ms, cmd_request* req);

// Sends the reply to req (has_reply false: the sender is told there is no
// reply) and closes its connection. Returns 0 or a negative plat code; the
// connection is closed either way.
int cmdchannel_reply(cmd_request* req, bool has_reply, int number, const std::string& text);

// Closes req's connection without any answer.
void cmdchannel_drop(cmd_request* req);

// The endpoint's pollable handle (a file descriptor on POSIX), for event
// loops that want to be woken when a command is waiting; -1 for null and on
// platforms without one (Windows: poll cmdchannel_wait(ch, 0, ...) on a
// timer instead).
int cmdchannel_handle(const cmdchannel* ch);

// Who may reach the endpoint, as the system states it: the access list in
// SDDL on Windows ("D:P(A;;GA;;;<user>)(A;;GRGW;;;BA)"), the owner and
// modes of the socket and its folder on POSIX. "" for null or on failure.
// For the start-up log and for tests.
std::string cmdchannel_access_text(const cmdchannel* ch);

// The companion program's form as well (Windows): a hidden top-level window
// of class `Tutgts_utgtsSERVICE` takes WM_COPYDATA messages (the command
// number in dwData; for 128 a zero-terminated 8-bit text). They arrive
// through cmdchannel_wait with the others; cmdchannel_reply sends the reply
// as WM_COPYDATA (dwData = reply number, the text with its terminating zero)
// to the top-level window of class `MyQvuGameShare_Tovar`, when one exists.
// For the console window; one per process. 0, kErrInUse when the process has
// one already, kErrInvalid where the system has no such windows (POSIX), or
// another negative plat code.
[[nodiscard]] int cmdchannel_add_window(cmdchannel* ch);

// The companion program's side of that form, for tools and tests: from a
// window of class `MyQvuGameShare_Tovar` sends number and text to the window
// of class `Tutgts_utgtsSERVICE` and waits up to timeout_ms for its reply.
// 1 with *reply_number and *reply_text set, 0 when no reply came in time,
// kErrNotFound when no server window exists, kErrInvalid as above.
[[nodiscard]] int cmdchannel_send_window(int number, const std::string& text, int timeout_ms, int* reply_number,
                                         std::string* reply_text);

// Client side: sends one command to the server holding key and waits up to
// timeout_ms for its answer. Returns 1 with *reply_number and *reply_text
// set, 0 when the server answered without a reply, or a negative plat code:
// kErrNotFound (no server), kErrAccess (endpoint or its folder owned by
// another user), kErrTimedOut, kErrClosed (the server went away without an
// answer), kErrInvalid (text too long). *server_pid (if not null) receives
// the server's process id once connected, also when no answer follows.
[[nodiscard]] int cmdchannel_send(const std::string& key, int number, const std::string& text,
                                  int timeout_ms, int* reply_number, std::string* reply_text,
                                  int64_t* server_pid = nullptr);

}  // namespace plat
