/*
 * Starts, stops, updates and reloads the iSCSI target service from the configuration file in the
 * program folder, and answers numbered control commands. service_start reads the start settings
 * and section iscsi and pushes the login settings, allow-lists, drive map and global limits out
 * first. It then builds a fresh listener (mainHread) and waits until it is listening. service_stop
 * closes the listener's socket and waits a bounded time for its threads. service_check_config
 * gathers config_problem records; service_update and service_reload both refuse to act when any of
 * them is fatal. Update stops the service and restarts it with fresh overlays. Reload applies in
 * place only what can change under running clients and reports the rest as pending. The Service
 * object carries the running flag, the configured drives, the allow-lists applied last and the
 * current listener.
 */
#include "server/target/Service.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <exception>
#include <map>
#include <vector>

#include "platform/error.h"
#include "platform/net.h"
#include "platform/operator.h"
#include "platform/system.h"
#include "platform/volume.h"
#include "server/iscsi/Parameters.h"
#include "server/storage/Block.h"
#include "server/storage/Myrbtree.h"
#include "server/storage/device.h"
#include "server/target/Access.h"
#include "server/target/ConfigCheck.h"
#include "server/target/Mylog.h"
#include "server/target/Sockthread.h"
#include "server/target/Status.h"
#include "shared/config/Config.h"

