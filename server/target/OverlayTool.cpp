/*
 * Reads, checks, lists, removes and commits the copy-on-write overlay files the server keeps per
 * client address and LUN. An overlay starts with a 32-byte header (backing name offset and length,
 * disk size, L1 offset), then the backing name, then an L1 table of 8-byte entries, each pointing
 * at an L2 table of 4096 8-byte entries, each pointing at one 512-byte cluster holding a client
 * sector. read_layout takes the header and L1 table, walk checks every L2 table and cluster and
 * can hand each held sector to a callback, and overlay_inspect and overlay_for_each_sector wrap
 * that pair. overlay_command loads the configuration first and then dispatches; rm and commit take
 * each file's lock and ask the running server before touching anything.
 */
#include "server/target/OverlayTool.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/cmdchannel.h"
#include "platform/error.h"
#include "platform/fspath.h"
#include "platform/net.h"
#include "platform/system.h"
#include "platform/volume.h"
#include "server/storage/Block.h"
#include "server/target/Options.h"
#include "server/target/Service.h"
#include "server/target/Status.h"
#include "shared/config/Config.h"

namespace fs = std::filesystem;

// How long address_connected waits for the server's answer to the clients command, in
// milliseconds; read on each call.
int g_overlay_tool_wait_ms = 10000;
// The flush, no-replace rename and folder flush steps cmd_commit calls, kept as replaceable
// function pointers; by default the platform calls.
overlay_commit_io g_commit_io = {plat::file_sync, plat::file_rename_new, plat::dir_sync};

namespace {

// One L2 table: 4096 entries of 8 bytes, 32768 bytes.
constexpr uint64_t kL2Bytes = 4096 * 8;
// Disk bytes one L1 entry covers: its L2 table's 4096 sectors of 512 bytes, 2 MiB.
constexpr uint64_t kL1Span = 4096ull * 512;
// Cap on the lines walk adds to the damage list; read_layout adds its few without a cap.
constexpr size_t kMaxDamageLines = 20;

// Little-endian: builds from p[7] down to p[0], so bytes 20 00 00 00 00 00 00 00 give 32.
uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// p[3] is widened before the 24-bit shift so a set top bit does not land in the sign bit of an
// int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// Closes the handle on every return path of the function that owns it.
struct open_file {
    plat::file_handle h = plat::kNoFile;
    ~open_file() { plat::file_close(&h); }
};

// Converts the file clock to system time (C++20 file_clock) and formats it in local time as
// "YYYY-MM-DD HH:MM:SS".
std::string time_text(fs::file_time_type t) {
    const auto sys = std::chrono::file_clock::to_sys(t);
    const std::time_t tt = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::localtime(&tt));
    return buf;
}

// The parts of the overlay every walk needs: header values and the L1 table.
struct overlay_layout {
    // l1_end is the first byte after the L1 table; every L2 table and cluster must start at or
    // past it.
    uint64_t file_bytes = 0, disk_bytes = 0, l1_offset = 0, l1_end = 0;
    std::string backing;
    std::vector<uint64_t> l1;
};

