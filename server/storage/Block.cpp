#include "server/storage/Block.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "platform/error.h"
#include "platform/system.h"
#include "server/storage/Block_qcow.h"
#include "server/storage/Myrbtree.h"
#include "server/target/Mylog.h"

// How long dev_open waits for an ending connection of the same client to
// let go of the overlay. Tests shorten it.
int g_overlay_wait_ms = 30000;
std::atomic<uint64_t> g_overlay_max_bytes{kOverlayMaxBytes};

namespace {

// Overlay paths held open by a device. A client that reconnects while its
// previous connection is still tearing down must not open the same file
// before that connection closed (and perhaps deleted) it.
std::mutex g_claim_mu;
std::condition_variable g_claim_cv;
std::set<std::string> g_claimed;  // guarded by g_claim_mu
size_t g_claim_waiting = 0;  // dev_open calls in the wait below; guarded by g_claim_mu

// Waits (bounded) until no other device holds path, then holds it. False
// when the wait ran out or *cancel was set meanwhile (the stop).
bool claim_overlay(const std::string& path, const std::atomic<int32_t>* cancel) {
    std::unique_lock<std::mutex> lk(g_claim_mu);
    const auto stopped = [&] { return cancel != nullptr && cancel->load() != 0; };
    ++g_claim_waiting;
    g_claim_cv.wait_for(lk, std::chrono::milliseconds(g_overlay_wait_ms),
                        [&] { return g_claimed.count(path) == 0 || stopped(); });
    --g_claim_waiting;
    const bool ok = g_claimed.count(path) == 0 && !stopped();
    if (ok) g_claimed.insert(path);
    return ok;
}

}  // namespace

void overlay_claims_interrupt() {
    // Taking the lock orders the caller's cancel flag before the waiters' check.
    { std::lock_guard<std::mutex> lk(g_claim_mu); }
    g_claim_cv.notify_all();
}

size_t overlay_claims_waiting() {
    std::lock_guard<std::mutex> lk(g_claim_mu);
    return g_claim_waiting;
}

namespace {

void release_overlay(const std::string& path) {
    {
        std::lock_guard<std::mutex> lk(g_claim_mu);
        g_claimed.erase(path);
    }
    g_claim_cv.notify_all();
}

std::string partition_path_of(char letter) { return std::string("\\\\.\\") + letter + ":"; }

// Boot code of a non-bootable FAT32 sector: prints the text below and waits
// for a key, so a client never boots from a shared disk.
const uint8_t kStubCode[29] = {0x0E, 0x1F, 0xBE, 0x5B, 0x7C, 0xAC, 0x22, 0xC0, 0x74, 0x0B,
                               0x56, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0x5E, 0xEB,
                               0xF0, 0x32, 0xE4, 0xCD, 0x16, 0xCD, 0x19, 0xEB, 0xFE};
const char kStubText[] =
    "This is not a bootable disk.  Please insert a bootable floppy and\r\n"
    "press any key to try again ... \r\n";
const char kLoaderText[] =
    "\r\nNTLDR is compressed\0\r\nPress Ctrl+Alt+Del to restart\r\n";  // + final NUL

}  // namespace

// The code of an overlay operation, with the overlay marked at fault unless
// the failure was not its own.
static int overlay_code(block_device* dev, int rc) {
    if (rc != 0 && !store_failure_is_transient(rc)) dev->overlay_failed = 1;
    return rc;
}

std::string overlay_name(const std::string& temp_folder, const std::string& client_ip, int lun) {
    // An IPv6 address's ':' cannot stand in a Windows file name; '-' is in
    // no address, so the name still reads back (overlay_split_name).
    std::string name = client_ip;
    std::replace(name.begin(), name.end(), ':', '-');
    return temp_folder + name + std::to_string(lun) + ".dat";
}

namespace {

// One probe of one device, shared by the waiting caller and the thread that
// opens the device: whichever lets go last frees it.
struct probe_state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;     // guarded by mu
    bool gave_up = false;  // a caller's bound passed before done: the device hangs; mu
    disk_probe result;     // written by the probing thread before done
};