namespace {

// Logged and returned as the message when more than kMaxSharedDisks drives are configured;
// service_check_config also puts it into its problem text.
constexpr const char* kTooManyDisks = "所设置的共享盘不能大于8个!!，启动服务失败!!";
// Shown when the listener does not come up; service_start appends the detailed reason from
// listen_failure_text after a newline.
constexpr const char* kListenFailed = "网络初始化失败，可能端口被占用！！！";
// The literal 8 in the loops of this file (disk checks, disk states, overlay sizes, reload) keeps
// to the same bound.
constexpr int kMaxSharedDisks = 8;
// Listening happens first thing in the listener thread; this only bounds a
// machine that is badly stuck.
constexpr int kListenWaitMs = 10000;
// After the stop operation (which waits for the connections itself), this
// long more for the threads to return before the stop counts as unfinished.
constexpr int kStopWaitMs = 2000;

// Called wherever the read cache is to be dropped: before an update restarts the service, by
// command 125 when the service is stopped, and by reload before it resizes the cache.
void release_cache() { Freeraw_mem_refresh(); }

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so the CHAP length rules
// count characters, not bytes. For example, "abc" gives 3, and one three-byte Chinese character
// gives 1. Malformed UTF-8 is not rejected; it is only counted.
size_t utf8_length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The two CHAP accounts of section iscsi, by their keys.
struct chap_account {
    // The key names are the ones used in section iscsi and appear in warnings and problem texts.
    // The string pointers point into the TIscsiConfig given to chap_accounts, so an entry is
    // usable only while that config lives.
    const char* user_key;
    const std::string* user;
    const char* secret_key;
    const std::string* secret;
};

// Returns the initiator account (chap_user, chap_secret) first and the mutual-CHAP target account
// second. Both the start-time warnings and service_check_config walk these two entries in this
// order.
std::array<chap_account, 2> chap_accounts(const TIscsiConfig& ic) {
    return {{{"chap_user", &ic.chap_user, "chap_secret", &ic.chap_secret},
             {"chap_target_user", &ic.chap_target_user, "chap_target_secret", &ic.chap_target_secret}}};
}

// The target name and CHAP accounts of section iscsi over base: what every
// login from now on uses.
iscsi_target_settings login_settings(const TIscsiConfig& ic, iscsi_target_settings base) {
    // An empty target_iqn keeps the name already in base. The four account fields are always
    // overwritten, even with empty text, so clearing chap_user in the file turns CHAP off for
    // later logins.
    if (!ic.target_iqn.empty()) base.target_iqn = ic.target_iqn;
    base.chap_user = ic.chap_user;
    base.chap_secret = ic.chap_secret;
    base.chap_target_user = ic.chap_target_user;
    base.chap_target_secret = ic.chap_target_secret;
    return base;
}

// Each line goes to the log. When a warnings string is given, the line is also appended to it with
// a newline, so the caller can show all warnings of a start together.
void warn(std::string* warnings, const std::string& line) {
    mylog("%s", line.c_str());
    if (warnings) {
        *warnings += line;
        *warnings += '\n';
    }
}

// Hands section iscsi to the protocol engine and warns about settings that
// would expose the secrets or that initiators are known to refuse. The
// secrets themselves are never written anywhere.
void apply_iscsi_settings(const std::string& dir, const TIscsiConfig& ic, std::string* warnings) {
    // Built over default settings, so anything section iscsi does not set takes the engine
    // default. Only the command window is copied on top of the login settings.
    iscsi_target_settings s = login_settings(ic, iscsi_target_settings{});
    s.ms_cmd_window = static_cast<uint32_t>(ic.ms_cmd_window);
    iscsi_settings_set(s);
    if (!ic.allow_addresses.empty()) mylog("logins only from %s", ic.allow_addresses.c_str());
    if (!ic.allow_initiators.empty()) mylog("logins only by %s", ic.allow_initiators.c_str());
    mylog("iSCSI target %s, listening on %s:%d, CHAP %s%s", s.target_iqn.c_str(),
          ic.listen.empty() ? "0.0.0.0" : ic.listen.c_str(), ic.port, s.chap_user.empty() ? "off" : "on",
          s.chap_target_user.empty() ? "" : " (mutual)");

    // The check for other users being able to read the file is made only when at least one secret
    // is set; accounts without secrets expose nothing.
    bool has_secret = !ic.chap_secret.empty() || !ic.chap_target_secret.empty();
    if (has_secret && ConfigReadableByOthers(dir))
        warn(warnings, "警告：" + ConfigFilePath(dir) + " 中有CHAP密码，其他用户也能读取它（请执行 " +
                           plat::owner_only_hint(ConfigFilePath(dir)) + "）");
    // For each of the two accounts, warns about a user with no secret. It also warns about a
    // secret whose character count is outside 12..16. For example, a 10-character secret produces
    // a warning that names the key and the count 10.
    for (const chap_account& a : chap_accounts(ic)) {
        if (!a.user->empty() && a.secret->empty())
            warn(warnings, std::string("警告：设置了") + a.user_key + "，但" + a.secret_key + "是空的");
        size_t len = utf8_length(*a.secret);
        if (!a.secret->empty() && (len < 12 || len > 16))
            warn(warnings, std::string("警告：") + a.secret_key + "有" + std::to_string(len) +
                               "个字符，Windows的iSCSI发起程序只接受12到16个字符");
    }
    // Mutual CHAP needs the one-way account as well, so a target account alone is only warned
    // about here.
    if (!ic.chap_target_user.empty() && ic.chap_user.empty())
        warn(warnings, "警告：设置了chap_target_user却没有chap_user，发起程序不用CHAP就无法要求双向CHAP");
}

// Puts the allow-lists of ic in force for every login from now on (lists
// that do not parse change nothing) and notes them in svc. True when they
// differ from the lists svc noted last.
bool apply_allow_lists(Service& svc, const TIscsiConfig& ic) {
    // When parsing fails, the function returns before access_policy_set runs. The policy in force
    // and svc.allow_lists both stay as they were, and the result is false.
    access_policy policy;
    std::string why;
    if (!access_policy_parse(ic.allow_addresses, ic.allow_initiators, &policy, &why)) return false;
    access_policy_set(policy);
    // The two lists are joined with a newline, so a change in either one makes the text differ
    // from the one stored at the last apply.
    const std::string lists = ic.allow_addresses + "\n" + ic.allow_initiators;
    const bool changed = lists != svc.allow_lists;
    svc.allow_lists = lists;
    return changed;
}

// Installs the drive map through service_use_drive_map and logs each letter with the device it now
// resolves to.
void apply_drive_map(const std::string& dir) {
    for (const auto& [letter, entry] : service_use_drive_map(dir))
        mylog("drivemap %c: = %s", letter, entry.device.c_str());
}

// Why address:port cannot be listened on, found by trying once more here
// (the listener thread's own error text stays on that thread).
std::string listen_failure_reason(const std::string& address, int port) {
    // Tries the same bind and listen (backlog 1) on a fresh socket. It returns the system's error
    // text when networking or the socket itself fails, and empty text when listening works now.
    if (plat::net_startup() != 0) return plat::last_error_text();
    const int s = plat::net_socket_tcp_for(address.c_str());
    if (s < 0) return plat::last_error_text();
    std::string why;
    int rc = plat::net_bind(s, address.c_str(), static_cast<uint16_t>(port));
    // Listening is tried only when the bind succeeded, so rc keeps the first failure of the two.
    if (rc == 0) rc = plat::net_listen(s, 1);
    // The reasons the console puts in Chinese are named the same on every
    // system: Windows words them in its own language, or not at all.
    if (rc == plat::kErrInUse)
        why = "Address already in use";
    else if (rc == plat::kErrAccess)
        why = "Permission denied";
    else if (rc != 0)
        why = plat::last_error_text();
    (void)plat::net_close(s);
    // An empty reason means the address can be listened on at this moment.
    return why;
}

// "cannot listen on ADDRESS:PORT: why" for the first address of the list that
// cannot be listened on now.
std::string listen_failure_text(const std::string& addresses, int port) {
    for (const std::string& a : listen_address_list(addresses)) {
        const std::string shown = a.empty() ? "0.0.0.0" : a;
        const std::string why = listen_failure_reason(a, port);
        if (!why.empty())
            return "cannot listen on " + (a.find(':') != std::string::npos ? "[" + shown + "]" : shown) + ":" +
                   std::to_string(port) + ": " + why;
    }
    // Reached only when every address works on the retry, so the earlier failure did not repeat.
    return "cannot listen on " + (addresses.empty() ? std::string("0.0.0.0") : addresses) + ":" +
           std::to_string(port) + ": it failed once and works now; try again";
}

// [srvesw] overlay_max_bytes: the size past which an overlay starts afresh
// at its next open. Absent or not a positive number: the built-in limit.
uint64_t overlay_limit_setting(const std::string& dir) {
    // Parses digits only: a sign, a space or any other character gives the built-in limit.
    const std::string text = IniReadString(ConfigFilePath(dir), "srvesw", "overlay_max_bytes", "");
    uint64_t v = 0;
    for (char c : text) {
        // The guard (UINT64_MAX - 9) / 10 makes sure v * 10 + 9 still fits, so a value that would
        // overflow falls back to the default instead of wrapping around.
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return kOverlayMaxBytes;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // Empty text and "0" both leave v at 0 and so give the built-in limit.
    return v > 0 ? v : kOverlayMaxBytes;
}

// [srvesw] write_pause_ms: the pause after each WRITE. Absent or not a whole
// number of milliseconds in 0..1000: the built-in 10.
int write_pause_setting(const std::string& dir) {
    const std::string text = IniReadString(ConfigFilePath(dir), "srvesw", "write_pause_ms", "");
    // Four characters at most keeps v within an int before the range test. For example, "0050"
    // parses as 50, while "12345" falls back to the default without parsing.
    if (text.empty() || text.size() > 4) return kWritePauseMsDefault;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return kWritePauseMsDefault;
        v = v * 10 + (c - '0');
    }
    return v <= kWritePauseMsMax ? v : kWritePauseMsDefault;
}

// The message pointer is optional; callers that do not want the text pass null.
void set_message(std::string* message, const char* text) {
    if (message) *message = text;
}

// "\\.\X:" for a drive text whose first character is X.
std::string partition_text(const std::string& drive) {
    // Only the first character of the drive text is used. For example, "D:\" gives \\.\D:, and an
    // empty drive gives \\.\?:, which does not resolve to any device.
    return std::string("\\\\.\\") + (drive.empty() ? '?' : drive[0]) + ":";
}

// The kind is chosen in a fixed order. Success wins first. A missing device or drive counts as
// unmapped even when the code is a timeout. Then a timeout means hung, empty media means empty,
// and anything else means the open failed.
service_disk_state disk_state_of(const std::string& drive, const disk_probe& p) {
    service_disk_state d;
    d.drive = drive;
    d.path = p.device;
    d.code = p.code;
    d.sectors = p.sectors;
    d.reason = p.why;
    if (p.code == 0)
        d.kind = kDiskServed;
    else if (p.device.empty() || drive.empty())
        d.kind = kDiskUnmapped;
    else if (p.code == plat::kErrTimedOut)
        d.kind = kDiskHung;
    else if (p.empty)
        d.kind = kDiskEmpty;
    else
        d.kind = kDiskOpenFailed;
    return d;
}

}  // namespace

