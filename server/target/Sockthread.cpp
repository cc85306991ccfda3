#include "server/target/Sockthread.h"

#include <chrono>
#include <cstdio>

#include "platform/error.h"
#include "platform/net.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/volume.h"
#include "server/storage/Block.h"
#include "server/storage/Myrbtree.h"
#include "server/target/Clienthread.h"
#include "server/target/Mylog.h"
#include "server/target/Myutil.h"
#include "server/target/TargetResult.h"

int g_stop_wait_ms = 10000;

namespace {

void set_listen_state(mainHread* L, int state) {
    std::lock_guard<std::mutex> lk(L->life_lock);
    L->listen_state = state;
    L->life_cv.notify_all();
}

int32_t current_listen_sock(mainHread* L) {
    std::lock_guard<std::mutex> lk(L->life_lock);
    return L->listen_sock;
}

void connection_ended(mainHread* L, int32_t id) {
    std::lock_guard<std::mutex> lk(L->life_lock);
    --L->live_connections;
    L->conn_finished.push_back(id);
    L->life_cv.notify_all();
}

// Joins the connection threads that ended their work (they only return
// now), so a long run does not pile them up. Any thread but a connection's.
void join_finished_connections(mainHread* L) {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lk(L->life_lock);
        for (int32_t id : L->conn_finished) {
            auto it = L->conn_threads.find(id);
            if (it == L->conn_threads.end()) continue;
            done.push_back(std::move(it->second));
            L->conn_threads.erase(it);
        }
        L->conn_finished.clear();
    }
    for (std::thread& t : done)
        if (t.joinable()) t.join();
}

// Under client_lock: the connection with socket sock from address leaves the
// connections; an entry of the address that held it goes to the newest other
// connection of the address, or is removed.
void connection_left_locked(mainHread* L, const std::string& address, int sock) {
    for (auto it = L->connections.begin(); it != L->connections.end(); ++it) {
        if (it->second == sock) {
            L->connections.erase(it);
            break;
        }
    }
    auto entry = L->client_list.find(address);
    if (entry == L->client_list.end() || (entry->second && entry->second->socket != sock)) return;
    Tclient_head* next = nullptr;
    int32_t next_sock = 0;
    for (const auto& [c, s] : L->connections) {
        if (c->client_ip == address && (next == nullptr || c->conn_id > next->conn_id)) {
            next = c;
            next_sock = s;
        }
    }
    delete entry->second;
    if (next)
        entry->second = new client_item{next, next_sock};
    else
        L->client_list.erase(entry);
}

// Under client_lock: the connection with socket sock logged in: the older
// connections of its address are cut and the registry entry takes it.
void login_succeeded_locked(mainHread* L, const std::string& address, int sock) {
    Tclient_head* self = nullptr;
    for (const auto& [c, s] : L->connections)
        if (s == sock) self = c;
    if (self == nullptr) return;
    for (const auto& [c, s] : L->connections) {
        if (c == self || c->client_ip != address || c->conn_id >= self->conn_id) continue;
        c->end_reason.store("cut: a newer connection from the same address logged in");
        iscsi_sock_abort(s);
    }
    auto entry = L->client_list.find(address);
    if (entry == L->client_list.end()) {
        L->client_list.emplace(address, new client_item{self, sock});
    } else {
        delete entry->second;
        entry->second = new client_item{self, sock};
    }
}