// Probes still waiting on the system, by device: a hung device gets one
// thread, however often it is asked for.
std::mutex g_probe_mu;
std::map<std::string, std::shared_ptr<probe_state>> g_pending_probes;  // guarded by g_probe_mu

disk_probe open_and_size(const std::string& device) {
    disk_probe p;
    p.device = device;
    if (device.empty()) {
        p.code = plat::kErrNotFound;
        p.why = "the drive letter stands for no device or image";
        return p;
    }
    plat::file_handle h;
    p.code = plat::volume_open(device, &h);
    if (p.code != 0) {
        p.why = "cannot open " + device + ": " + plat::last_error_text();
        return p;
    }
    uint64_t bytes = 0;
    p.code = plat::volume_size(h, &bytes);
    if (p.code != 0) p.why = "cannot size " + device + ": " + plat::last_error_text();
    plat::file_close(&h);
    if (p.code == 0 && bytes < 512) {
        p.code = plat::kErrInvalid;
        p.empty = true;
        p.why = device + " is empty (" + std::to_string(bytes) + " bytes)";
    }
    if (p.code == 0) p.sectors = bytes / 512;
    return p;
}

std::string seconds_text(int ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", ms / 1000.0);
    return buf;
}

}  // namespace

std::atomic<int> g_disk_probe_ms{3000};

std::vector<disk_probe> probe_disks(const std::vector<std::string>& devices) {
    const int bound = g_disk_probe_ms.load();
    std::vector<std::shared_ptr<probe_state>> states(devices.size());
    std::vector<disk_probe> out(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::string& device = devices[i];
        if (device.empty()) {
            out[i] = open_and_size(device);
            continue;
        }
        std::lock_guard<std::mutex> lk(g_probe_mu);
        auto pending = g_pending_probes.find(device);
        if (pending != g_pending_probes.end()) {
            std::lock_guard<std::mutex> g(pending->second->mu);
            if (pending->second->gave_up) {
                // An earlier probe's thread still waits on the system for it.
                out[i].device = device;
                out[i].code = plat::kErrTimedOut;
                out[i].why = device + " has not answered since an earlier try (it hangs)";
            } else {
                states[i] = pending->second;  // being probed right now: its answer is ours too
            }
            continue;
        }
        auto st = std::make_shared<probe_state>();
        try {
            std::thread([st, device] {
                disk_probe r = open_and_size(device);
                {
                    std::lock_guard<std::mutex> g(g_probe_mu);
                    auto it = g_pending_probes.find(device);
                    if (it != g_pending_probes.end() && it->second == st)
                        g_pending_probes.erase(it);
                }
                std::lock_guard<std::mutex> g(st->mu);
                st->result = std::move(r);
                st->done = true;
                st->cv.notify_all();
            }).detach();
            g_pending_probes[device] = st;
            states[i] = st;
        } catch (const std::exception&) {
            out[i] = open_and_size(device);  // no thread to spare: probe here, unbounded
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!states[i]) continue;
        std::unique_lock<std::mutex> lk(states[i]->mu);
        if (states[i]->cv.wait_until(lk, deadline, [&] { return states[i]->done; })) {
            out[i] = states[i]->result;
        } else {
            states[i]->gave_up = true;
            out[i].device = devices[i];
            out[i].code = plat::kErrTimedOut;
            out[i].why =
                devices[i] + " did not answer within " + seconds_text(bound) + " s (it hangs)";
        }
    }
    return out;
}

int update_dev_size(const std::vector<std::string>& devices, uint64_t sizes[8],
                    std::vector<disk_probe>* probes) {
    for (int i = 0; i < 8; ++i) sizes[i] = 0;
    const size_t n = devices.size() < 8 ? devices.size() : 8;
    std::vector<disk_probe> found =
        probe_disks(std::vector<std::string>(devices.begin(), devices.begin() + n));
    int sized = 0;
    for (size_t i = 0; i < n; ++i) {
        const disk_probe& p = found[i];
        if (p.code != 0) {
            // Served as absent; every other disk is served all the same.
            mylog("update_dev_size:Open %s failed, %s\n",
                  p.device.empty() ? "(no device)" : p.device.c_str(), p.why.c_str());
            mylog("LUN %d is not served; its overlays stay as they are", static_cast<int>(i));
            continue;
        }
        sizes[i] = p.sectors;
        ++sized;
    }
    if (probes) *probes = std::move(found);
    return sized;
}