// Reads the [drivemap] section and hands the letter-to-device map to the platform layer, which is
// what resolve_volume_path consults. The full map is returned for callers that log or look up
// letters. service_check_config calls this too, so even a check installs the file's current map.
TDriveMap service_use_drive_map(const std::string& dir) {
    TDriveMap map = ReadDriveMap(dir);
    std::map<char, std::string> m;
    for (const auto& [letter, entry] : map) m[letter] = entry.device;
    plat::set_drive_map(m);
    return map;
}

Service::Service() = default;

// Stops a running service on destruction; the stop result is dropped because a destructor cannot
// report it.
Service::~Service() {
    if (running) (void)service_stop(*this);
}

// A running service is stopped first, and a negative stop result is returned without starting
// again. Returns 0 once the listener is listening, or one of the kService codes for nothing to
// share, too many disks, or a listen failure.
int service_start(Service& svc, bool recreate_overlays, std::string* message, std::string* warnings) {
    if (svc.running) {
        int rc = service_stop(svc);
        if (rc < 0) return rc;
    }
    const std::string dir = plat::program_dir();
    TServiceStartConfig cfg;
    // When reading fails, cfg is still filled, and folder_ok tells the two folder cases below
    // apart.
    const bool folder_ok = ReadServiceStartConfig(dir, &cfg) == 0;
    // Nothing at all is logged when there is nothing to share.
    if (cfg.drives.empty()) return kServiceNothingToStart;
    mylog("--------------------------------------------------");
    mylog("启动服务!!");
    // An empty temp_folder means the configured folder's drive letter has no mapped folder on this
    // machine. A non-empty one means the folder exists in the settings but could not be created.
    if (!folder_ok) {
        if (cfg.temp_folder.empty()) {
            // A drive-letter folder this machine cannot reach: without a
            // fallback the overlays would land in the working directory.
            cfg.temp_folder = dir + "data" + plat::path_sep();
            // The fallback is the data folder under the program folder.
            mylog("temporary folder %s has no mapped folder here; using %s", cfg.temp_folder_text.c_str(),
                  cfg.temp_folder.c_str());
            // A folder that cannot be created is only logged; the start goes on, and overlay
            // creation will fail later if it is really unusable.
            if (plat::make_dirs(cfg.temp_folder) != 0) mylog("cannot create %s", cfg.temp_folder.c_str());
        } else {
            mylog("ReadServiceStartConfig: cannot create %s", cfg.temp_folder.c_str());
        }
    }
    // The configured list is recorded before the count check, so svc.drives holds it even when the
    // start is refused just below.
    svc.drives = cfg.drives;
    if (cfg.drives.size() > kMaxSharedDisks) {
        mylog("%s", kTooManyDisks);
        set_message(message, kTooManyDisks);
        return kServiceTooManyDisks;
    }

    // The login settings, allow-lists and drive map are put in force before the listener exists,
    // so the very first login already sees them.
    TIscsiConfig ic = ReadIscsiConfig(dir);
    apply_iscsi_settings(dir, ic, warnings);
    (void)apply_allow_lists(svc, ic);
    apply_drive_map(dir);

    // Every start builds a new listener; nothing of the previous run's object is reused.
    std::shared_ptr<mainHread> listener = mainhread_create();
    std::string capped;
    // cache_mb_in_force may cap the configured size. When it does, it returns the explanation in
    // capped, which becomes a warning.
    listener->cache_mb = cache_mb_in_force(cfg.cache_mb, &capped);
    if (!capped.empty()) warn(warnings, "cahesize=" + capped);
    // disk_list and disk_devices grow in step, so index n of each is LUN n. Each device is
    // resolved through the drive map installed just above.
    for (const std::string& drive : cfg.drives) {
        listener->disk_list.push_back(drive);
        // The run serves what the letter stands for now, whatever the drive
        // map says later: a changed map waits for the next update.
        listener->disk_devices.push_back(plat::resolve_volume_path(partition_text(drive)));
        mylog("共享盘为：%s", drive.c_str());
    }
    listener->temp_folder = cfg.temp_folder;
    mylog("临时文件路径：%s", cfg.temp_folder.c_str());
    // The overlay limit and write pause are process-wide values, set again on every start and
    // logged only when they differ from the defaults.
    g_overlay_max_bytes.store(overlay_limit_setting(dir));
    if (g_overlay_max_bytes.load() != kOverlayMaxBytes)
        mylog("overlays larger than %llu bytes start afresh", static_cast<unsigned long long>(g_overlay_max_bytes.load()));
    g_write_pause_ms.store(write_pause_setting(dir));
    if (g_write_pause_ms.load() != kWritePauseMsDefault)
        mylog("pause after each WRITE: %d ms", g_write_pause_ms.load());
    listener->listen_address = ic.listen;
    listener->listen_port = static_cast<uint32_t>(ic.port);
    listener->recreate_overlays = recreate_overlays ? 1 : 0;
    // The setting is in seconds and the listener counts milliseconds; for example, 15 becomes
    // 15000.
    listener->login_timeout_ms = static_cast<uint32_t>(ic.login_timeout) * 1000u;
    // The listener gets its own copy of the message callback held by the service.
    listener->on_message = svc.on_message;

    // The previous run's listener goes now: its registry was only kept for
    // the client list until this start.
    svc.listener = listener;
    // The start fails when the thread does not start or is not listening within kListenWaitMs. The
    // socket is then closed and the thread waited for, so no half-started listener keeps running.
    // svc.listener still points to it, while running stays false.
    if (mainhread_start(listener) != 0 || mainhread_wait_listening(listener.get(), kListenWaitMs) != 1) {
        siscsi_sock_close(listener.get());
        (void)mainhread_wait(listener.get(), kStopWaitMs);
        // The window's text says only that the port may be taken; the
        // operator also gets the address, the port and the system's reason.
        const std::string why = listen_failure_text(ic.listen, ic.port);
        // The detailed reason comes from a fresh attempt in listen_failure_text, because the
        // listener thread keeps its own error to itself.
        mylog("%s", why.c_str());
        if (message) *message = std::string(kListenFailed) + "\n" + why;
        return kServiceListenFailed;
    }
    // running becomes true only after listening is confirmed; started_at records the local time
    // text of this start.
    svc.running = true;
    svc.started_at = plat::local_datetime_text();
    return 0;
}