// Reads header and L1 table. Header faults go to *damage; -1 when the walk
// cannot go on (unreadable, header or L1 table unusable).
int read_layout(plat::file_handle h, overlay_layout* o, std::vector<std::string>* damage) {
    if (plat::file_size(h, &o->file_bytes) != 0) {
        damage->push_back("cannot size the file: " + plat::last_error_text());
        return -1;
    }
    uint8_t hdr[32];
    if (plat::file_pread(h, hdr, 32, 0) != 32) {
        damage->push_back("shorter than its 32-byte header");
        return -1;
    }
    // Header bytes 0-7 name offset, 8-11 name length, 16-23 disk size, 24-31 L1 offset; bytes
    // 12-15 are not read.
    const uint64_t name_off = le64(hdr);
    const uint32_t name_len = le32(hdr + 8);
    o->disk_bytes = le64(hdr + 16);
    o->l1_offset = le64(hdr + 24);
    // Header checks all run before returning, so one report names every header fault at once.
    if (name_off != 0 && name_off != 32) damage->push_back("backing name offset " + std::to_string(name_off) + " (32 or 0 expected)");
    if (name_off == 32 && name_len > 255) damage->push_back("backing name of " + std::to_string(name_len) + " bytes (at most 255)");
    if (o->disk_bytes < 512) damage->push_back("disk size " + std::to_string(o->disk_bytes) + " bytes is too small");
    // The L1 table follows the name, rounded up to 8 bytes: a 10-byte name gives (32+10+7)/8*8 =
    // 48; with offset 0 it starts at 32 whatever the length.
    const uint64_t want_l1 = name_off == 32 ? (32 + name_len + 7) / 8 * 8 : 32;
    if (o->l1_offset != want_l1)
        damage->push_back("L1 table at " + std::to_string(o->l1_offset) + " (" + std::to_string(want_l1) + " expected)");
    // Stops before the name and table are read with header values already known to disagree.
    if (!damage->empty()) return -1;
    // A zero length at offset 32 leaves the backing name empty.
    if (name_off == 32 && name_len) {
        std::string name(name_len, '\0');
        if (plat::file_pread(h, name.data(), name_len, 32) != static_cast<int>(name_len)) {
            damage->push_back("backing name cut short");
            return -1;
        }
        o->backing = name;
    }
    // One L1 entry per 2 MiB, rounded up: a 5 MiB disk needs 3 entries, so l1_end is l1_offset +
    // 24.
    const uint64_t l1_size = (o->disk_bytes + kL1Span - 1) / kL1Span;
    o->l1_end = o->l1_offset + l1_size * 8;
    // Checked against the file size before the table is allocated and read, so a large disk size
    // in a short file stops here.
    if (o->l1_end > o->file_bytes) {
        damage->push_back("L1 table of " + std::to_string(l1_size) + " entries runs past the end of the file");
        return -1;
    }
    std::vector<uint8_t> raw(l1_size * 8);
    if (plat::file_pread(h, raw.data(), raw.size(), o->l1_offset) != static_cast<int>(raw.size())) {
        damage->push_back("cannot read the L1 table: " + plat::last_error_text());
        return -1;
    }
    o->l1.resize(l1_size);
    for (uint64_t i = 0; i < l1_size; ++i) o->l1[i] = le64(raw.data() + 8 * i);
    return 0;
}