int detect_fs(block_device* dev) {
    dev->fs_kind = kFsBootCopy;
    std::memset(dev->boot_copy, 0, sizeof dev->boot_copy);
    uint8_t s[512];
    if (dev->part == plat::kNoFile || plat::file_pread(dev->part, s, 512, 0) != 512)
        return kStoreFailed;
    if (std::memcmp(s + 3, "NTFS    ", 8) == 0) {
        dev->fs_kind = kFsNtfs;
    } else if ((s[14] | (s[15] << 8)) == 0) {
        // no reserved sectors: not a FAT volume; zeros
    } else if (s[16] == 0) {
        dev->fs_kind = kFsOther;
    } else if (std::memcmp(s + 82, "FAT32   ", 8) == 0) {
        std::memcpy(dev->boot_copy, s, 512);
        uint8_t* stub = dev->boot_copy + 90;
        std::memset(stub, 0, 420);
        std::memcpy(stub, kStubCode, sizeof kStubCode);
        std::memcpy(stub + sizeof kStubCode, kStubText, sizeof kStubText - 1);
        std::memcpy(dev->boot_copy + 435, kLoaderText, 56);
    }
    // else FAT12/FAT16: zeros
    return 0;
}

namespace {

// Opens the partition (a handle of this device's own) and inspects sector 0,
// once per device. 1 ready; kStoreNoResources when no descriptor is left (a
// later command tries again). A partition that cannot be opened otherwise is
// logged; its reads then fail (MEDIUM ERROR), its sector 0 reads as zeros.
int prepare_disk(block_device* dev, const std::string& client_ip) {
    if (dev->disk_ready) return 1;
    if (dev->part == plat::kNoFile) {
        const int rc = plat::volume_open(dev->partition_path, &dev->part);
        if (rc == plat::kErrNoResources) {
            mylog("%s LUN %d: command refused, cannot open the partition %s: %s", client_ip.c_str(), dev->lun,
                  dev->partition_path.c_str(), plat::last_error_text().c_str());
            return kStoreNoResources;
        }
        if (rc != 0)
            mylog("update_dev_size:Open %s failed, %s\n", dev->partition_path.c_str(),
                  plat::last_error_text().c_str());
    }
    detect_fs(dev);
    dev->boot_pending = dev->fs_kind == kFsBootCopy ? 1 : 0;
    dev->disk_ready = 1;
    return 1;
}

}  // namespace

const std::string& overlay_backing_name(const block_device* dev) {
    return dev->backing_name.empty() ? dev->partition_path : dev->backing_name;
}

block_device* dev_attach_device(int n, const std::string& disk_text, uint64_t size, bool lazy,
                                const std::string& device) {
    auto* dev = new (std::nothrow) block_device;
    if (!dev) return nullptr;
    dev->drive_letter = disk_text.empty() ? '?' : disk_text[0];
    dev->backing_name = partition_path_of(dev->drive_letter);
    const std::string resolved =
        device.empty() ? plat::resolve_volume_path(dev->backing_name) : device;
    dev->partition_path = resolved.empty() ? dev->backing_name : resolved;
    dev->lun = n;
    dev->size = size;
    if (!lazy) (void)prepare_disk(dev, "");
    return dev;
}

int dev_attach(const storage_conn& c, int n, const std::string& disk_text, uint64_t size,
               const std::string& device) {
    if (n < 0 || n >= 8) return kStoreFailed;
    block_device* dev = dev_attach_device(n, disk_text, size, true, device);
    if (!dev) return kStoreFailed;
    c.lun_size_table[n] = size;
    if (c.devices.size() <= static_cast<size_t>(n)) c.devices.resize(n + 1, nullptr);
    if (c.devices[n]) dev_close_device(c.devices[n], 0);
    c.devices[n] = dev;
    return 0;
}

