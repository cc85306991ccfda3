// The listener: owns the listening socket, accepts client PCs, builds one
// connection thread per accepted socket and keeps the client registry that
// the server window reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/storage/Block.h"

struct Tclient_head;

// Default login time limit (milliseconds).
constexpr uint32_t kLoginTimeoutMs = 15000;

// How long the stop waits for the cut connections to leave their loops
// before it releases the read cache anyway (default 10000; tests shorten it).
// Only a connection stuck outside every wait the stop wakes (a disk read
// that does not return) takes that long.
extern int g_stop_wait_ms;

// One registered connection. Allocated by the listener, freed when its entry
// is removed or replaced. Guarded by the listener's client_lock.
struct client_item {
    Tclient_head* connection;  // non-owning: the connection frees itself
    int32_t socket;            // that connection's socket
};

// Shows a message to the operator (text, title). Called on the listener
// thread: the window hands it over to its own thread for a message box;
// headless runs leave it empty and the text only goes to the log.
using listener_message_fn = std::function<void(const std::string& text, const std::string& title)>;

// The listener of one service run. Create with mainhread_create(), configure,
// then mainhread_start(). The object lives as long as a shared_ptr to it: the
// window's and one per live connection, so the registry stays readable after
// the thread ended.
struct mainHread {
    int32_t listen_sock = 0;   // listening socket; listener thread, aborted by the stop
    std::mutex client_lock;    // guards client_list and every client_item in it
    std::string temp_folder;   // overlay folder, ends with a separator; set before start
    uint32_t listen_port = 3260;  // port to listen on (0 picks a free one; then the port bound)
    std::string target_address;   // "a.b.c.d:port,1" of the last accept; listener thread only
    int32_t conn_counter = 0;     // next connection number; listener thread only
    std::atomic<int32_t> stopping{0};           // set once the stop operation ran
    std::atomic<int32_t> recreate_overlays{0};  // update action: new overlays for every client
    // A connection that has not reached full feature phase this long after
    // its accept is closed ([iscsi] login_timeout); read by the listener.
    std::atomic<uint32_t> login_timeout_ms{kLoginTimeoutMs};
    uint64_t disk_sizes[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // sectors per shared disk; written before the first accept
    int32_t cache_mb = 0;         // read-cache size in MB; set before start
    // Registry by address text, what the window lists: one connection per
    // address, the one that logged in last (before that, the first one to
    // come). client_lock.
    std::map<std::string, client_item*> client_list;
    // Every connection whose thread runs, with its socket: the stop cuts them
    // all, a normal login cuts the older ones of its address, and the login
    // time limit watches those still logging in. client_lock.
    std::map<Tclient_head*, int32_t> connections;
    std::vector<std::string> disk_list;  // shared disks in configuration order; set before start
    // The device or image each disk is read from, resolved from the drive map
    // when the run starts ("" for a letter with none): the run keeps serving
    // these whatever the map says later. Entry n = disk n; entries not set
    // before start are resolved by the listener thread before it sizes.
    std::vector<std::string> disk_devices;
    std::vector<disk_probe> disk_probes;   // what sizing found per disk; disk_lock
    std::atomic<bool> disks_sized{false};  // the sizing at start is over (life_cv is told)
    std::mutex disk_lock;  // guards disk_list, disk_devices, disk_sizes, disk_probes once running:
                           // a reload may append disks

    // Start-afresh rules, per client address for this service run. Guarded by
    // client_lock. A client's overlays keep its writes from one connection to
    // the next; the size limit applies only when the address comes back after
    // a Logout of its normal session or at its first normal session of the
    // run (a connection that ended otherwise - a cable pulled, a reset, a
    // time-out, a takeover - may leave a file system with cached data behind
    // on the client). The update action renews each overlay once, at its next
    // open.
    struct address_record {
        bool normal_seen = false;  // a normal session of the address reached full feature phase
        bool logged_out = false;   // its last normal session ended with a Logout
    };
    std::map<std::string, address_record> address_history;
    std::set<std::string> renewed_overlays;  // overlays the update action has renewed

    // --- beyond the record ---
    std::string listen_address;      // addresses to bind (IPv4 or IPv6, separated by commas or blanks); "" = any IPv4; set before start
    std::vector<int32_t> more_listen_socks;  // sockets of the second and later addresses; life_lock
    listener_message_fn on_message;  // operator message (listen failure); set before start
    std::mutex life_lock;            // guards the fields below
    std::condition_variable life_cv; // signalled when any of them changes
    int thread_state = 0;            // 0 not started, 1 running, 2 ended
    int listen_state = 0;            // 0 not yet, 1 listening, -1 failed
    int live_connections = 0;        // connection threads not yet torn down
    // Connection threads not joined yet, by conn_id; the listener joins the
    // finished ones as it goes, the stop (mainhread_wait) all of them.
    std::map<int32_t, std::thread> conn_threads;
    std::vector<int32_t> conn_finished;  // conn_ids whose thread ended its work
    std::mutex join_lock;            // serialises joining the thread
    std::thread thread;              // the accept thread (joined by mainhread_wait or destruction); join_lock
    std::weak_ptr<mainHread> self;   // for handing shared_ptrs to connections

    ~mainHread();
};

// A new listener, not started, with the defaults above. Never null.
std::shared_ptr<mainHread> mainhread_create();

// Starts the listener thread (priority one step above normal). It listens,
// sizes the disks, initialises the read cache and accepts until stopped.
// 0 started; -1 already started. Call once, from the owner's thread.
[[nodiscard]] int mainhread_start(const std::shared_ptr<mainHread>& listener);

// Waits until the listener is listening or failed to. 1 listening, -1 failed,
// 0 time-out. Thread-safe.
int mainhread_wait_listening(mainHread* listener, int timeout_ms);

// Waits until the listener thread ended and joins it, then until every
// connection it built was torn down, and joins their threads. kTgtOk done;
// kTgtTimedOut: connection threads still run after timeout_ms (timeout_ms < 0 waits for
// ever); the listener thread is joined either way once it ended (it ends as
// soon as a stop aborted its sockets). Thread-safe; do not call from a
// connection thread.
int mainhread_wait(mainHread* listener, int timeout_ms);

// The stop operation: sets stopping, aborts the listening socket and the
// socket of every connection (registered or still logging in), wakes a
// connection that waits for an overlay, waits until the closed connections
// left their PDU loops (so no one is inside a cache read; bounded) and
// releases the read cache. Thread-safe; faults are logged as "siscsi_sock_close".
void siscsi_sock_close(mainHread* listener);

// Appends a shared disk read from device, of `sectors` sectors, to a running
// listener: every connection accepted from now on has it as its next LUN;
// connections that exist keep their LUNs. -1 when 8 disks are shared
// already. Thread-safe.
int mainhread_add_disk(mainHread* listener, const std::string& drive, const std::string& device,
                       uint64_t sectors);

// A normal session of conn reached full feature phase: sets conn->fresh_start
// from the record of its address, marks the address as having a live
// session, cuts every older connection of the address (its login succeeded,
// so it is the PC's session now) and takes the address's registry entry.
// Nothing without a listener. Thread-safe.
void listener_note_login(Tclient_head* conn);

// conn answers a Logout of its normal session. Thread-safe.
void listener_note_logout(Tclient_head* conn);

// Disconnects every connection from that address text. Thread-safe.
void KillIP_Thead(mainHread* listener, const std::string& address);

// One row of the client list.
struct client_stats {
    uint64_t bytes_read = 0;
    uint64_t bytes_written = 0;
    uint64_t cache_lookups = 0;  // sums over the connection's devices
    uint64_t cache_hits = 0;
    std::string start_time;      // local date-time text of the accept
    std::string address;         // client address text
    std::string initiator;       // InitiatorName of the session, "" before its login
};

// Fills out with the entry at index (registry order, sorted by address) under
// client_lock. 1 filled; 0 when there is no such entry, it has no connection
// or a device is missing (then only the cache sums are written, with 0).
int get_client_stats(mainHread* listener, int index, client_stats* out);

// Number of registered clients. Thread-safe.
int client_count(mainHread* listener);

// The read cache's bytes in use (a process-wide counter), for the window.
uint64_t mainhread_cache_bytes();

// --- used by the listener thread itself; exposed for tests ---

// Opens a listening socket on each address of listen_address, all on
// listen_port (0: the first picks a free port, the others take the same).
// The first socket, or 0 when any of them failed (none is kept then).
// Listener thread.
int target_listen(mainHread* listener);

// The addresses of a listen_address text ("" gives one empty entry: any IPv4).
std::vector<std::string> listen_address_list(const std::string& text);

// Accepts one connection (on whichever listening socket has one), sets
// keep-alive and linger, fills *address with the client's address text and
// updates target_address. Waits at most timeout_ms (negative: no limit). The
// socket; -1 when accept failed; kAcceptNoDescriptor when the process had no
// descriptor left for it (it waits in the backlog); kAcceptTimedOut when no
// connection came in time; 0 on an internal fault. Listener thread.
constexpr int kAcceptNoDescriptor = -2;
constexpr int kAcceptTimedOut = -3;
int target_accept(mainHread* listener, std::string* address, int timeout_ms = -1);

// Registry maintenance for the connection with socket sock from address.
// add = 1: its normal login succeeded: every older connection of the address
// is cut and the registry entry takes it. add = 0: it ended: it leaves the
// connections, and if the address's entry holds sock, the entry goes to the
// newest other connection of the address or is removed. Thread-safe.
void TestIscsi_List(mainHread* listener, const std::string& address, int sock, int add);

// Closes the connections that are still logging in past the login time
// limit (one log line each). Returns the milliseconds until the next such
// deadline, or -1 when no connection is logging in. Listener thread.
int cut_late_logins(mainHread* listener);
