#include "server/storage/Block.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <set>

#include "platform/error.h"
#include "platform/system.h"
#include "server/storage/Block_qcow.h"
#include "server/storage/Myrbtree.h"
#include "server/target/Clienthread.h"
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

int update_dev_size(const std::vector<std::string>& disk_list, uint64_t sizes[8]) {
    for (int i = 0; i < 8; ++i) sizes[i] = 0;
    int sized = 0;
    for (size_t i = 0; i < disk_list.size() && i < 8; ++i) {
        const std::string path = partition_path_of(disk_list[i].empty() ? '?' : disk_list[i][0]);
        plat::file_handle h;
        if (plat::volume_open(path, &h) != 0) {
            mylog("update_dev_size:Open %s failed, %s\n", path.c_str(),
                  plat::last_error_text().c_str());
            break;
        }
        uint64_t bytes = 0;
        if (plat::volume_size(h, &bytes) != 0) bytes = 0;
        plat::file_close(&h);
        sizes[i] = bytes / 512;
        ++sized;
    }
    return sized;
}

int detect_fs(block_device* dev) {
    dev->fs_kind = kFsBootCopy;
    std::memset(dev->boot_copy, 0, sizeof dev->boot_copy);
    uint8_t s[512];
    if (dev->part == plat::kNoFile || plat::file_pread(dev->part, s, 512, 0) != 512) return -1;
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

block_device* dev_attach_device(int n, const std::string& disk_text, uint64_t size, bool lazy) {
    auto* dev = new (std::nothrow) block_device;
    if (!dev) return nullptr;
    dev->drive_letter = disk_text.empty() ? '?' : disk_text[0];
    dev->partition_path = partition_path_of(dev->drive_letter);
    dev->lun = n;
    dev->size = size;
    if (!lazy) (void)prepare_disk(dev, "");
    return dev;
}

int dev_attach(Tclient_head* conn, int n, const std::string& disk_text, uint64_t size) {
    if (!conn || n < 0 || n >= 8) return -1;
    block_device* dev = dev_attach_device(n, disk_text, size, true);
    if (!dev) return -1;
    conn->lun_size_table[n] = size;
    if (conn->devices.size() <= static_cast<size_t>(n)) conn->devices.resize(n + 1, nullptr);
    if (conn->devices[n]) dev_close_device(conn->devices[n], 0);
    conn->devices[n] = dev;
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
        return -1;
    }
}

namespace {

// Opens the overlay file as it is and checks its size against the disk.
// 0, a kStore code (the file is left alone) or the code of what does not
// check out.
int open_as_is(block_device* dev) {
    uint64_t hs = 0;
    int rc = bdrv_openStart(dev, &hs);
    if (rc == 0 && hs != dev->size) {
        mylog("dev_open %s overlay size %llu differs from disk size %llu", dev->overlay_path.c_str(),
              static_cast<unsigned long long>(hs), static_cast<unsigned long long>(dev->size));
        qcow_close(dev);
        rc = -4;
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
            return -1;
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
    // The start-afresh rules decide whether an existing file is kept.
    int mode = rules.renew ? 1 : 0;
    uint64_t bytes = 0;
    const int src = plat::path_file_size(path, &bytes);
    if (src == plat::kErrNotFound) {
        mode = 1;
    } else if (src != 0) {
        mylog("dev_open %s: %s", path.c_str(), plat::last_error_text().c_str());
        return src == plat::kErrNoResources ? kStoreNoResources : kStoreUnavailable;
    } else if (rules.size_limit && bytes > g_overlay_max_bytes.load() && mode == 0) {
        mylog("dev_open %s has %llu bytes, more than %llu: started afresh", path.c_str(),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(g_overlay_max_bytes.load()));
        mode = 1;
    }
    int rc = bdrv_create(dev, dev->size, dev->partition_path, mode);
    if (rc != 0) return rc == -4 ? kStoreUnavailable : rc;  // qcow_create logged why
    rc = open_as_is(dev);
    if (rc == 0) return 1;
    if (store_failure_is_transient(rc)) return rc;  // the file is not at fault: left alone
    // The overlay itself does not check out: it is started afresh, once.
    mylog("bdrv_openStart1 %s %llu,ret=%d", path.c_str(), static_cast<unsigned long long>(dev->size), rc);
    rc = bdrv_create(dev, dev->size, dev->partition_path, 1);
    if (rc != 0) {
        mylog("bdrv_create %s failed  %llu", path.c_str(), static_cast<unsigned long long>(dev->size));
        return rc == -4 ? kStoreUnavailable : rc;
    }
    rc = open_as_is(dev);
    if (rc == 0) return 1;
    mylog("bdrv_openStart2 %s %llu,ret=%d", path.c_str(), static_cast<unsigned long long>(dev->size), rc);
    if (!store_failure_is_transient(rc)) dev->overlay_failed = 1;
    return rc;
}

int dev_open_overlay(block_device* dev, const std::string& temp_folder, const std::string& client_ip,
                     uint32_t newfile) {
    overlay_rules rules;
    rules.renew = newfile != 0;
    return dev_open_overlay(dev, temp_folder, client_ip, rules);
}

int dev_open(Tclient_head* conn, block_device* dev, int n) {
    (void)n;
    if (!conn || !dev) {
        mylog("dev is failed");
        return 0;
    }
    overlay_rules rules;
    const std::string path = overlay_name(conn->temp_folder, conn->client_ip, dev->lun);
    rules.renew = conn->renewal_due ? conn->renewal_due(path) : conn->newfile != 0;
    rules.size_limit = conn->fresh_start != 0;
    rules.cancel = conn->cancel;
    const int rc = dev_open_overlay(dev, conn->temp_folder, conn->client_ip, rules);
    if (rc == 1 && rules.renew && conn->renewed) conn->renewed(path);
    return rc;
}

void dev_close_device(block_device* dev, int32_t result) {
    if (!dev) return;
    if (dev->drv) {
        qcow_close(dev);
        delete dev->drv;
        dev->drv = nullptr;
    }
    plat::file_close(&dev->part);
    // Only an overlay that is itself at fault goes; one the session merely
    // failed around is kept for the client's next connection.
    if (dev->overlay_failed && !dev->overlay_path.empty() && plat::file_delete(dev->overlay_path) == 0)
        mylog("delete %s OK ret=%d", dev->overlay_path.c_str(), result);
    // Released after the delete, so a waiting reconnect starts from a fresh file.
    if (dev->overlay_claimed) release_overlay(dev->overlay_path);
    delete dev;
}

int dev_close(Tclient_head* conn, block_device* dev) {
    dev_close_device(dev, conn ? conn->result : 0);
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
        return -9;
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
                    if (rc == -4) return -4;
                    if (rc == 0) dev->boot_pending = 0;
                }
                n = 1;
            } else {
                uint64_t off = 0;
                int r = overlay_is_open(dev) ? qcow_extent(dev, lba, count, &off) : static_cast<int>(count);
                if (r <= 0) return overlay_code(dev, r < 0 ? r : -4);
                n = static_cast<uint32_t>(r);
                if (off != 0) {
                    const int rc = qcow_read(dev, lba, n, out);
                    if (rc != 0) return overlay_code(dev, rc);
                } else if (cache_read(dev, lba, n, out) != 0) {
                    return -3;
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
    if (!overlay_is_open(dev)) return -4;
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
                if (r <= 0) return overlay_code(dev, r < 0 ? r : -4);
                n = static_cast<uint32_t>(r);
                from_cache = off == 0;
            }
            if (from_cache) {
                if (cache_read_sg(dev, at, n, place, hold, out) != 0) return -3;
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