// Marks the service stopped and hands back the listener, so the slow part can be finished
// separately with service_stop_listener. svc.listener is kept, so the client list stays readable
// after the stop.
std::shared_ptr<mainHread> service_begin_stop(Service& svc) {
    svc.running = false;
    return svc.listener;
}

// A null listener has nothing to stop and counts as stopped.
int service_stop_listener(const std::shared_ptr<mainHread>& listener) {
    if (!listener) return 0;
    try {
        // Closing the listening socket ends the listener. A wait result of 0 means its threads
        // returned within kStopWaitMs.
        siscsi_sock_close(listener.get());
        const bool finished = mainhread_wait(listener.get(), kStopWaitMs) == 0;
        int still = 0;
        {
            // live_connections is read under life_lock, only to report how many connection threads
            // are still ending.
            std::lock_guard<std::mutex> lk(listener->life_lock);
            still = listener->live_connections;
        }
        mylog("service stopped; %d clients registered", client_count(listener.get()));
        // An unfinished stop gives kServiceStopIncomplete. service_start and service_update pass
        // any negative stop result on instead of going further.
        if (!finished) {
            mylog("service_stop: %d connection threads still ending (a disk that does not answer?)", still);
            return kServiceStopIncomplete;
        }
    } catch (const std::exception& e) {
        mylog("service_stop: %s", e.what());
        return kServiceStopFailed;
    } catch (...) {
        mylog("service_stop failed");
        return kServiceStopFailed;
    }
    return 0;
}

int service_stop(Service& svc) { return service_stop_listener(service_begin_stop(svc)); }

void service_release_cache() { release_cache(); }

// Probes the devices of the first 8 drives without needing a running service. out[i] describes
// drives[i] for each probe returned.
void service_check_disks(const std::vector<std::string>& drives, std::vector<service_disk_state>* out) {
    out->clear();
    std::vector<std::string> devices;
    for (size_t i = 0; i < drives.size() && i < 8; ++i)
        devices.push_back(plat::resolve_volume_path(partition_text(drives[i])));
    const std::vector<disk_probe> probes = probe_disks(devices);
    for (size_t i = 0; i < probes.size(); ++i) out->push_back(disk_state_of(drives[i], probes[i]));
}

// When wait_ms is positive, waits under life_lock until the disks are sized or thread_state
// reaches 2, whichever comes first. Returns false when there is no listener or sizing has not
// finished; otherwise it reads the results under disk_lock.
bool service_disk_states(const Service& svc, std::vector<service_disk_state>* out, int wait_ms) {
    out->clear();
    mainHread* L = svc.listener.get();
    if (!L) return false;
    if (wait_ms > 0) {
        std::unique_lock<std::mutex> life(L->life_lock);
        L->life_cv.wait_for(life, std::chrono::milliseconds(wait_ms),
                            [&] { return L->disks_sized.load() || L->thread_state == 2; });
    }
    std::lock_guard<std::mutex> lk(L->disk_lock);
    if (!L->disks_sized.load()) return false;
    for (size_t i = 0; i < L->disk_list.size() && i < 8; ++i) {
        disk_probe p = i < L->disk_probes.size() ? L->disk_probes[i] : disk_probe{};
        // A zero size with a success code means the sizing never reached that entry, so it is
        // reported as a generic failure with the reason "not sized".
        if (L->disk_sizes[i] == 0 && p.code == 0) {
            p.code = plat::kErrGeneric;  // an entry the sizing did not reach
            p.why = "not sized";
        }
        out->push_back(disk_state_of(L->disk_list[i], p));
    }
    return true;
}

// Returns kServiceUpdateRefused with every fatal problem in message, and leaves the service
// untouched, when the configuration would not serve. Otherwise it stops the service and starts it
// again.
int service_update(Service& svc, std::string* message) {
    // Checked before anything stops: a configuration that would not serve
    // every disk leaves the running service, its clients and their overlays
    // exactly as they are.
    const std::vector<config_problem> problems = service_check_config(plat::program_dir());
    // Only fatal problems refuse the update; warnings are neither logged nor shown here.
    if (!config_ok(problems)) {
        std::string why;
        for (const config_problem& p : problems) {
            if (!p.fatal) continue;
            const std::string line = config_problem_text(p);
            mylog("update refused: %s", line.c_str());
            why += line + "\n";
        }
        why += svc.running ? "nothing changed: the service goes on as it was"
                           : "nothing changed: the service stays stopped";
        mylog("update refused: the configuration has the problems above");
        if (message) *message = why;
        return kServiceUpdateRefused;
    }
    // service_begin_stop has already cleared running by the time a negative stop result returns
    // here, so the service then counts as stopped.
    int rc = service_stop(svc);
    if (rc < 0) return rc;
    release_cache();
    // true recreates the overlays, so every client starts afresh on the disks of the new
    // configuration.
    return service_start(svc, true, message);
}