// Builds, registers and starts the connection of socket s. Without memory
// for the connection the socket is closed and the listener goes on.
void start_connection(const std::shared_ptr<mainHread>& L, int s, const std::string& address) {
    Tclient_head* c = nullptr;
    try {
        c = new Tclient_head();
    } catch (const std::bad_alloc&) {
        mylog("%s refused: out of memory for a connection", address.c_str());
        iscsi_sock_close(s);
        return;
    }
    mainHread* raw = L.get();
    // The update action renews each overlay once, whichever connection
    // opens it first.
    c->renewal_due = [raw](const std::string& path) {
        std::lock_guard<std::mutex> lk(raw->client_lock);
        return raw->recreate_overlays.load() != 0 && raw->renewed_overlays.count(path) == 0;
    };
    c->renewed = [raw](const std::string& path) {
        std::lock_guard<std::mutex> lk(raw->client_lock);
        raw->renewed_overlays.insert(path);
    };
    c->OnMyEvent = [raw](Tclient_head*, int ssock, const std::string& remote, int add) {
        char text[64];
        std::snprintf(text, sizeof text, "%s", remote.c_str());
        TestIscsi_List(raw, text, ssock, add);
    };
    c->sock = s;
    c->start_time = plat::local_datetime_text();
    c->start_tick = plat::tick_count_ms();
    c->newfile = static_cast<uint32_t>(L->recreate_overlays.load());
    c->temp_folder = L->temp_folder;
    {
        std::lock_guard<std::mutex> disks_held(L->disk_lock);
        const storage_conn store = storage_of(c);
        const size_t disks = L->disk_list.size() < 8 ? L->disk_list.size() : 8;
        for (size_t n = 0; n < disks; ++n) {
            const std::string device =
                n < L->disk_devices.size() ? L->disk_devices[n] : std::string();
            if (dev_attach(store, static_cast<int>(n), L->disk_list[n], L->disk_sizes[n], device) !=
                0)
                mylog("dev_attach() failed, %s, %d", address.c_str(), static_cast<int>(n));
        }
    }
    const int32_t id = L->conn_counter++;
    c->conn_id = id;
    c->client_ip = address.substr(0, 63);
    c->target_address = L->target_address;
    c->owner = L;
    c->cancel = &L->stopping;
    c->on_teardown_done = [raw, id]() { connection_ended(raw, id); };
    {
        std::lock_guard<std::mutex> lk(L->client_lock);
        // A connection takes its address's entry only once its login
        // succeeded (listener_note_login); until then it is listed only when
        // the address has no other connection.
        if (L->client_list.count(c->client_ip) == 0) L->client_list.emplace(c->client_ip, new client_item{c, s});
        L->connections.emplace(c, s);
        // A stop that ran while this connection was being built did not see
        // it: cut it here.
        if (L->stopping.load()) iscsi_sock_abort(s);
    }
    try {
        // Under life_lock, so the thread is listed before its end can be.
        std::lock_guard<std::mutex> lk(L->life_lock);
        ++L->live_connections;
        L->conn_threads.emplace(id, std::thread(client_thread_run, c));
    } catch (...) {
        mylog("mainHread: cannot start the connection thread of %s", address.c_str());
        {
            std::lock_guard<std::mutex> lk(L->life_lock);
            --L->live_connections;
        }
        {
            std::lock_guard<std::mutex> lk(L->client_lock);
            connection_left_locked(L.get(), c->client_ip, s);
        }
        c->OnMyEvent = nullptr;
        c->on_teardown_done = nullptr;
        delete c;
    }
}

// Every connection holds a socket and an overlay per disk it uses, so the
// descriptor budget, not memory, is what limits the clients of a busy room.
void raise_descriptor_limit() {
    uint64_t limit = 0;
    if (plat::raise_descriptor_limit(&limit) != 0)
        mylog("open file limit stays at %llu: %s", static_cast<unsigned long long>(limit),
              plat::last_error_text().c_str());
    else
        mylog("open file limit: %llu", static_cast<unsigned long long>(limit));
}