int bdrv_create(block_device* dev, uint64_t size, const std::string& backing, int mode) {
    return qcow_create(dev->overlay_path, size, backing, mode);
}

int bdrv_openStart(block_device* dev, uint64_t* size) {
    try {
        return qcow_openStart(dev, size);
    } catch (const std::exception&) {
        mylog("bdrv_openStart error");
        return kStoreFailed;
    }
}

namespace {

// Reads the tables of the locked overlay file and checks its size against
// the disk. 0, a kStore code (the file is left alone) or the code of what
// does not check out; on failure the file is closed (and its lock gone).
int open_as_is(block_device* dev) {
    uint64_t hs = 0;
    int rc = bdrv_openStart(dev, &hs);
    if (rc == 0 && hs != dev->size) {
        mylog("dev_open %s overlay size %llu differs from disk size %llu", dev->overlay_path.c_str(),
              static_cast<unsigned long long>(hs), static_cast<unsigned long long>(dev->size));
        qcow_close(dev);
        rc = kStoreOverlayFault;
    }
    return rc;
}

}  // namespace

bool overlay_is_open(const block_device* dev) { return dev->drv && dev->drv->fd != plat::kNoFile; }

int dev_open_overlay(block_device* dev, const std::string& temp_folder, const std::string& client_ip,
                     const overlay_rules& rules) {
    if (!dev) {
        mylog("dev is failed");
        return 0;
    }
    const std::string path = overlay_name(temp_folder, client_ip, dev->lun);
    if (!dev->overlay_claimed) {
        if (!claim_overlay(path, rules.cancel)) {
            mylog("dev_open %s still in use by an ending connection", path.c_str());
            return kStoreFailed;
        }
        dev->overlay_claimed = 1;
        dev->overlay_path = path;
    }
    const int ready = prepare_disk(dev, client_ip);
    if (ready != 1) return ready;
    if (!dev->drv) {
        dev->drv = new (std::nothrow) qcow_state;
        if (!dev->drv) {
            mylog("dev->drv malloc is failed");
            return kStoreNoResources;
        }
    }
    // The second round starts afresh an overlay that did not check out.
    for (int round = 0; round < 2; ++round) {
        // Locked before anything is decided from the file: no overlay tool
        // reads, removes or replaces it from here on.
        int rc = qcow_open_locked(dev);
        if (rc != 0) return rc;
        uint64_t bytes = 0;
        rc = plat::file_size(dev->drv->fd, &bytes);
        if (rc != 0) {
            mylog("dev_open %s: %s", path.c_str(), plat::last_error_text().c_str());
            qcow_close(dev);
            return rc == plat::kErrNoResources ? kStoreNoResources : kStoreUnavailable;
        }
        // The start-afresh rules decide whether an existing file is kept.
        bool fresh = round > 0 || rules.renew || bytes == 0;  // empty: made just now
        if (!fresh && rules.size_limit && bytes > g_overlay_max_bytes.load()) {
            mylog("dev_open %s has %llu bytes, more than %llu: started afresh", path.c_str(),
                  static_cast<unsigned long long>(bytes),
                  static_cast<unsigned long long>(g_overlay_max_bytes.load()));
            fresh = true;
        }
        if (fresh) {
            rc = qcow_format(dev);
            if (rc != 0) {
                if (round > 0)
                    mylog("bdrv_create %s failed  %llu", path.c_str(),
                          static_cast<unsigned long long>(dev->size));
                qcow_close(dev);
                return rc;
            }
        }
        rc = open_as_is(dev);
        if (rc == 0) return 1;
        if (store_failure_is_transient(rc)) return rc;  // the file is not at fault: left alone
        if (round > 0) {
            mylog("bdrv_openStart2 %s %llu,ret=%d (%s)", path.c_str(),
                  static_cast<unsigned long long>(dev->size), rc, store_error_text(rc));
            dev->overlay_failed = 1;
            return rc;
        }
        // The overlay itself does not check out: it is started afresh, once.
        mylog("bdrv_openStart1 %s %llu,ret=%d (%s)", path.c_str(),
              static_cast<unsigned long long>(dev->size), rc, store_error_text(rc));
    }
    return kStoreOverlayFault;
}