bool service_running(const Service& svc) { return svc.running; }

// Looks for a client row whose address matches exactly and cuts it only when one is found. The
// result says whether anything was cut, and the outcome is logged either way.
bool service_disconnect(Service& svc, const std::string& address) {
    if (!svc.listener) return false;
    bool found = false;
    const int n = service_client_count(svc);
    for (int i = 0; i < n && !found; ++i) {
        client_stats_row row;
        found = service_client_stats(svc, i, &row) == 1 && row.address == address;
    }
    if (found) KillIP_Thead(svc.listener.get(), address);
    mylog("disconnect %s: %s", address.c_str(), found ? "connection cut" : "not connected");
    return found;
}

int service_client_count(Service& svc) { return svc.listener ? client_count(svc.listener.get()) : 0; }

// The cache counters are copied even when the row does not exist, and the result is then 0. On
// success, the remaining fields are filled and the result is 1.
int service_client_stats(Service& svc, int index, client_stats_row* row) {
    if (!svc.listener || !row) return 0;
    client_stats st;
    int rc = get_client_stats(svc.listener.get(), index, &st);
    row->cache_lookups = st.cache_lookups;
    row->cache_hits = st.cache_hits;
    if (rc != 1) return 0;
    row->address = st.address;
    row->start_time_text = st.start_time;
    // The client's overlay files of this run (one per LUN), as they are now.
    row->overlay_bytes = 0;
    // Adds up the sizes of this client's overlay files for each served LUN, looked up by name; a
    // missing file adds nothing.
    for (size_t lun = 0; lun < svc.listener->disk_list.size() && lun < 8; ++lun) {
        uint64_t size = 0;
        if (plat::path_file_size(overlay_name(svc.listener->temp_folder, st.address, static_cast<int>(lun)),
                                 &size) == 0)
            row->overlay_bytes += size;
    }
    row->bytes_read = st.bytes_read;
    row->bytes_written = st.bytes_written;
    row->initiator = st.initiator;
    return 1;
}

uint64_t service_cache_bytes_in_use() { return mainhread_cache_bytes(); }

// Dispatches a numbered control command. An unknown number returns 0 and leaves both replies
// untouched. A known one returns 1 with the reply text and number set; either output pointer may
// be null.
int service_command(Service& svc, int cmd, const std::string& text, std::string* reply_text, int* reply_number) {
    std::string reply;
    int number = 0;
    switch (cmd) {
        // 123 is answered with "yes close" and the number 124.
        case 123:
            reply = "yes close";
            number = 124;
            break;
        case 125: {
            // The companion program's update is the update action itself:
            // every client is cut and gets fresh overlays, so none keeps
            // running on an overlay that its next connection would renew.
            number = 123;
            // With the service stopped there is nothing to update, so only the read cache is
            // dropped.
            if (!svc.running) {
                release_cache();
                mylog("command 125: the service is not running; read cache released");
                reply = "OK";
                break;
            }
            mylog("command 125: update");
            std::string message;
            // A failed update answers "failed" followed by the update's message, or a generic text
            // when the message is empty.
            const int rc = service_update(svc, &message);
            reply = rc == 0
                        ? "OK"
                        : "failed\n" + (message.empty() ? std::string("update failed") : message);
            break;
        }
        // 126 is answered "OK" and echoes 126.
        case 126:
            reply = "OK";
            number = 126;
            break;
        case 128: {
            // The text arrives zero-terminated from some senders.
            std::string address = text.substr(0, text.find('\0'));
            // Unlike kCmdDisconnect, command 128 does not check whether the address is connected
            // and always answers "OK".
            if (svc.running && svc.listener) KillIP_Thead(svc.listener.get(), address);
            mylog("command 128: disconnect %s", address.c_str());
            reply = "OK";
            number = 128;
            break;
        }
        case kCmdStatus:
            reply = status_json(svc);
            number = cmd;
            break;
        case kCmdClients:
            reply = clients_json(svc);
            number = cmd;
            break;
        // The same NUL truncation as command 128 is applied, but the reply tells whether a client
        // was cut: "cut" or "none".
        case kCmdDisconnect:  // saying whether a client was cut
            reply = service_disconnect(svc, text.substr(0, text.find('\0'))) ? "cut" : "none";
            number = cmd;
            break;
        default:
            return 0;
    }
    if (reply_text) *reply_text = reply;
    if (reply_number) *reply_number = number;
    return 1;
}

// ---------------------------------------------------------------------------
// Configuration check

namespace {

// Accepts an optional leading '-' followed by digits only. The 12-character cap keeps the value
// within long long. For example, "-" alone, "+5" and " 5" are all rejected, while "-40" gives -40.
bool parse_decimal(const std::string& text, long long* out) {
    if (text.empty() || text.size() > 12) return false;
    long long v = 0;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    *out = text[0] == '-' ? -v : v;
    return true;
}


}  // namespace

std::string config_problem_text(const config_problem& p) {
    std::string s = p.file;
    if (p.line > 0) s += ":" + std::to_string(p.line);
    if (!p.section.empty()) {
        s += ": [" + p.section + "]";
        if (!p.key.empty()) s += " " + p.key + "=" + p.value;
    }
    s += ": ";
    if (!p.fatal) s += "warning: ";
    return s + p.why;
}

// The configuration is usable when no problem is fatal; warnings alone pass.
bool config_ok(const std::vector<config_problem>& problems) {
    for (const config_problem& p : problems)
        if (p.fatal) return false;
    return true;
}