// accept() fails with "too many open files" before it looks for a waiting
// connection, so that failure alone says nothing about one being there. When
// there is room again, this returns at once and the caller accepts as usual.
// Otherwise it waits briefly for a connection; one that comes is taken with
// the descriptor kept in reserve and closed at once (a clean refusal the
// initiator retries later), with one log line, and the reserve is taken back
// when it can be.
void refuse_without_descriptors(mainHread* L, int* spare) {
    // Room again (connections ended meanwhile): the caller accepts as usual.
    const auto room = [spare] {
        const int probe = plat::net_socket_tcp4();
        if (probe < 0) return false;
        plat::net_close(probe);
        if (*spare < 0) *spare = plat::net_socket_tcp4();
        return true;
    };
    if (room()) return;
    std::vector<int> socks{current_listen_sock(L)};
    {
        std::lock_guard<std::mutex> lk(L->life_lock);
        socks.insert(socks.end(), L->more_listen_socks.begin(), L->more_listen_socks.end());
    }
    const int r = plat::net_wait_listening(socks.data(), static_cast<int>(socks.size()), 50);
    if (r < 0 || L->stopping.load() || room()) return;
    if (*spare >= 0) {
        plat::net_close(*spare);
        *spare = -1;
    }
    const int ns = plat::net_accept(socks[static_cast<size_t>(r)]);
    if (ns >= 0) {
        std::string who;
        if (plat::net_peer_text(ns, &who, nullptr) != 0) who = "a client";
        mylog("%s refused: no descriptor left (open file limit %llu)", who.c_str(),
              static_cast<unsigned long long>(plat::descriptor_limit()));
        plat::net_close(ns);
    } else {
        // Not even the reserve was there: do not spin until connections end.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *spare = plat::net_socket_tcp4();
}

// Sizes the run's disks before the first accept. Outside disk_lock: a disk
// that hangs holds this thread for the probe's bound, not the lock's users.
void size_disks(mainHread* L) {
    std::vector<std::string> devices;
    {
        std::lock_guard<std::mutex> lk(L->disk_lock);
        // Disks whose device the starter did not resolve are resolved now,
        // once for the run.
        for (size_t n = L->disk_devices.size(); n < L->disk_list.size(); ++n) {
            const std::string& drive = L->disk_list[n];
            L->disk_devices.push_back(plat::resolve_volume_path(
                std::string("\\\\.\\") + (drive.empty() ? '?' : drive[0]) + ":"));
        }
        devices = L->disk_devices;
        devices.resize(L->disk_list.size());
    }
    uint64_t sizes[8];
    std::vector<disk_probe> probes;
    (void)update_dev_size(devices, sizes, &probes);
    std::lock_guard<std::mutex> lk(L->disk_lock);
    // A reload may have appended disks meanwhile: their entries stay.
    if (L->disk_probes.size() < probes.size()) L->disk_probes.resize(probes.size());
    for (size_t i = 0; i < probes.size() && i < 8; ++i) {
        L->disk_sizes[i] = sizes[i];
        L->disk_probes[i] = probes[i];
    }
    L->disks_sized.store(true);
    std::lock_guard<std::mutex> life(L->life_lock);
    L->life_cv.notify_all();
}

void listener_run(std::shared_ptr<mainHread> L) {
    (void)plat::raise_thread_priority();
    try {
        raise_descriptor_limit();
        const int ls = target_listen(L.get());
        if (ls == 0) {
            set_listen_state(L.get(), -1);
            mylog("网络初始化失败，可能端口被占用！！！");
            if (L->on_message) L->on_message("网络初始化失败，可能端口被占用！！！", "提示：");
        } else {
            set_listen_state(L.get(), 1);
            size_disks(L.get());
            cache_counters_reset();
            cache_init(L->cache_mb);
            // A descriptor kept in reserve: when the process has none left
            // for a new connection, it makes room to take the connection and
            // close it at once, so the initiator hears instead of waiting.
            int spare = plat::net_socket_tcp4();
            for (;;) {
                join_finished_connections(L.get());
                // The accept wait ends at the next login deadline, so a
                // connection that does not finish its login holds nothing
                // for long.
                const int wait_ms = cut_late_logins(L.get());
                std::string address;
                const int s = target_accept(L.get(), &address, wait_ms);
                if (s == kAcceptTimedOut && !L->stopping.load()) continue;
                if (s == kAcceptNoDescriptor) {
                    refuse_without_descriptors(L.get(), &spare);
                    continue;
                }
                if (L->stopping.load()) {
                    if (s > 0) iscsi_sock_close(s);
                    break;
                }
                if (s <= 0) {
                    // Keep a persistent failure (no descriptors left) from spinning.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                if (plat::net_set_send_timeout(s, 300000) != 0) {
                    // The connection is still built and ends at its first read.
                    // The socket stays open until the connection closes it, so
                    // its number cannot be reused under that thread.
                    iscsi_sock_abort(s);
                }
                start_connection(L, s, address);
            }
            if (spare >= 0) plat::net_close(spare);
            // A stop may have released the cache before this run initialised
            // it: the preparation of its memory ends with the run.
            cache_stop_preparation();
        }
    } catch (...) {
        mylog("mainHread::Execute error");
    }
    {
        std::lock_guard<std::mutex> lk(L->life_lock);
        if (L->listen_sock > 0) {
            iscsi_sock_close(L->listen_sock);
            L->listen_sock = 0;
        }
        for (int32_t m : L->more_listen_socks) iscsi_sock_close(m);
        L->more_listen_socks.clear();
        L->thread_state = 2;
        L->life_cv.notify_all();
    }
}

}  // namespace