// Walks every L2 table and cluster, checking them; fn (if set) gets each
// sector that is held. -1 on damage or a read failure.
int walk(plat::file_handle h, const overlay_layout& o, overlay_report* r,
         const std::function<int(uint64_t, const uint8_t*)>* fn) {
    // tables keeps each L2 range for the overlap tests after the pass, seen catches a cluster
    // offset used twice, and clusters keeps (offset, sector) for the containment test and for fn.
    std::vector<std::pair<uint64_t, uint64_t>> tables;  // [start, end) of each L2 table
    std::set<uint64_t> seen;
    std::vector<std::pair<uint64_t, uint64_t>> clusters;  // (offset, sector)
    std::vector<uint8_t> l2(kL2Bytes);
    // Past the cap nothing more is recorded, but the list is already non-empty, so the walk still
    // fails.
    auto damaged = [&](const std::string& what) {
        if (r->damage.size() < kMaxDamageLines) r->damage.push_back(what);
    };
    for (uint64_t i = 0; i < o.l1.size(); ++i) {
        const uint64_t t = o.l1[i];
        // A zero entry means none of its 4096 sectors is held.
        if (t == 0) continue;
        // The whole table must lie after the L1 table and inside the file; no alignment is asked
        // of it.
        if (t < o.l1_end || t + kL2Bytes > o.file_bytes) {
            damaged("L1 entry " + std::to_string(i) + " points at " + std::to_string(t) + ", outside the tables' area");
            continue;
        }
        // Counted before its read, so a table that cannot be read is still counted.
        ++r->l2_tables;
        tables.push_back({t, t + kL2Bytes});
        if (plat::file_pread(h, l2.data(), kL2Bytes, t) != static_cast<int>(kL2Bytes)) {
            damaged("cannot read the L2 table at " + std::to_string(t) + ": " + plat::last_error_text());
            continue;
        }
        for (uint64_t j = 0; j < 4096; ++j) {
            const uint64_t c = le64(l2.data() + 8 * j);
            if (c == 0) continue;
            // Sector number from the two indices: L1 entry 2, L2 entry 5 is sector 2*4096+5 =
            // 8197.
            const uint64_t sector = i * 4096 + j;
            // A cluster must be 512-aligned, start past the L1 table and end inside the file.
            if (c % 512 != 0 || c < o.l1_end || c + 512 > o.file_bytes) {
                damaged("sector " + std::to_string(sector) + " points at " + std::to_string(c) + ", outside the file's clusters");
                continue;
            }
            // The first sector to claim an offset stays counted; each later claim is damage.
            if (!seen.insert(c).second) {
                damaged("cluster at " + std::to_string(c) + " is used by more than one sector (again by sector " +
                        std::to_string(sector) + ")");
                continue;
            }
            ++r->sectors;
            clusters.push_back({c, sector});
        }
    }
    // Sorted by start, a table overlaps when it starts before the previous one ends.
    std::sort(tables.begin(), tables.end());
    for (size_t k = 1; k < tables.size(); ++k)
        if (tables[k].first < tables[k - 1].second) damaged("two L2 tables overlap at " + std::to_string(tables[k].first));
    for (const auto& [c, sector] : clusters) {
        // upper_bound with (c, UINT64_MAX) finds the first table starting after c; the one before
        // starts at or before c and holds c when its end is past c. Only the cluster's first byte
        // is tested.
        auto it = std::upper_bound(tables.begin(), tables.end(), std::make_pair(c, UINT64_MAX));
        if (it != tables.begin() && std::prev(it)->second > c)
            damaged("sector " + std::to_string(sector) + "'s cluster lies inside an L2 table");
    }
    // fn runs only on an undamaged file, so a callback never receives sectors from a damaged one.
    if (!r->damage.empty()) return -1;
    if (fn) {
        uint8_t buf[512];
        for (const auto& [c, sector] : clusters) {
            // A read failure or a non-zero return from fn stops at once; sectors already handed
            // over stay handed over.
            if (plat::file_pread(h, buf, 512, c) != 512) return -1;
            if ((*fn)(sector, buf) != 0) return -1;
        }
    }
    return 0;
}

// Everything the commands need from the configuration.
struct overlay_setup {
    std::string folder;               // overlay folder, ends with a separator
    std::vector<std::string> drives;  // drive text per LUN
};

// The results of ReadServiceStartConfig and service_use_drive_map are ignored; only whether the
// overlay folder exists decides. With no folder set, the folder text of the configuration is
// printed instead.
bool load_setup(overlay_setup* s, std::FILE* err) {
    const std::string dir = plat::program_dir();
    TServiceStartConfig cfg;
    (void)ReadServiceStartConfig(dir, &cfg);
    (void)service_use_drive_map(dir);
    if (cfg.temp_folder.empty() || !plat::dir_exists(cfg.temp_folder)) {
        std::fprintf(err, "sharetgt: the overlay folder %s cannot be reached\n",
                     (cfg.temp_folder.empty() ? cfg.temp_folder_text : cfg.temp_folder).c_str());
        return false;
    }
    s->folder = cfg.temp_folder;
    s->drives = cfg.drives;
    return true;
}

// What the running server of this program folder says of an address.
enum class presence { absent, connected, no_answer };

