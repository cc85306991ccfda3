#include "server/storage/Block_qcow.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <new>

#include "platform/error.h"
#include "server/storage/Block.h"
#include "server/target/Mylog.h"

namespace {
int open_overlay(const std::string& path, plat::file_handle* out) { return plat::file_open_rw(path, true, out); }
bool allow_allocation(size_t) { return true; }
}  // namespace

const qcow_io_table qcow_io_default = {plat::file_pread, plat::file_pwrite, open_overlay, plat::file_create,
                                       allow_allocation};
qcow_io_table qcow_io = qcow_io_default;

namespace {

constexpr size_t kHeaderLen = 32;

// Byte swaps in plain C++ (every compiler turns them into its swap
// instruction); used on big-endian machines only.
constexpr uint64_t swap64(uint64_t v) {
    v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
    v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
    return (v << 32) | (v >> 32);
}
constexpr uint32_t swap32(uint32_t v) {
    v = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
    return (v << 16) | (v >> 16);
}
static_assert(swap64(0x0102030405060708ull) == 0x0807060504030201ull && swap32(0x01020304u) == 0x04030201u);

uint64_t le64(uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) return v;
    return swap64(v);
}
uint32_t le32(uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) return v;
    return swap32(v);
}
void put64(uint8_t* p, uint64_t v) {
    v = le64(v);
    std::memcpy(p, &v, 8);
}
void put32(uint8_t* p, uint32_t v) {
    v = le32(v);
    std::memcpy(p, &v, 4);
}
uint64_t get64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return le64(v);
}
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return le32(v);
}

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
uint64_t l1_entries(uint64_t size_bytes) { return (size_bytes + kQcowL1Span - 1) / kQcowL1Span; }

// The store code of a failed platform call on an overlay file.
int store_code(int plat_code) {
    switch (plat_code) {
        case plat::kErrNoResources:
            return kStoreNoResources;
        case plat::kErrNoSpace:
            return kStoreNoSpace;
        default:
            return kStoreUnavailable;
    }
}

// 0 when len bytes were read; kStoreReadError when the read failed; 1 when
// the file ended first (a file that is shorter than its tables say).
int read_at(plat::file_handle fd, void* buf, size_t len, uint64_t off) {
    const int n = (qcow_io.pread ? qcow_io.pread : plat::file_pread)(fd, buf, len, off);
    if (n < 0) return kStoreReadError;
    return n == static_cast<int>(len) ? 0 : 1;
}

// 0 when len bytes were written; kStoreNoSpace or kStoreNoResources when the
// folder is full or the process has no resources left (nothing refers to the
// bytes yet, the overlay stays sound); -4 for any other failed write.
int write_at(plat::file_handle fd, const void* buf, size_t len, uint64_t off) {
    const int n = (qcow_io.pwrite ? qcow_io.pwrite : plat::file_pwrite)(fd, buf, len, off);
    if (n == static_cast<int>(len)) return 0;
    if (n == plat::kErrNoSpace) return kStoreNoSpace;
    if (n == plat::kErrNoResources) return kStoreNoResources;
    return kStoreOverlayFault;
}

// Throws std::bad_alloc when the allocation hook refuses `bytes`.
void reserve_memory(size_t bytes) {
    if (qcow_io.may_allocate && !qcow_io.may_allocate(bytes)) throw std::bad_alloc();
}

// The table area of a slot. The cache's capacity is reserved at open and its
// size grows to a slot only when the slot is first used, so an overlay with
// no tables yet (most are opened and only read through) costs no table pages. Growth stays within the reserve: pointers
// to other slots stay valid. Empty slots are known by their offset (0).
uint64_t* slot_table(qcow_state* s, int slot) {
    const size_t need = (static_cast<size_t>(slot) + 1) * kQcowL2Entries;
    if (s->l2_cache.size() < need) {
        reserve_memory((need - s->l2_cache.size()) * sizeof(uint64_t));
        s->l2_cache.resize(need);
    }
    return s->l2_cache.data() + static_cast<size_t>(slot) * kQcowL2Entries;
}

// A cluster offset that a sound file can hold: past the header and L1 table,
// and inside the file. An entry past the end would be handed out again as a
// new cluster, so two sectors would share one place.
bool cluster_in_file(const qcow_state* s, uint64_t off) {
    return off >= s->data_start && off <= s->file_end && s->file_end - off >= kQcowClusterSize;
}