mainHread::~mainHread() {
    std::lock_guard<std::mutex> jl(join_lock);
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    // Every connection holds the listener, so the last reference goes with
    // the last connection: the others have let go of it and only return now;
    // the one running this has nothing left to do.
    for (auto& [id, t] : conn_threads) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    for (auto& kv : client_list) delete kv.second;
    client_list.clear();
    if (listen_sock > 0) iscsi_sock_close(listen_sock);
}

std::shared_ptr<mainHread> mainhread_create() {
    auto L = std::make_shared<mainHread>();
    L->self = L;
    return L;
}

int mainhread_start(const std::shared_ptr<mainHread>& listener) {
    {
        std::lock_guard<std::mutex> lk(listener->life_lock);
        if (listener->thread_state != 0) return -1;
        listener->thread_state = 1;
    }
    try {
        listener->thread = std::thread(listener_run, listener);
    } catch (...) {
        std::lock_guard<std::mutex> lk(listener->life_lock);
        listener->thread_state = 2;
        listener->listen_state = -1;
        listener->life_cv.notify_all();
        mylog("mainHread: cannot start the listener thread");
        return -1;
    }
    return 0;
}

int mainhread_wait_listening(mainHread* listener, int timeout_ms) {
    std::unique_lock<std::mutex> lk(listener->life_lock);
    listener->life_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        return listener->listen_state != 0 || listener->thread_state == 2;
    });
    if (listener->listen_state == 0 && listener->thread_state == 2) return -1;
    return listener->listen_state;
}

int mainhread_wait(mainHread* listener, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    const auto wait = [&](std::unique_lock<std::mutex>& lk, const std::function<bool()>& done) {
        if (timeout_ms < 0) {
            listener->life_cv.wait(lk, done);
            return true;
        }
        return listener->life_cv.wait_until(lk, deadline, done);
    };
    bool listener_ended;
    {
        std::unique_lock<std::mutex> lk(listener->life_lock);
        listener_ended = wait(lk, [&] { return listener->thread_state != 1; });
    }
    if (listener_ended) {
        std::lock_guard<std::mutex> jl(listener->join_lock);
        if (listener->thread.joinable() && listener->thread.get_id() != std::this_thread::get_id())
            listener->thread.join();
    }
    bool connections_ended;
    {
        std::unique_lock<std::mutex> lk(listener->life_lock);
        connections_ended = wait(lk, [&] { return listener->live_connections == 0; });
    }
    join_finished_connections(listener);
    return listener_ended && connections_ended ? kTgtOk : kTgtTimedOut;
}

void siscsi_sock_close(mainHread* listener) {
    try {
        listener->stopping.store(1);
        const int32_t ls = current_listen_sock(listener);
        if (ls > 0) iscsi_sock_abort(ls);
        {
            std::lock_guard<std::mutex> lk(listener->life_lock);
            for (int32_t m : listener->more_listen_socks) iscsi_sock_abort(m);
        }
        {
            std::lock_guard<std::mutex> lk(listener->client_lock);
            for (auto& [c, s] : listener->connections) {
                c->end_reason.store("the service stopped");
                iscsi_sock_abort(s);
            }
        }
        // A reconnect waiting for its overlay would wait on past the stop.
        overlay_claims_interrupt();
        {
            // The cut connections leave their loops and tear down; wait for
            // that so none is inside a cache read when the cache goes.
            std::unique_lock<std::mutex> lk(listener->life_lock);
            listener->life_cv.wait_for(lk, std::chrono::milliseconds(g_stop_wait_ms),
                                       [&] { return listener->live_connections == 0; });
        }
        Freeraw_mem_refresh();
    } catch (...) {
        mylog("siscsi_sock_close");
    }
}