// Asks the server of this program folder whether the address is connected.
// No server there: absent (the overlays' file locks still guard every file
// a server elsewhere has open). A server that does not answer, or answers
// what cannot be read, may have it connected: no_answer.
presence address_connected(const std::string& address, std::string* why) {
    int number = 0;
    std::string reply;
    const int rc = plat::cmdchannel_send(plat::program_dir(), kCmdClients, "",
                                         g_overlay_tool_wait_ms, &number, &reply);
    // No server answering for this program folder: nothing there can have the address connected.
    if (rc == plat::kErrNotFound) return presence::absent;
    // 1 is an answer; 0 is taken as a server without the clients command, anything else as a
    // failure with its error text.
    if (rc != 1) {
        *why = rc == 0 ? "it does not know the clients command" : plat::last_error_text();
        return presence::no_answer;
    }
    // Parses without exceptions; bad JSON comes back discarded.
    const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.contains("clients")) {
        *why = "its answer cannot be read";
        return presence::no_answer;
    }
    // Exact text match; an entry without an address compares as the empty string.
    for (const auto& c : j["clients"])
        if (c.value("address", std::string()) == address) return presence::connected;
    return presence::absent;
}

// An overlay file held under its file lock for as long as this lives.
struct held_overlay {
    // The destructor unlocks, then closes.
    plat::file_handle h = plat::kNoFile;
    ~held_overlay() {
        plat::file_unlock(h);
        plat::file_close(&h);
    }
};

// Takes the file lock of the overlay at path. A running server holds it on
// every overlay it has open, whatever its command channel or state (a server
// paused, or reached through another runtime folder). True when held;
// otherwise says why and nothing is touched.
bool hold_overlay(const std::string& path, held_overlay* held, std::FILE* err) {
    // Open for reading, then lock; a failure at either step closes the handle below so nothing
    // stays open.
    int rc = plat::file_open_read(path, &held->h);
    if (rc == 0) rc = plat::file_lock(held->h, path);
    if (rc == 0) return true;
    if (rc == plat::kErrInUse)
        std::fprintf(
            err,
            "sharetgt: %s is in use: a running sharetgt has it open (its client is connected); "
            "nothing done\n",
            path.c_str());
    else if (rc == plat::kErrNotFound)
        std::fprintf(err, "sharetgt: %s was removed meanwhile; nothing done\n", path.c_str());
    else
        std::fprintf(err, "sharetgt: cannot open %s: %s; nothing done\n", path.c_str(),
                     plat::last_error_text().c_str());
    plat::file_close(&held->h);
    return false;
}

// Exactly one digit 0 to 7: "8", "07" and "" are all refused.
bool parse_lun(const std::string& text, int* lun, std::FILE* err) {
    if (text.size() != 1 || text[0] < '0' || text[0] > '7') {
        std::fprintf(err, "sharetgt: LUN must be 0 to 7, not '%s'\n", text.c_str());
        return false;
    }
    *lun = text[0] - '0';
    return true;
}

// The overlays "ADDR [LUN]" (w[1], w[2]) names: that LUN's, or those of
// every LUN that has a file, as (LUN, path). kExitOk with *files filled, or
// the exit code after saying why there is none.
int named_overlays(const overlay_setup& s, const std::vector<std::string>& w,
                   std::vector<std::pair<int, std::string>>* files, std::FILE* err) {
    // -1 selects every LUN 0 to 7. w[1] must exist; w[2] is optional.
    int lun = -1;
    if (w.size() > 2 && !parse_lun(w[2], &lun, err)) return kExitUsage;
    files->clear();
    for (int n = 0; n < 8; ++n) {
        if (lun >= 0 && n != lun) continue;
        const std::string p = overlay_name(s.folder, w[1], n);
        if (plat::file_exists(p)) files->push_back({n, p});
    }
    // A named LUN without a file also ends here, as a failure rather than a usage fault.
    if (files->empty()) {
        std::fprintf(err, "sharetgt: no overlay of %s in %s\n", w[1].c_str(), s.folder.c_str());
        return kExitFailure;
    }
    return kExitOk;
}