// Least-used slot, first on a tie; empty slots count 0.
int victim_slot(const qcow_state* s) {
    int best = 0;
    for (int i = 1; i < kQcowCacheSlots; ++i)
        if (s->l2_cache_counts[i] < s->l2_cache_counts[best]) best = i;
    return best;
}

void touch_slot(qcow_state* s, int slot) {
    if (++s->l2_cache_counts[slot] == 0xFFFFFFFFu)
        for (auto& c : s->l2_cache_counts) c >>= 1;
}

// The cache slot holding the table at file offset t, read in on a miss.
// kStoreReadError when the table cannot be read, -4 when it is damaged (the
// slot is left empty either way).
int load_l2(block_device* dev, uint64_t t) {
    qcow_state* s = dev->drv;
    if (t < s->data_start || t + kQcowL2Bytes > s->file_end) {  // a damaged entry
        mylog("get_cluster_offset error%s,%d,err=%d %s", s->filename.c_str(), dev->lun, 4,
              "table offset outside the file's tables and data");
        return kStoreOverlayFault;
    }
    for (int i = 0; i < kQcowCacheSlots; ++i) {
        if (s->l2_cache_offsets[i] == t) {
            touch_slot(s, i);
            return i;
        }
    }
    int slot = victim_slot(s);
    uint64_t* tab = slot_table(s, slot);
    s->l2_cache_offsets[slot] = 0;
    s->l2_cache_counts[slot] = 0;
    const int rd = read_at(s->fd, tab, kQcowL2Bytes, t);
    if (rd != 0) {
        mylog("get_cluster_offset error%s,%d,err=%d %s", s->filename.c_str(), dev->lun, 3,
              rd < 0 ? plat::last_error_text().c_str() : "the file ends inside the table");
        return rd < 0 ? rd : kStoreOverlayFault;
    }
    for (uint32_t i = 0; i < kQcowL2Entries; ++i) {
        tab[i] = le64(tab[i]);
        // Checked as a whole on load: a new cluster is placed at the file's end,
        // where an entry past the end would already point.
        if (tab[i] != 0 && !cluster_in_file(s, tab[i])) {
            mylog("get_cluster_offset error%s,%d,err=%d %s", s->filename.c_str(), dev->lun, 4,
                  "table entry outside the file's data");
            return kStoreOverlayFault;
        }
    }
    s->l2_cache_offsets[slot] = t;
    s->l2_cache_counts[slot] = 1;
    return slot;
}

// Puts a table that was just written at t into the cache slot made ready for
// it (its memory allocated before the file referred to the table).
void install_l2(qcow_state* s, int slot, uint64_t t, const uint64_t* host_table) {
    std::memcpy(slot_table(s, slot), host_table, kQcowL2Bytes);
    s->l2_cache_offsets[slot] = t;
    s->l2_cache_counts[slot] = 1;
}