int mainhread_add_disk(mainHread* listener, const std::string& drive, const std::string& device,
                       uint64_t sectors) {
    std::lock_guard<std::mutex> lk(listener->disk_lock);
    const size_t n = listener->disk_list.size();
    if (n >= 8) return -1;
    listener->disk_sizes[n] = sectors;
    listener->disk_list.push_back(drive);
    listener->disk_devices.resize(n);
    listener->disk_devices.push_back(device);
    listener->disk_probes.resize(n);
    disk_probe p;
    p.device = device;
    p.sectors = sectors;
    listener->disk_probes.push_back(p);
    return 0;
}

void listener_note_login(Tclient_head* conn) {
    mainHread* L = conn->owner.get();
    if (!L) return;
    std::lock_guard<std::mutex> lk(L->client_lock);
    mainHread::address_record& r = L->address_history[conn->client_ip];
    conn->fresh_start = !r.normal_seen || r.logged_out ? 1 : 0;
    r.normal_seen = true;
    r.logged_out = false;
    login_succeeded_locked(L, conn->client_ip, conn->sock);
}

void listener_note_logout(Tclient_head* conn) {
    mainHread* L = conn->owner.get();
    if (!L) return;
    std::lock_guard<std::mutex> lk(L->client_lock);
    L->address_history[conn->client_ip].logged_out = true;
}

void KillIP_Thead(mainHread* listener, const std::string& address) {
    try {
        std::lock_guard<std::mutex> lk(listener->client_lock);
        for (auto& [c, s] : listener->connections) {
            if (c->client_ip != address) continue;
            c->end_reason.store("cut by the operator");
            iscsi_sock_abort(s);
        }
    } catch (...) {
        mylog("KillIP_Thead:Execute error");
    }
}

void TestIscsi_List(mainHread* listener, const std::string& address, int sock, int add) {
    try {
        std::lock_guard<std::mutex> lk(listener->client_lock);
        if (add == 1)
            login_succeeded_locked(listener, address, sock);
        else
            connection_left_locked(listener, address, sock);
    } catch (...) {
        mylog("TestIscsi_List:Execute error");
    }
}

int cut_late_logins(mainHread* listener) {
    const uint32_t limit = listener->login_timeout_ms.load();
    if (limit == 0) return -1;
    const uint32_t now = plat::tick_count_ms();
    int next = -1;
    std::lock_guard<std::mutex> lk(listener->client_lock);
    for (auto& [c, s] : listener->connections) {
        if (c->login_finished.load() || c->end_reason.load() != nullptr) continue;
        const uint32_t age = now - c->start_tick;
        if (age >= limit) {
            mylog("%s: login not finished within %u s: connection closed", c->client_ip.c_str(),
                  unsigned(limit / 1000));
            c->end_reason.store("the login was not finished in time");
            iscsi_sock_abort(s);
            continue;
        }
        const int left = static_cast<int>(limit - age);
        if (next < 0 || left < next) next = left;
    }
    return next;
}

int get_client_stats(mainHread* listener, int index, client_stats* out) {
    out->cache_lookups = 0;
    out->cache_hits = 0;
    std::lock_guard<std::mutex> lk(listener->client_lock);
    if (index < 0 || static_cast<size_t>(index) >= listener->client_list.size()) return 0;
    auto it = listener->client_list.begin();
    std::advance(it, index);
    const client_item* item = it->second;
    if (item == nullptr || item->connection == nullptr) return 0;
    const Tclient_head* c = item->connection;
    uint64_t lookups = 0;
    uint64_t hits = 0;
    for (const block_device* dev : c->devices) {
        if (dev == nullptr) return 0;
        lookups += dev->cache_lookups.load(std::memory_order_relaxed);
        hits += dev->cache_hits.load(std::memory_order_relaxed);
    }
    out->cache_lookups = lookups;
    out->cache_hits = hits;
    out->bytes_read = c->bytes_read.load(std::memory_order_relaxed);
    out->bytes_written = c->bytes_written.load(std::memory_order_relaxed);
    out->start_time = c->start_time;
    out->initiator = c->initiator_name;
    out->address = it->first;
    return 1;
}

int client_count(mainHread* listener) {
    std::lock_guard<std::mutex> lk(listener->client_lock);
    return static_cast<int>(listener->client_list.size());
}