int dev_open_overlay(block_device* dev, const std::string& temp_folder, const std::string& client_ip,
                     uint32_t newfile) {
    overlay_rules rules;
    rules.renew = newfile != 0;
    return dev_open_overlay(dev, temp_folder, client_ip, rules);
}

int dev_open(const storage_conn& c, block_device* dev, int n) {
    (void)n;
    if (!dev) {
        mylog("dev is failed");
        return 0;
    }
    overlay_rules rules;
    const std::string path = overlay_name(c.temp_folder, c.client_ip, dev->lun);
    rules.renew = c.renewal_due ? c.renewal_due(path) : c.newfile != 0;
    rules.size_limit = c.fresh_start != 0;
    rules.cancel = c.cancel;
    const int rc = dev_open_overlay(dev, c.temp_folder, c.client_ip, rules);
    if (rc == 1 && rules.renew && c.renewed) c.renewed(path);
    return rc;
}

namespace {

// Deletes the overlay at path under its file lock (taken here unless the
// device holds it): a file an overlay tool holds is left to it.
void delete_overlay(block_device* dev, int32_t result) {
    const std::string& path = dev->overlay_path;
    plat::file_handle own = plat::kNoFile;
    if (!overlay_is_open(dev)) {
        if (plat::file_open_read(path, &own) != 0) return;  // gone already
        if (plat::file_lock(own, path) != 0) {
            mylog("%s is at fault but locked by another program: kept", path.c_str());
            plat::file_close(&own);
            return;
        }
    }
    if (plat::file_delete(path) == 0) mylog("delete %s OK ret=%d", path.c_str(), result);
    plat::file_close(&own);
}

}  // namespace

void dev_close_device(block_device* dev, int32_t result) {
    if (!dev) return;
    // Only an overlay that is itself at fault goes; one the session merely
    // failed around is kept for the client's next connection.
    if (dev->overlay_failed && !dev->overlay_path.empty()) delete_overlay(dev, result);
    if (dev->drv) {
        qcow_close(dev);
        delete dev->drv;
        dev->drv = nullptr;
    }
    plat::file_close(&dev->part);
    // Released after the delete, so a waiting reconnect starts from a fresh file.
    if (dev->overlay_claimed) release_overlay(dev->overlay_path);
    delete dev;
}

int dev_close(const storage_conn& c, block_device* dev) {
    dev_close_device(dev, c.result);
    return 0;
}

namespace {

// What a read answers for the exception it is handling (call it only from a
// catch block): no memory is a resource shortage the initiator may retry,
// anything else a failed read.
int read_exception_code() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        mylog("bdrv_read: out of memory");
        return kStoreNoResources;
    } catch (const std::exception&) {
        mylog("bdrv_read2 err ");
        return kStoreFault;
    }
}

}  // namespace

int bdrv_read(block_device* dev, uint64_t lba, uint32_t count, void* buf) {
    try {
        auto* out = static_cast<uint8_t*>(buf);
        while (count > 0) {
            uint32_t n;
            if (lba == 0 && dev->fs_kind == kFsBootCopy) {
                std::memcpy(out, dev->boot_copy, 512);
                if (dev->boot_pending && dev->drv) {
                    // A store that cannot be made now (full folder) is tried
                    // again at the next read; the copy is served regardless.
                    const int rc = bdrv_write(dev, 0, 1, dev->boot_copy);
                    if (rc == kStoreOverlayFault) return kStoreOverlayFault;
                    if (rc == 0) dev->boot_pending = 0;
                }
                n = 1;
            } else {
                uint64_t off = 0;
                int r = overlay_is_open(dev) ? qcow_extent(dev, lba, count, &off) : static_cast<int>(count);
                if (r <= 0) return overlay_code(dev, r < 0 ? r : kStoreOverlayFault);
                n = static_cast<uint32_t>(r);
                if (off != 0) {
                    const int rc = qcow_read(dev, lba, n, out);
                    if (rc != 0) return overlay_code(dev, rc);
                } else if (cache_read(dev, lba, n, out) != 0) {
                    return kStorePartitionRead;
                }
            }
            lba += n;
            count -= n;
            out += size_t(n) * 512;
        }
        return 0;
    } catch (const std::exception&) {
        return read_exception_code();
    }
}