// Writes the sectors [sector, sector + n) that lie in one L2 range: data
// first, then the table entries, then (new table) the L1 entry. Memory is
// updated only after the file writes that it mirrors succeeded.
int write_range(block_device* dev, uint64_t sector, uint32_t n, const uint8_t* buf) {
    qcow_state* s = dev->drv;
    const uint64_t i1 = sector / kQcowL2Entries;
    const uint32_t i2 = static_cast<uint32_t>(sector % kQcowL2Entries);
    const uint64_t t_old = s->l1_table[i1];
    const bool new_table = t_old == 0;

    std::vector<uint64_t> entries(n, 0);  // cluster offset per sector, 0 = still to allocate
    int slot = -1;
    if (new_table) {
        // Memory first: once the file refers to the new table nothing may
        // fail, or memory and file would disagree about the file's end.
        slot = victim_slot(s);
        (void)slot_table(s, slot);
    } else {
        slot = load_l2(dev, t_old);
        if (slot < 0) return slot;
        std::memcpy(entries.data(), slot_table(s, slot) + i2, n * sizeof(uint64_t));
    }

    // Place a new table at the end as it stands, then the new clusters after
    // it on a 512-byte boundary: the layout the format gives, whatever order
    // the writes go in.
    const uint64_t t = new_table ? s->file_end : t_old;
    uint64_t data_end = round_up(new_table ? t + kQcowL2Bytes : s->file_end, kQcowClusterSize);
    uint32_t lo = n, hi = 0;  // range of new entries

    for (uint32_t k = 0; k < n;) {
        uint32_t run = 1;
        uint64_t at;
        const bool fresh = entries[k] == 0;
        if (!fresh) {
            at = entries[k];
            if (!cluster_in_file(s, at)) {  // a damaged entry: never write over the header
                mylog("qcow:%d Not write , %s\n", 489, "cluster offset outside the file's data");
                return kStoreOverlayFault;
            }
            while (k + run < n && entries[k + run] == at + uint64_t(run) * kQcowClusterSize) ++run;
        } else {
            while (k + run < n && entries[k + run] == 0) ++run;
            at = data_end;
        }
        const int wr = write_at(s->fd, buf + size_t(k) * kQcowClusterSize, size_t(run) * kQcowClusterSize, at);
        if (wr != 0) {
            mylog("qcow:%d write to fd failed, %s %s\n", 498, s->filename.c_str(), plat::last_error_text().c_str());
            return wr;
        }
        if (fresh) {
            for (uint32_t j = 0; j < run; ++j) entries[k + j] = at + uint64_t(j) * kQcowClusterSize;
            data_end += uint64_t(run) * kQcowClusterSize;
            lo = std::min(lo, k);
            hi = std::max(hi, k + run);
        }
        k += run;
    }
    if (lo >= hi) return 0;  // every sector overwritten in place

    if (new_table) {
        std::vector<uint64_t> host(kQcowL2Entries, 0), disk(kQcowL2Entries, 0);
        for (uint32_t k = 0; k < n; ++k) host[i2 + k] = entries[k];
        for (uint32_t i = 0; i < kQcowL2Entries; ++i) disk[i] = le64(host[i]);
        int wr = write_at(s->fd, disk.data(), kQcowL2Bytes, t);
        if (wr != 0) {
            mylog("get_cluster_offset error%s,%d,err=%d %s", s->filename.c_str(), dev->lun, 3,
                  plat::last_error_text().c_str());
            return wr;
        }
        uint64_t l1e = le64(t);
        wr = write_at(s->fd, &l1e, 8, s->l1_table_offset + 8 * i1);
        if (wr != 0) {
            mylog("get_cluster_offset error%s,%d,err=%d %s", s->filename.c_str(), dev->lun, 2,
                  plat::last_error_text().c_str());
            return wr;
        }
        s->l1_table[i1] = t;
        install_l2(s, slot, t, host.data());
    } else {
        std::vector<uint64_t> disk(hi - lo);
        for (uint32_t k = lo; k < hi; ++k) disk[k - lo] = le64(entries[k]);
        const int wr = write_at(s->fd, disk.data(), disk.size() * 8, t + 8 * uint64_t(i2 + lo));
        if (wr != 0) {
            mylog("get_cluster_offset error%s,%d,err=%d %s", s->filename.c_str(), dev->lun, 5,
                  plat::last_error_text().c_str());
            return wr;
        }
        // The slot may have been reused only by load_l2 above, so it still holds t.
        std::memcpy(slot_table(s, slot) + i2 + lo, entries.data() + lo, (hi - lo) * 8);
    }
    s->file_end = std::max(s->file_end, data_end);
    return 0;
}

}  // namespace

namespace {

// Writes a fresh, empty image of `sectors` sectors recording `backing` into
// the open file fd from offset 0 (the caller has emptied it). 0, a kStore
// code, or -4 for a failed write. Throws std::bad_alloc.
int write_fresh_image(plat::file_handle fd, uint64_t sectors, const std::string& backing) {
    const uint64_t size = sectors * 512;
    uint8_t header[kHeaderLen] = {};
    put64(header + 0, backing.empty() ? 0 : kHeaderLen);
    put32(header + 8, static_cast<uint32_t>(backing.size()));
    put64(header + 16, size);
    const uint64_t l1_offset = round_up(kHeaderLen + backing.size(), 8);
    put64(header + 24, l1_offset);
    uint64_t l1_bytes = l1_entries(size) * 8;

    std::vector<uint8_t> head(l1_offset, 0);
    std::memcpy(head.data(), header, kHeaderLen);
    std::memcpy(head.data() + kHeaderLen, backing.data(), backing.size());
    int rc = write_at(fd, head.data(), head.size(), 0);
    // The zeroed L1 table, in pieces so a large disk needs no large buffer.
    std::vector<uint8_t> zeros(std::min<uint64_t>(l1_bytes, 1 << 20), 0);
    for (uint64_t done = 0; rc == 0 && done < l1_bytes;) {
        size_t len = static_cast<size_t>(std::min<uint64_t>(zeros.size(), l1_bytes - done));
        rc = write_at(fd, zeros.data(), len, l1_offset + done);
        done += len;
    }
    return rc;
}

}  // namespace