uint64_t mainhread_cache_bytes() {
    const int64_t n = cache_bytes_in_use();
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

std::vector<std::string> listen_address_list(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (out.empty()) out.push_back("");
    return out;
}

namespace {

// One listening socket on address:port, or -1 (the system's text kept).
int open_listening(const std::string& address, uint16_t port) {
    const int s = plat::net_socket_tcp_for(address.c_str());
    if (s < 0) return -1;
    auto fail = [&]() {
        iscsi_sock_close(s);
        return -1;
    };
    if (plat::net_set_linger(s, true, 30) != 0) return fail();
    (void)plat::net_set_nodelay(s, true);
    if (iscsi_sock_bind(s, address.c_str(), port) != 0) return fail();
    if (iscsi_sock_listen(s) != 0) return fail();
    return s;
}

}  // namespace

int target_listen(mainHread* listener) {
    const std::vector<std::string> addresses = listen_address_list(listener->listen_address);
    const int s = open_listening(addresses[0], static_cast<uint16_t>(listener->listen_port));
    if (s < 0) return 0;
    uint16_t port = 0;
    if (plat::net_local_text(s, nullptr, &port) == 0) listener->listen_port = port;
    std::vector<int32_t> more;
    for (size_t i = 1; i < addresses.size(); ++i) {
        const int m = open_listening(addresses[i], static_cast<uint16_t>(listener->listen_port));
        if (m < 0) {
            mylog("listen on %s:%u failed, %s", addresses[i].c_str(), unsigned(listener->listen_port),
                  plat::last_error_text().c_str());
            for (int32_t o : more) iscsi_sock_close(o);
            iscsi_sock_close(s);
            return 0;
        }
        more.push_back(m);
    }
    {
        std::lock_guard<std::mutex> lk(listener->life_lock);
        listener->listen_sock = s;
        listener->more_listen_socks = more;
    }
    // A stop that came before the sockets were published did not abort them.
    if (listener->stopping.load()) {
        iscsi_sock_abort(s);
        for (int32_t m : more) iscsi_sock_abort(m);
    }
    return s;
}

int target_accept(mainHread* listener, std::string* address, int timeout_ms) {
    try {
        address->clear();
        // The stop aborts the listening socket to wake this call; that
        // failure is expected and not worth a line on standard output.
        int ns = -1;
        for (;;) {
            std::vector<int> socks{current_listen_sock(listener)};
            {
                std::lock_guard<std::mutex> lk(listener->life_lock);
                socks.insert(socks.end(), listener->more_listen_socks.begin(), listener->more_listen_socks.end());
            }
            // Take the socket that has a connection.
            const int r = plat::net_wait_listening(socks.data(), static_cast<int>(socks.size()), timeout_ms);
            if (listener->stopping.load()) return -1;
            if (r == plat::kErrTimedOut) return kAcceptTimedOut;
            if (r < 0) continue;
            ns = plat::net_accept(socks[static_cast<size_t>(r)]);
            if (ns >= 0) break;
            if (listener->stopping.load()) return -1;
            if (ns == plat::kErrNoResources) return kAcceptNoDescriptor;
            // Taken by a client that gave up before us: wait for the next.
            if (ns == plat::kErrInterrupted || ns == plat::kErrBusy) continue;
            std::printf("accept() failed: rc %i errno %i\n", ns, plat::last_os_error());
            return -1;
        }
        if (plat::net_set_keepalive(ns, true, 5000, 5000) != 0) mylog("KEEPALIVE_VALS setsockopt failed");
        if (plat::net_set_linger(ns, true, 30) != 0) mylog("target_accept() setsockopt failed");
        std::string local;
        if (plat::net_local_text(ns, &local, nullptr) != 0) {
            mylog("iscsi_sock_getsockname() failed\n");
            return ns;
        }
        if (plat::net_peer_text(ns, address, nullptr) != 0) return ns;
        // An IPv6 portal is written in brackets (RFC 3720 12.8).
        const bool v6 = local.find(':') != std::string::npos;
        listener->target_address = (v6 ? "[" + local + "]" : local) + ":" + std::to_string(listener->listen_port) + ",1";
        return ns;
    } catch (...) {
        return 0;
    }
}