// Keeps the regular files whose names overlay_split_name accepts, optionally only those of address
// w[1]. An unreadable folder ends the loop at once through ec and reads as an empty one, still
// kExitOk.
int cmd_list(const overlay_setup& s, const std::vector<std::string>& w, std::FILE* out) {
    struct row {
        std::string address;
        int lun;
        uint64_t bytes;
        std::string when, path;
    };
    std::vector<row> rows;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(plat::fs_path(s.folder), ec)) {
        std::string address;
        int lun = 0;
        if (!e.is_regular_file(ec) || !overlay_split_name(plat::fs_text(e.path().filename()), &address, &lun)) continue;
        if (w.size() > 1 && address != w[1]) continue;
        rows.push_back({address, lun, static_cast<uint64_t>(e.file_size(ec)), time_text(e.last_write_time(ec)),
                        plat::fs_text(e.path())});
    }
    std::sort(rows.begin(), rows.end(),
              [](const row& a, const row& b) { return std::tie(a.address, a.lun) < std::tie(b.address, b.lun); });
    std::fprintf(out, "%-16s %-4s %-10s %-19s %s\n", "ADDRESS", "LUN", "SIZE", "LAST WRITE", "FILE");
    for (const row& r : rows)
        std::fprintf(out, "%-16s %-4d %-10s %-19s %s\n", r.address.c_str(), r.lun, human_bytes(r.bytes).c_str(),
                     r.when.c_str(), r.path.c_str());
    if (rows.empty()) std::fprintf(out, "(no overlay in %s)\n", s.folder.c_str());
    return kExitOk;
}

}  // namespace

// Returns -1 only when the file cannot be opened; otherwise 0 even when damaged, so callers test
// r->damage. The size fields are copied even when the layout fails, holding what was read so far.
int overlay_inspect(const std::string& path, overlay_report* r) {
    *r = overlay_report{};
    r->path = path;
    open_file f;
    if (plat::volume_open(path, &f.h) != 0) {
        r->damage.push_back("cannot open: " + plat::last_error_text());
        return -1;
    }
    std::error_code ec;
    r->last_write = time_text(fs::last_write_time(plat::fs_path(path), ec));
    overlay_layout o;
    const int rc = read_layout(f.h, &o, &r->damage);
    r->file_bytes = o.file_bytes;
    r->disk_bytes = o.disk_bytes;
    r->backing = o.backing;
    r->l1_entries = o.l1.size();
    // Layout damage skips the walk, leaving l2_tables and sectors at 0.
    if (rc != 0) return 0;
    (void)walk(f.h, o, r, nullptr);
    return 0;
}

// Opens the file itself and discards the damage text: -1 on an open, layout or walk failure, else
// fn has seen every held sector in rising sector order.
int overlay_for_each_sector(const std::string& path, const std::function<int(uint64_t, const uint8_t*)>& fn) {
    open_file f;
    if (plat::volume_open(path, &f.h) != 0) return -1;
    overlay_layout o;
    overlay_report r;
    if (read_layout(f.h, &o, &r.damage) != 0) return -1;
    return walk(f.h, o, &r, &fn);
}

bool overlay_split_name(const std::string& name, std::string* address, int* lun) {
    if (name.size() < 6 || name.compare(name.size() - 4, 4, ".dat") != 0) return false;
    const char d = name[name.size() - 5];
    if (d < '0' || d > '7') return false;
    std::string a = name.substr(0, name.size() - 5);
    std::replace(a.begin(), a.end(), '-', ':');  // as overlay_name wrote an IPv6 address
    // The address part: an IPv4 or IPv6 address (the LUN is the last digit).
    if (!plat::net_is_address(a, nullptr)) return false;
    *address = a;
    *lun = d - '0';
    return true;
}