int qcow_create(const std::string& filename, uint64_t sectors, const std::string& backing,
                int mode) {
    if (mode == 0) return 0;
    try {
        plat::file_handle fd;
        const int crc = (qcow_io.create ? qcow_io.create : plat::file_create)(filename, &fd);
        if (crc != 0) {
            mylog("qcow_create %s %s", filename.c_str(), plat::last_error_text().c_str());
            return store_code(crc);
        }
        const int rc = write_fresh_image(fd, sectors, backing);
        plat::file_close(&fd);
        if (rc != 0) {
            mylog("qcow_create %s %s", filename.c_str(), plat::last_error_text().c_str());
            return rc == kStoreOverlayFault ? kStoreUnavailable : rc;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        mylog("qcow_create %s: out of memory", filename.c_str());
        return kStoreNoResources;
    } catch (const std::exception&) {
        mylog("qcow_create error");
        return kStoreOverlayFault;
    }
}

int qcow_open_locked(block_device* dev) {
    qcow_state* s = dev->drv;
    s->filename = dev->overlay_path;
    if (s->fd != plat::kNoFile) return 0;
    // Twice at most: a holder that removed the file while this open waited
    // for its lock leaves the name to a new file.
    for (int attempt = 0;; ++attempt) {
        int rc = (qcow_io.open ? qcow_io.open : open_overlay)(s->filename, &s->fd);
        if (rc == plat::kErrNotFound) rc = plat::file_open_always_rw(s->filename, true, &s->fd);
        if (rc != 0) {
            // The file is not at fault when it cannot be opened: it stays as it is.
            mylog("error %s %s", s->filename.c_str(), plat::last_error_text().c_str());
            return rc == plat::kErrNoResources ? kStoreNoResources : kStoreUnavailable;
        }
        rc = plat::file_lock(s->fd, s->filename);
        if (rc == 0) return 0;
        const std::string why = plat::last_error_text();
        plat::file_close(&s->fd);
        if (rc == plat::kErrNotFound && attempt == 0) continue;
        if (rc == plat::kErrInUse) {
            mylog("%s is locked by another program (an overlay tool?); the command waits for it",
                  s->filename.c_str());
            return kStoreInUse;
        }
        mylog("cannot lock %s: %s", s->filename.c_str(), why.c_str());
        return kStoreUnavailable;
    }
}

int qcow_format(block_device* dev) {
    qcow_state* s = dev->drv;
    int rc = plat::file_truncate(s->fd, 0);
    try {
        if (rc == 0)
            rc = write_fresh_image(s->fd, dev->size, overlay_backing_name(dev));
        else
            rc = store_code(rc);
    } catch (const std::bad_alloc&) {
        rc = kStoreNoResources;
    }
    if (rc != 0) mylog("qcow_create %s %s", s->filename.c_str(), plat::last_error_text().c_str());
    return rc == kStoreOverlayFault ? kStoreUnavailable : rc;
}

int qcow_openStart(block_device* dev, uint64_t* size) {
    qcow_state* s = dev->drv;
    s->filename = dev->overlay_path;
    if (s->fd == plat::kNoFile) {
        const int orc = (qcow_io.open ? qcow_io.open : open_overlay)(s->filename, &s->fd);
        if (orc != 0) {
            // The file is not at fault when it cannot be opened: it stays as it is.
            mylog("error %s %s", s->filename.c_str(), plat::last_error_text().c_str());
            return orc == plat::kErrNoResources ? kStoreNoResources : kStoreUnavailable;
        }
    }
    int rc = 0;
    try {
        uint8_t header[kHeaderLen];
        const int hr = read_at(s->fd, header, kHeaderLen, 0);
        uint64_t file_bytes = 0;
        if (hr < 0) {
            mylog("ReadFile1 %s %s", s->filename.c_str(), plat::last_error_text().c_str());
            rc = kStoreReadError;
        } else if (hr > 0) {
            mylog("ReadFile2 %s %s\n", s->filename.c_str(), "shorter than a header");
            rc = kStoreShortHeader;
        } else if (plat::file_size(s->fd, &file_bytes) != 0) {
            rc = kStoreReadError;
        }
        const uint64_t name_off = rc ? 0 : get64(header);
        const uint32_t name_len = rc ? 0 : get32(header + 8);
        const uint64_t bytes = rc ? 0 : get64(header + 16);
        if (rc == 0) {
            *size = bytes / 512;
            if (bytes <= 1) rc = kStoreTooSmall;
        }
        // A name that cannot lie inside the file is a damaged header, not a
        // failed read; checked before the sums below, which could wrap.
        if (rc == 0 && name_off != 0 &&
            (name_off < kHeaderLen || name_off > file_bytes || name_len > file_bytes - name_off)) {
            mylog("ReadFile3 %s %s", s->filename.c_str(), "short backing name");
            rc = kStoreShortName;
        }
        if (rc == 0) {
            s->cluster_size = kQcowClusterSize;
            s->l2_size = kQcowL2Entries;
            s->l1_table_offset = get64(header + 24);
            const uint64_t l1n = l1_entries(bytes);
            // A table that cannot be in the file is short; checked before allocating.
            // The L1 table must lie after the header and the name: a new L1
            // entry written over them would make the file unopenable.
            const uint64_t head_end =
                name_off ? std::max<uint64_t>(kHeaderLen, name_off + name_len) : kHeaderLen;
            if (l1n > INT32_MAX / 8 || s->l1_table_offset < head_end ||
                s->l1_table_offset > file_bytes || l1n * 8 > file_bytes - s->l1_table_offset) {
                mylog("ReadFile3 %s %s", s->filename.c_str(), "short L1 table");
                rc = kStoreBadL1;
            } else {
                s->l1_size = static_cast<int32_t>(l1n);
                try {
                    reserve_memory(l1n * 8);
                    s->l1_table.assign(l1n, 0);
                } catch (const std::bad_alloc&) {
                    mylog("%s: no memory for the L1 table", s->filename.c_str());
                    rc = kStoreNoResources;
                }
            }
        }
        if (rc == 0) {
            const int lr = read_at(s->fd, s->l1_table.data(), s->l1_table.size() * 8, s->l1_table_offset);
            if (lr != 0) {
                mylog("ReadFile3 %s %s", s->filename.c_str(), lr < 0 ? plat::last_error_text().c_str() : "short L1 table");
                rc = lr < 0 ? lr : kStoreBadL1;
            }
        }
        if (rc == 0) {
            for (auto& e : s->l1_table) e = le64(e);
            try {
                reserve_memory(size_t(kQcowCacheSlots) * kQcowL2Bytes);
                s->l2_cache.clear();
                s->l2_cache.reserve(size_t(kQcowCacheSlots) * kQcowL2Entries);
            } catch (const std::bad_alloc&) {
                mylog("%s: no memory for the table cache", s->filename.c_str());
                rc = kStoreNoResources;
            }
            std::memset(s->l2_cache_offsets, 0, sizeof s->l2_cache_offsets);
            std::memset(s->l2_cache_counts, 0, sizeof s->l2_cache_counts);
        }
        if (rc == 0 && name_off != 0) {
            const uint32_t want = std::min<uint32_t>(name_len, 1023);
            std::string name(want, '\0');
            const int nr = read_at(s->fd, name.data(), want, name_off);
            if (nr != 0) {
                mylog("ReadFile3 %s %s", s->filename.c_str(), nr < 0 ? plat::last_error_text().c_str() : "short backing name");
                rc = nr < 0 ? nr : kStoreShortName;
            } else if (name_len > 255 || name != overlay_backing_name(dev)) {
                mylog("ReadFile4 %s %s", overlay_backing_name(dev).c_str(), name.c_str());
                rc = kStoreOtherBase;
            }
        }
        s->file_end = file_bytes;
        s->data_start = s->l1_table_offset + uint64_t(s->l1_size) * 8;
    } catch (const std::bad_alloc&) {
        mylog("qcow_openStart %s: out of memory", s->filename.c_str());
        rc = kStoreNoResources;
    } catch (const std::exception&) {
        mylog("qcow_openStart error %s %s", s->filename.c_str(), plat::last_error_text().c_str());
        rc = kStoreOverlayFault;
    }
    if (rc != 0) qcow_close(dev);
    return rc;
}

void qcow_close(block_device* dev) {
    qcow_state* s = dev->drv;
    if (!s) return;
    std::vector<uint64_t>().swap(s->l1_table);
    std::vector<uint64_t>().swap(s->l2_cache);
    plat::file_unlock(s->fd);  // at once: Windows may release a closed handle's lock late
    plat::file_close(&s->fd);
}

int qcow_extent(block_device* dev, uint64_t sector, uint32_t max, uint64_t* offset) {
    qcow_state* s = dev->drv;
    *offset = 0;
    if (max == 0) return kStoreOverlayFault;
    const uint64_t i1 = sector / kQcowL2Entries;
    const uint32_t i2 = static_cast<uint32_t>(sector % kQcowL2Entries);
    const uint32_t lim = std::min<uint32_t>(max, kQcowL2Entries - i2);
    if (i1 >= s->l1_table.size() || s->l1_table[i1] == 0) return static_cast<int>(lim);
    int slot = load_l2(dev, s->l1_table[i1]);
    if (slot < 0) return slot;
    const uint64_t* tab = slot_table(s, slot) + i2;
    uint32_t n = 1;
    if (tab[0] == 0) {
        while (n < lim && tab[n] == 0) ++n;
    } else {
        if (!cluster_in_file(s, tab[0])) return kStoreOverlayFault;  // damaged entry
        while (n < lim && tab[n] == tab[0] + uint64_t(n) * kQcowClusterSize &&
               cluster_in_file(s, tab[n]))
            ++n;
        *offset = tab[0];
    }
    return static_cast<int>(n);
}

uint64_t get_cluster_offset(block_device* dev, uint64_t sector, int allocate) {
    try {
        uint64_t off = 0;
        if (qcow_extent(dev, sector, 1, &off) < 0) return 0;
        if (off == 0 && allocate) {
            static const uint8_t zero[kQcowClusterSize] = {};
            if (qcow_write(dev, sector, 1, zero) != 0) return 0;
            if (qcow_extent(dev, sector, 1, &off) < 0) return 0;
        }
        return off;
    } catch (const std::exception&) {
        mylog("get_cluster_offset error%s,%d,err=%d", dev->overlay_path.c_str(), dev->lun, 1);
        return 0;
    }
}

int qcow_read(block_device* dev, uint64_t sector, uint32_t count, void* buf) {
    qcow_state* s = dev->drv;
    try {
        auto* out = static_cast<uint8_t*>(buf);
        while (count > 0) {
            uint64_t off = 0;
            int n = qcow_extent(dev, sector, count, &off);
            if (n <= 0) return n < 0 ? n : kStoreOverlayFault;
            const size_t len = size_t(n) * kQcowClusterSize;
            if (off == 0) {
                std::memset(out, 0, len);
            } else if (const int rd = read_at(s->fd, out, len, off); rd != 0) {
                mylog("qcow_read %s %s\n", s->filename.c_str(),
                      rd < 0 ? plat::last_error_text().c_str() : "the file ends before the data");
                return rd < 0 ? rd : kStoreOverlayFault;
            }
            sector += n;
            count -= n;
            out += len;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        mylog("qcow_read %s: out of memory", s->filename.c_str());
        return kStoreNoResources;
    } catch (const std::exception&) {
        mylog("qcow_read error");
        return kStoreOverlayFault;
    }
}

int qcow_write(block_device* dev, uint64_t sector, uint32_t count, const void* buf) {
    qcow_state* s = dev->drv;
    try {
        const auto* in = static_cast<const uint8_t*>(buf);
        while (count > 0) {
            const uint64_t i1 = sector / kQcowL2Entries;
            if (i1 >= s->l1_table.size()) {
                mylog("qcow:%d Not write , %s\n", 489, "sector past the end of the overlay");
                return kStoreOverlayFault;
            }
            const uint32_t n = std::min<uint32_t>(
                count, kQcowL2Entries - static_cast<uint32_t>(sector % kQcowL2Entries));
            const int rc = write_range(dev, sector, n, in);
            if (rc != 0) return rc;
            sector += n;
            count -= n;
            in += size_t(n) * kQcowClusterSize;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        mylog("qcow_write %s: out of memory", s->filename.c_str());
        return kStoreNoResources;
    } catch (const std::exception&) {
        mylog("qcow_write error %s", plat::last_error_text().c_str());
        return kStoreOverlayFault;
    }
}