int bdrv_write(block_device* dev, uint64_t lba, uint32_t count, const void* buf) {
    if (!overlay_is_open(dev)) return kStoreOverlayFault;
    return overlay_code(dev, qcow_write(dev, lba, count, buf));
}

namespace {

// Appends {len, p} to the list, merged into the last entry when it ends at p.
void add_entry(std::vector<sg_entry>* out, size_t first, uint8_t* p, uint32_t len) {
    if (out->size() > first) {
        sg_entry& last = out->back();
        if (static_cast<uint8_t*>(last.addr) + last.len == p) {
            last.len += len;
            return;
        }
    }
    out->push_back({len, p});
}

// Copies what entries [first, end) describe into buf, in order, and leaves
// one entry for it. Entries already in place are not copied.
void gather_into(std::vector<sg_entry>* out, size_t first, uint8_t* buf) {
    uint8_t* at = buf;
    for (size_t i = first; i < out->size(); ++i) {
        const sg_entry& e = (*out)[i];
        if (e.addr != at) std::memcpy(at, e.addr, e.len);
        at += e.len;
    }
    out->resize(first);
    out->push_back({static_cast<uint32_t>(at - buf), buf});
}

}  // namespace

int bdrv_read_sg(block_device* dev, uint64_t lba, uint32_t count, void* buf, cache_hold* hold,
                 std::vector<sg_entry>* out, size_t max_entries) {
    auto* base = static_cast<uint8_t*>(buf);
    const size_t first = out->size();
    if (max_entries < 1) max_entries = 1;
    try {
        uint32_t done = 0;
        while (done < count) {
            const uint64_t at = lba + done;
            const uint32_t left = count - done;
            uint8_t* place = base + size_t(done) * 512;
            // Where the next run comes from, as bdrv_read splits it: sector 0
            // of a boot-copy disk and overlay runs are read into buf by
            // bdrv_read itself; partition runs are described in the cache.
            uint32_t n;
            bool from_cache = false;
            if (at == 0 && dev->fs_kind == kFsBootCopy) {
                n = 1;
            } else {
                uint64_t off = 0;
                const int r = overlay_is_open(dev) ? qcow_extent(dev, at, left, &off) : static_cast<int>(left);
                if (r <= 0) return overlay_code(dev, r < 0 ? r : kStoreOverlayFault);
                n = static_cast<uint32_t>(r);
                from_cache = off == 0;
            }
            if (from_cache) {
                if (cache_read_sg(dev, at, n, place, hold, out) != 0) return kStorePartitionRead;
                // Merge what landed in buf (cache off) with its neighbour.
                if (out->size() >= first + 2 && out->back().addr == place) {
                    const sg_entry e = out->back();
                    out->pop_back();
                    add_entry(out, first, place, e.len);
                }
            } else {
                const int rc = bdrv_read(dev, at, n, place);
                if (rc != 0) return rc;
                add_entry(out, first, place, n * 512);
            }
            done += n;
            if (out->size() - first > max_entries) {
                // Too many pieces for one send: copy them, and the rest, into buf.
                gather_into(out, first, base);
                if (done < count) {
                    const int rc =
                        bdrv_read(dev, lba + done, count - done, base + size_t(done) * 512);
                    if (rc != 0) return rc;
                    out->back().len = count * 512;
                }
                return 0;
            }
        }
        return 0;
    } catch (const std::exception&) {
        return read_exception_code();
    }
}