// Checks the whole configuration without touching the running service. It has side effects,
// though: it may create the overlay folder, it creates and deletes a probe file, and it installs
// the file's drive map. disk_count receives the number of configured drives.
std::vector<config_problem> service_check_config(const std::string& dir, size_t* disk_count) {
    std::vector<config_problem> out;
    if (disk_count) *disk_count = 0;
    const std::string file = ConfigFilePath(dir);
    auto add = [&](const std::string& section, const std::string& key, const std::string& value,
                   const std::string& why, bool fatal = true) {
        out.push_back(config_problem{file, section, key, value, why, fatal});
    };

    // A missing or unreadable file is reported alone, because every later read would only see
    // defaults.
    if (!plat::file_exists(file)) {
        add("", "", "", "no configuration file (the service needs [shuben] with at least one disk)");
        return out;
    }
    plat::file_handle fh;
    if (plat::volume_open(file, &fh) != 0) {
        add("", "", "", "cannot be read: " + plat::last_error_text());
        return out;
    }
    plat::file_close(&fh);

    // Service values, read as the start reads them (this creates the folder).
    TServiceStartConfig cfg;
    // The error text is captured right away, before later calls replace it.
    const int folder_rc = ReadServiceStartConfig(dir, &cfg);
    const std::string folder_error = plat::last_error_text();
    const std::string lipaths = IniReadString(file, "liptahs", "lipaths", "");
    if (folder_rc != 0 || cfg.temp_folder.empty()) {
        add("liptahs", "lipaths", lipaths,
            cfg.temp_folder.empty() ? "the overlay folder " + cfg.temp_folder_text + " has no mapped folder here"
                                    : "cannot create the overlay folder " + cfg.temp_folder + ": " + folder_error);
    } else {
        // The folder exists; overlays must be creatable in it.
        const std::string probe = cfg.temp_folder + ".qvshare-check-" + std::to_string(plat::tick_count_ms());
        plat::file_handle h;
        if (plat::file_create(probe, &h) != 0) {
            add("liptahs", "lipaths", lipaths,
                "cannot write overlays into " + cfg.temp_folder + ": " + plat::last_error_text());
        } else {
            plat::file_close(&h);
            (void)plat::file_delete(probe);
        }
    }
    const std::string cache_text = IniReadString(file, "srvesw", "cahesize", "");
    long long cache_mb = 0;
    // Negative or non-numeric text is fatal. 10 MB or less is only a warning; for example, "8"
    // warns while "-1" is fatal.
    if (!cache_text.empty() && (!parse_decimal(cache_text, &cache_mb) || cache_mb < 0))
        add("srvesw", "cahesize", cache_text, "not a whole number of megabytes (the start would use 50)");
    else if (!cache_text.empty() && cache_mb <= 10)
        add("srvesw", "cahesize", cache_text, "10 MB or less turns the read cache off", false);

    const std::string limit_text = IniReadString(file, "srvesw", "overlay_max_bytes", "");
    long long limit = 0;
    // A limit of 0 or below is fatal, matching the start, which would ignore it.
    if (!limit_text.empty() && (!parse_decimal(limit_text, &limit) || limit <= 0))
        add("srvesw", "overlay_max_bytes", limit_text,
            "not a positive whole number of bytes (the start would use " + std::to_string(kOverlayMaxBytes) + ")");

    const std::string pause_text = IniReadString(file, "srvesw", "write_pause_ms", "");
    long long pause_ms = 0;
    // Anything outside 0..kWritePauseMsMax is fatal, matching the range write_pause_setting
    // accepts.
    if (!pause_text.empty() &&
        (!parse_decimal(pause_text, &pause_ms) || pause_ms < 0 || pause_ms > kWritePauseMsMax))
        add("srvesw", "write_pause_ms", pause_text,
            "not a whole number of milliseconds from 0 to " + std::to_string(kWritePauseMsMax) +
                " (the start would use " + std::to_string(kWritePauseMsDefault) + ")");

    // Shared disks.
    const std::vector<std::string> lines = IniReadSection(file, "shuben");
    // The count is reported even when the list is empty or too long.
    if (disk_count) *disk_count = cfg.drives.size();
    if (cfg.drives.empty()) add("shuben", "", "", "no shared disk configured: nothing would be served");
    if (cfg.drives.size() > 8)
        add("shuben", "", "", std::string(kTooManyDisks) + " (" + std::to_string(cfg.drives.size()) +
                                  " shared disks; at most 8 can be served)");
    const TDriveMap map = service_use_drive_map(dir);
    // Pairs each drive with the raw line at the same index of [shuben] to show its key and value;
    // drives beyond the lines read are not checked.
    for (size_t i = 0; i < cfg.drives.size() && i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        const std::string& drive = cfg.drives[i];
        // An empty drive is reported and skipped, because no letter can be looked up for it.
        if (drive.empty()) {
            add("shuben", key, value, "the partition field has no drive letter (it should read like D:\\)");
            continue;
        }
        // The letter is uppercased, so "d:" and "D:" resolve the same way.
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
        const std::string part = std::string("\\\\.\\") + letter + ":";
        // An empty device means the letter resolves to nothing in the installed map.
        const std::string device = plat::resolve_volume_path(part);
        if (device.empty()) {
            add("shuben", key, value, std::string("drive ") + letter + ": has no entry in [drivemap]");
            continue;
        }
        // A problem is charged to the [drivemap] entry when the letter has one, and otherwise to
        // the [shuben] line.
        const bool mapped = map.count(letter) != 0;
        auto where = [&](const std::string& why) {
            if (mapped)
                add("drivemap", std::string(1, letter), IniReadString(file, "drivemap", std::string(1, letter), device),
                    why);
            else
                add("shuben", key, value, why);
        };
        // A folder is rejected before probing, since it cannot be served as a disk.
        if (plat::dir_exists(device)) {
            where(device + " is a folder, not a disk image or device");
            continue;
        }
        // Bounded: a disk that hangs is named instead of holding the check.
        const disk_probe probe = probe_disks({device}).front();
        // Any probe failure is reported with the probe's own reason text.
        if (probe.code != 0) where(probe.why);
    }

    // Section iscsi, read raw so a value that does not parse is seen.
    const std::string listen = IniReadString(file, "iscsi", "listen", "");
    if (!listen.empty()) {
        for (const std::string& a : listen_address_list(listen)) {
            if (!plat::net_is_address(a, nullptr)) {
                add("iscsi", "listen", listen,
                    "'" + a + "' is not an IPv4 or IPv6 address (like 0.0.0.0, 192.168.1.10 or ::)");
                break;
            }
        }
    }
    const std::string port_text = IniReadString(file, "iscsi", "port", "");
    long long port = 0;
    // A port must be a whole number from 1 to 65535.
    if (!port_text.empty() && (!parse_decimal(port_text, &port) || port < 1 || port > 65535))
        add("iscsi", "port", port_text, "not a TCP port (1 to 65535)");
    const std::string login_timeout_text = IniReadString(file, "iscsi", "login_timeout", "");
    long long login_timeout = 0;
    // The login timeout must be a whole number of seconds from 1 to 3600.
    if (!login_timeout_text.empty() &&
        (!parse_decimal(login_timeout_text, &login_timeout) || login_timeout < 1 || login_timeout > 3600))
        add("iscsi", "login_timeout", login_timeout_text, "not a whole number of seconds from 1 to 3600 (the start would use 15)");
    const TIscsiConfig ic = ReadIscsiConfig(dir);
    {
        access_policy policy;
        std::string why;
        // Only the address list is parsed here; the initiator list is passed empty.
        if (!access_policy_parse(ic.allow_addresses, "", &policy, &why))
            add("iscsi", "allow_addresses", ic.allow_addresses, why);
    }
    // In each account, a user without a secret and a secret without a user are fatal, and so is a
    // secret of the wrong length. The length report gives only the count, never the secret.
    for (const chap_account& a : chap_accounts(ic)) {
        if (!a.user->empty() && a.secret->empty())
            add("iscsi", a.secret_key, "", std::string("empty while ") + a.user_key + " is set");
        if (a.user->empty() && !a.secret->empty())
            add("iscsi", a.user_key, "",
                std::string("empty while ") + a.secret_key + " is set: logins would go without CHAP");
        const size_t len = utf8_length(*a.secret);
        if (!a.secret->empty() && (len < 12 || len > 16))
            add("iscsi", a.secret_key, "(" + std::to_string(len) + " characters, not shown)",
                "a CHAP secret must have 12 to 16 characters (the Microsoft iSCSI initiator refuses others)");
    }
    // Mutual CHAP without one-way CHAP is only a warning.
    if (!ic.chap_target_user.empty() && ic.chap_user.empty())
        add("iscsi", "chap_target_user", ic.chap_target_user,
            "set without chap_user; initiators cannot ask for mutual CHAP without CHAP", false);
    // Secrets in a file other users can read is only a warning.
    if ((!ic.chap_secret.empty() || !ic.chap_target_secret.empty()) && ConfigReadableByOthers(dir))
        add("", "", "", "holds CHAP secrets and can be read by other users (" + plat::owner_only_hint(file) + ")",
            false);
    // check_config_file appends its own problems after these.
    check_config_file(dir, &out);
    return out;
}