namespace {

// Client data is the held sector count times 512.
void print_report(const overlay_report& r, int lun, std::FILE* out) {
    std::fprintf(out, "%s\n  LUN %d, %s, last write %s\n  base device %s, disk %s\n"
                      "  %llu L1 entries, %llu L2 tables, %llu sectors held (%s of client data)\n",
                 r.path.c_str(), lun, human_bytes(r.file_bytes).c_str(), r.last_write.c_str(),
                 r.backing.empty() ? "(none)" : r.backing.c_str(), human_bytes(r.disk_bytes).c_str(),
                 static_cast<unsigned long long>(r.l1_entries), static_cast<unsigned long long>(r.l2_tables),
                 static_cast<unsigned long long>(r.sectors), human_bytes(r.sectors * 512).c_str());
}

// check prints one "ok" line per sound file, info the full report; both print each damage line.
// Every file is processed, and any damaged one, including one that would not open, makes the exit
// kExitFailure.
int cmd_info_check(const overlay_setup& s, const std::vector<std::string>& w, bool check, std::FILE* out,
                   std::FILE* err) {
    std::vector<std::pair<int, std::string>> files;
    if (const int rc = named_overlays(s, w, &files, err); rc != kExitOk) return rc;
    bool bad = false;
    for (const auto& [n, path] : files) {
        overlay_report r;
        (void)overlay_inspect(path, &r);
        if (!check) print_report(r, n, out);
        if (r.damage.empty()) {
            if (check) std::fprintf(out, "%s: ok (%llu sectors held)\n", path.c_str(),
                                    static_cast<unsigned long long>(r.sectors));
            continue;
        }
        bad = true;
        for (const std::string& d : r.damage) std::fprintf(out, "%s: damaged: %s\n", path.c_str(), d.c_str());
    }
    return bad ? kExitFailure : kExitOk;
}

// A connected client opens its overlays at its next command on each LUN:
// they are refused while it is connected, and while the server cannot say.
bool refuse_if_connected(const std::string& address, std::FILE* err) {
    std::string why;
    switch (address_connected(address, &why)) {
        case presence::absent:
            return false;
        case presence::connected:
            std::fprintf(err,
                         "sharetgt: %s is connected, so its overlays are in use; nothing done "
                         "(cut it with 'sharetgt disconnect %s' once the PC is off)\n",
                         address.c_str(), address.c_str());
            return true;
        case presence::no_answer:
            std::fprintf(
                err,
                "sharetgt: the server did not answer (%s), so %s may be connected; nothing done "
                "(try again when 'sharetgt status' answers)\n",
                why.c_str(), address.c_str());
            return true;
    }
    // Reached only for a value outside the enum; refusing stays the default.
    return true;
}

// Order: lock every file, ask the server, then delete; the locks live in held until return, and an
// early return releases those taken.
int cmd_rm(const overlay_setup& s, const std::vector<std::string>& w, std::FILE* out, std::FILE* err) {
    std::vector<std::pair<int, std::string>> files;
    if (const int rc = named_overlays(s, w, &files, err); rc != kExitOk) return rc;
    // Every file locked first: none is removed unless all of them can be.
    std::vector<held_overlay> held(files.size());
    for (size_t i = 0; i < files.size(); ++i)
        if (!hold_overlay(files[i].second, &held[i], err)) return kExitFailure;
    if (refuse_if_connected(w[1], err)) return kExitFailure;
    int rc = kExitOk;
    for (const auto& [n, path] : files) {
        // Under the lock: the server cannot open it until the name is gone.
        if (plat::file_delete(path) == 0) {
            std::fprintf(out, "removed %s\n", path.c_str());
        } else {
            std::fprintf(err, "sharetgt: cannot remove %s: %s\n", path.c_str(), plat::last_error_text().c_str());
            rc = kExitFailure;
        }
    }
    return rc;
}

// w[1] address, w[2] LUN, w[3] new image path; all three must exist. The first character of the
// LUN's drive text is the drive letter.
int cmd_commit(const overlay_setup& s, const std::vector<std::string>& w, std::FILE* out, std::FILE* err) {
    const std::string& address = w[1];
    int lun = 0;
    if (!parse_lun(w[2], &lun, err)) return kExitUsage;
    const std::string image = w[3];
    if (static_cast<size_t>(lun) >= s.drives.size() || s.drives[lun].empty()) {
        std::fprintf(err, "sharetgt: LUN %d is not a shared disk of this configuration\n", lun);
        return kExitFailure;
    }
    const char letter = s.drives[lun][0];
    const std::string part = std::string("\\\\.\\") + letter + ":";
    // The resolved device path names the volume in messages and in the equivalence test below.
    const std::string device = plat::resolve_volume_path(part);
    const std::string path = overlay_name(s.folder, address, lun);
    if (!plat::file_exists(path)) {
        std::fprintf(err, "sharetgt: no overlay %s\n", path.c_str());
        return kExitFailure;
    }
    std::error_code ec;
    // Refuses an existing path and one that is the base device itself; an error inside
    // fs::equivalent reads as not equivalent.
    if (fs::exists(plat::fs_path(image), ec) ||
        (!device.empty() && fs::equivalent(plat::fs_path(image), plat::fs_path(device), ec))) {
        std::fprintf(err, "sharetgt: %s exists; commit writes a new image and never overwrites one\n", image.c_str());
        return kExitFailure;
    }
    // Held until the image is in place: no session can open the overlay
    // and change it while it is copied.
    held_overlay held;
    // Locked before the server is asked, as in cmd_rm.
    if (!hold_overlay(path, &held, err)) return kExitFailure;
    if (refuse_if_connected(address, err)) return kExitFailure;
    overlay_report r;
    (void)overlay_inspect(path, &r);
    if (!r.damage.empty()) {
        for (const std::string& d : r.damage) std::fprintf(err, "%s: damaged: %s\n", path.c_str(), d.c_str());
        std::fprintf(err, "sharetgt: nothing written\n");
        return kExitFailure;
    }
    // The backing name in the overlay must equal the volume text exactly, e.g. "\\.\D:".
    if (r.backing != part) {
        std::fprintf(err, "sharetgt: %s was made for %s, not for %s (LUN %d); nothing written\n", path.c_str(),
                     r.backing.c_str(), part.c_str(), lun);
        return kExitFailure;
    }
    open_file base;
    uint64_t base_bytes = 0;
    if (plat::volume_open(part, &base.h) != 0 || plat::volume_size(base.h, &base_bytes) != 0) {
        std::fprintf(err, "sharetgt: cannot open %s: %s\n", device.c_str(), plat::last_error_text().c_str());
        return kExitFailure;
    }
    // The base, cut to whole sectors, must match the overlay's disk: a 1000-byte base counts as
    // 512 bytes.
    if (base_bytes / 512 * 512 != r.disk_bytes) {
        std::fprintf(err, "sharetgt: %s holds %llu bytes but the overlay was made for %llu; nothing written\n",
                     device.c_str(), static_cast<unsigned long long>(base_bytes),
                     static_cast<unsigned long long>(r.disk_bytes));
        return kExitFailure;
    }
    // What the client saw at sector 0 of a disk served from a boot copy is the
    // server's patched copy of the base's own sector, which it also stores in
    // the overlay: the new base keeps its real sector 0 and is patched again
    // when served.
    block_device* probe = dev_attach_device(lun, s.drives[lun], base_bytes / 512);
    const bool keep_sector0 = probe && probe->fs_kind == kFsBootCopy;
    dev_close_device(probe, 0);

    // The image is built under "<image>.part" and gets its own name only at the end.
    const std::string tmp = image + ".part";
    open_file dst;
    if (plat::file_create(tmp, &dst.h) != 0) {
        std::fprintf(err, "sharetgt: cannot create %s: %s\n", tmp.c_str(), plat::last_error_text().c_str());
        return kExitFailure;
    }
    // Every failure after the temporary exists closes and deletes it.
    auto fail = [&](const std::string& why) {
        std::fprintf(err, "sharetgt: %s; nothing written\n", why.c_str());
        plat::file_close(&dst.h);
        (void)plat::file_delete(tmp);
        return kExitFailure;
    };
    // Copy the base, leaving runs of zeros as holes.
    std::vector<uint8_t> buf(1 << 20);
    const uint64_t disk = r.disk_bytes;
    for (uint64_t off = 0; off < disk; off += buf.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), disk - off));
        if (plat::file_pread(base.h, buf.data(), n, off) != static_cast<int>(n))
            return fail("cannot read " + device + ": " + plat::last_error_text());
        const bool zero = std::all_of(buf.begin(), buf.begin() + n, [](uint8_t b) { return b == 0; });
        if ((!zero || off + n == disk) && plat::file_pwrite(dst.h, buf.data(), n, off) != static_cast<int>(n))
            return fail("cannot write " + tmp + ": " + plat::last_error_text());
    }
    uint64_t applied = 0;
    // Reopens the overlay by path while this process holds its lock; sectors past the disk end,
    // and sector 0 when kept, are skipped and not counted in applied.
    const int rc = overlay_for_each_sector(path, [&](uint64_t sector, const uint8_t* data) {
        if (sector == 0 && keep_sector0) return 0;
        if (sector * 512 >= disk) return 0;
        ++applied;
        return plat::file_pwrite(dst.h, data, 512, sector * 512) == 512 ? 0 : -1;
    });
    if (rc != 0) return fail("cannot apply the overlay: " + plat::last_error_text());
    // A power cut leaves either no image under its name or a whole one: the
    // data reaches the disk before the name does, and the name before this
    // says it is done.
    if (g_commit_io.sync(dst.h) != 0)
        return fail("cannot flush " + tmp + ": " + plat::last_error_text());
    // Closed before the rename, whose failure still deletes the temporary.
    plat::file_close(&dst.h);
    if (const int rrc = g_commit_io.rename(tmp, image); rrc != 0) {
        // kErrInUse from the no-replace rename means a file took the image name after the check
        // above.
        const std::string why = rrc == plat::kErrInUse ? "it exists now" : plat::last_error_text();
        (void)plat::file_delete(tmp);
        std::fprintf(err, "sharetgt: cannot rename %s to %s: %s; nothing written\n", tmp.c_str(),
                     image.c_str(), why.c_str());
        return kExitFailure;
    }
    // The folder is flushed so the new name reaches the disk; a failure here leaves the image in
    // place but reports kExitFailure.
    const std::string folder = plat::fs_text(plat::fs_path(image).parent_path());
    if (g_commit_io.sync_dir(folder) != 0) {
        std::fprintf(err, "sharetgt: %s is written, but its folder %s could not be flushed: %s\n",
                     image.c_str(), folder.c_str(), plat::last_error_text().c_str());
        return kExitFailure;
    }
    std::fprintf(out, "%s: %s (%s) with %llu sectors of %s's overlay of LUN %d\n", image.c_str(), device.c_str(),
                 human_bytes(disk).c_str(), static_cast<unsigned long long>(applied), address.c_str(), lun);
    return kExitOk;
}

}  // namespace

// The configuration is loaded before any subcommand, so even list fails when the overlay folder
// cannot be reached; w.at(0) throws on an empty list.
int overlay_command(const std::vector<std::string>& w, std::FILE* out, std::FILE* err) {
    overlay_setup s;
    if (!load_setup(&s, err)) return kExitFailure;
    const std::string& sub = w.at(0);
    if (sub == "list") return cmd_list(s, w, out);
    if (sub == "info") return cmd_info_check(s, w, false, out, err);
    if (sub == "check") return cmd_info_check(s, w, true, out, err);
    if (sub == "rm") return cmd_rm(s, w, out, err);
    if (sub == "commit") return cmd_commit(s, w, out, err);
    std::fprintf(err, "sharetgt: unknown overlay command '%s'\n", sub.c_str());
    return kExitUsage;
}