// ---------------------------------------------------------------------------
// Reload

int service_reload(Service& svc, std::vector<std::string>* report) {
    // Every report line is logged and, when a report vector is given, collected there.
    auto say = [&](const std::string& line) {
        mylog("reload: %s", line.c_str());
        if (report) report->push_back(line);
    };
    const std::string dir = plat::program_dir();
    size_t disks = 0;
    // Any fatal problem refuses the reload with -1 before anything is changed.
    const std::vector<config_problem> problems = service_check_config(dir, &disks);
    if (!config_ok(problems)) {
        for (const config_problem& p : problems)
            if (p.fatal) say(config_problem_text(p));
        say("nothing changed: the configuration has the problems above");
        return -1;
    }
    // With no running service there is nothing to apply, and the result is 0.
    if (!svc.running || !svc.listener) {
        say("the service is not running; nothing to apply");
        return 0;
    }
    mainHread* L = svc.listener.get();
    const TIscsiConfig ic = ReadIscsiConfig(dir);

    // Accounts and the target name: every login from now on uses them.
    const iscsi_target_settings now = iscsi_settings_get();
    const iscsi_target_settings next = login_settings(ic, now);
    const bool accounts_changed = next.chap_user != now.chap_user || next.chap_secret != now.chap_secret ||
                                  next.chap_target_user != now.chap_target_user ||
                                  next.chap_target_secret != now.chap_target_secret;
    if (next.target_iqn != now.target_iqn) say("target name " + next.target_iqn + " for new logins");
    if (accounts_changed) say(std::string("CHAP accounts re-read for new logins: CHAP ") +
                              (next.chap_user.empty() ? "off" : "on") +
                              (next.chap_target_user.empty() ? "" : " (mutual)"));
    // The settings are stored even when unchanged; only the report lines depend on the comparisons
    // above.
    iscsi_settings_set(next);
    // A line is reported only when the lists differ from those applied last.
    if (apply_allow_lists(svc, ic)) {
        say("allow-lists: addresses " + (ic.allow_addresses.empty() ? std::string("any") : ic.allow_addresses) +
            ", initiators " + (ic.allow_initiators.empty() ? std::string("any") : ic.allow_initiators) +
            " (for new logins)");
    }

    // The cache can only be resized empty; clients and overlays are untouched.
    TServiceStartConfig cfg;
    (void)ReadServiceStartConfig(dir, &cfg);
    // The cache size is capped the same way as at start and compared with the listener's current
    // size. A change drops the cache and rebuilds it empty.
    cfg.cache_mb = cache_mb_in_force(cfg.cache_mb);
    if (cfg.cache_mb != L->cache_mb) {
        say("read cache " + std::to_string(L->cache_mb) + " MB -> " + std::to_string(cfg.cache_mb) +
            " MB (the cache starts empty at its new size)");
        release_cache();
        cache_init(cfg.cache_mb);
        L->cache_mb = cfg.cache_mb;
    }

    // The seconds-to-milliseconds conversion matches the start. The atomic store reaches the
    // listener without restarting it.
    const uint32_t login_ms = static_cast<uint32_t>(ic.login_timeout) * 1000u;
    if (login_ms != L->login_timeout_ms.load()) {
        say("login time limit " + std::to_string(L->login_timeout_ms.load() / 1000) + " s -> " +
            std::to_string(ic.login_timeout) + " s");
        L->login_timeout_ms.store(login_ms);
    }

    // Stored into the process-wide value, read when an overlay is next opened.
    const uint64_t limit = overlay_limit_setting(dir);
    if (limit != g_overlay_max_bytes.load()) {
        say("overlay size limit " + std::to_string(g_overlay_max_bytes.load()) + " -> " + std::to_string(limit) +
            " bytes (checked when an overlay is next opened)");
        g_overlay_max_bytes.store(limit);
    }

    // Stored into the process-wide value, so it applies to every WRITE after the store.
    const int pause = write_pause_setting(dir);
    if (pause != g_write_pause_ms.load()) {
        say("pause after each WRITE " + std::to_string(g_write_pause_ms.load()) + " -> " + std::to_string(pause) +
            " ms");
        g_write_pause_ms.store(pause);
    }

    bool pending = false;  // a change that only the update action applies
    const std::string listen = ic.listen.empty() ? "0.0.0.0" : ic.listen;
    const std::string had = L->listen_address.empty() ? "0.0.0.0" : L->listen_address;
    if (listen != had || static_cast<uint32_t>(ic.port) != L->listen_port) {
        say("listen address or port changed: applied by 'update' or a restart, which cut the clients");
        pending = true;
    }

    // A letter serves the same image for the whole run: the clients' overlays
    // and the read cache were made against it. The check above read the
    // drive map of the file; what it says now is compared with what is served.
    std::vector<std::string> served, served_devices;
    {
        // The lists are copied under disk_lock and compared without it, since resolving and
        // probing can be slow.
        std::lock_guard<std::mutex> lk(L->disk_lock);
        served = L->disk_list;
        served_devices = L->disk_devices;
    }
    // The resize makes sure every served drive has a device entry; a missing one compares as
    // empty.
    served_devices.resize(served.size());
    std::vector<std::string> moved;
    // Each served letter is resolved again through the map installed by the check. A device that
    // differs from the one served is listed as pending.
    for (size_t n = 0; n < served.size(); ++n) {
        const std::string now_device = plat::resolve_volume_path(partition_text(served[n]));
        if (now_device != served_devices[n])
            moved.push_back(
                "  " + served[n] + " (LUN " + std::to_string(n) + ") serves " +
                (served_devices[n].empty() ? std::string("nothing") : served_devices[n]) +
                " until then; the file now says " +
                (now_device.empty() ? std::string("nothing") : now_device));
    }
    if (!moved.empty()) {
        say("drive map changed: takes effect at the next update");
        for (const std::string& m : moved) say(m);
        pending = true;
    }

    // Disks added after the served ones are served to new connections at
    // once; any other change of the list needs the update action.
    const bool extends = cfg.drives.size() >= served.size() && std::equal(served.begin(), served.end(), cfg.drives.begin());
    // The list extends when the served drives are a prefix of the configured ones. For example,
    // served D:,E: with D:,E:,F: configured adds F: as LUN 2. Configuring E:,D: instead changes
    // the order and becomes pending.
    if (!extends) {
        say("shared disks changed: applied by 'update' (new overlays for every client)");
        pending = true;
    } else {
        // New LUNs are added one by one in order, up to 8 in all; the first one that cannot be
        // added stops the rest.
        for (size_t n = served.size(); n < cfg.drives.size() && n < 8; ++n) {
            const std::string& drive = cfg.drives[n];
            const char letter =
                drive.empty()
                    ? '?'
                    : static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
            // Letters are compared uppercased against every served drive.
            const bool letter_served =
                std::any_of(served.begin(), served.end(), [&](const std::string& d) {
                    return !d.empty() && std::toupper(static_cast<unsigned char>(d[0])) == letter;
                });
            if (letter_served) {
                // Its cache blocks and image would be shared with a served LUN.
                say("disk " + drive + " (LUN " + std::to_string(n) +
                    ") uses a letter that is served already: takes effect at the next update");
                pending = true;
                break;
            }
            const std::string device = plat::resolve_volume_path(partition_text(drive));
            // Each new disk is probed before it is added; a failing probe is reported as pending.
            const disk_probe probe = probe_disks({device}).front();
            if (probe.code != 0) {
                say("disk " + drive + " (LUN " + std::to_string(n) +
                    ") is not added: " + probe.why);
                pending = true;
                break;
            }
            // When mainhread_add_disk fails, the loop stops without a report line.
            if (mainhread_add_disk(L, drive, device, probe.sectors) != 0) break;
            served.push_back(drive);
            mylog("共享盘为：%s", drive.c_str());
            say("disk " + drive + " added as LUN " + std::to_string(n) + " (" +
                std::to_string(probe.sectors) + " sectors) for new connections");
        }
    }
    // An empty report at the end means nothing differed.
    if (report && report->empty()) say("no change");
    // Returns 1 when some change waits for an update, 0 when everything was applied, and -1
    // (above) when the reload was refused.
    return pending ? 1 : 0;
}
