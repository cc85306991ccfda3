// The overlay image: a sparse file holding one client's writes to one shared
// disk, one 512-byte cluster per written sector behind a two-level table.
// The byte layout is written down in doc/overlay_format.md.
//
// Crash safety: a table entry never points at data that is not in the file.
// New data clusters are written first, then the L2 entries (or a whole new L2
// table), then the L1 entry; the file is opened write-through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/volume.h"
#include "server/storage/StoreError.h"

struct block_device;

constexpr uint32_t kQcowClusterSize = 512;
constexpr uint32_t kQcowL2Entries = 4096;
constexpr uint32_t kQcowL2Bytes = kQcowL2Entries * 8;
constexpr uint64_t kQcowL1Span = uint64_t(kQcowL2Entries) * kQcowClusterSize;  // bytes per L1 entry
constexpr int kQcowCacheSlots = 16;

// An open overlay. Owned by block_device::drv; used by one thread.
struct qcow_state {
    std::string filename;                  // overlay path
    plat::file_handle fd = plat::kNoFile;  // read/write, write-through
    int32_t cluster_size = kQcowClusterSize;
    int32_t l2_size = kQcowL2Entries;
    int32_t l1_size = 0;             // entries, from the header's size
    uint64_t l1_table_offset = 0;    // from the header
    uint64_t file_end = 0;           // where the next table or cluster goes (64-bit)
    uint64_t data_start = 0;         // end of the L1 table; no table or cluster lies before it
    std::vector<uint64_t> l1_table;  // host order; equal to the file at all times
    std::vector<uint64_t> l2_cache;  // up to kQcowCacheSlots tables, host order; reserved at open, a slot filled on first use
    uint64_t l2_cache_offsets[kQcowCacheSlots] = {};  // file offset per slot; 0 = empty
    uint32_t l2_cache_counts[kQcowCacheSlots] = {};   // use count per slot
};

// File access and table allocation of the overlay code. Tests replace entries
// to inject faults (a null entry is the default); restore the defaults
// afterwards. Not thread-safe to change while overlays are in use.
struct qcow_io_table {
    int (*pread)(plat::file_handle h, void* buf, size_t len, uint64_t offset);
    int (*pwrite)(plat::file_handle h, const void* buf, size_t len, uint64_t offset);
    int (*open)(const std::string& path, plat::file_handle* out);    // an existing overlay
    int (*create)(const std::string& path, plat::file_handle* out);  // a new (truncated) one
    bool (*may_allocate)(size_t bytes);  // before each table allocation; false = no memory
};
extern qcow_io_table qcow_io;
extern const qcow_io_table qcow_io_default;

// Mode 0: nothing, returns 0. Mode 1: creates (truncates) filename as an
// empty overlay of `sectors` sectors recording `backing` as the base device.
// 0; kStoreNoResources, kStoreNoSpace or kStoreUnavailable when the file
// cannot be created or written; kStoreOverlayFault for a fault. Thread-safe.
[[nodiscard]] int qcow_create(const std::string& filename, uint64_t sectors,
                              const std::string& backing, int mode);

// Opens dev->overlay_path for reading and writing, write-through, creating
// it empty when there is none, into dev->drv->fd (which the caller
// allocated), and takes its file lock (plat::file_lock), which the server
// holds for as long as the overlay is open: an overlay tool never touches
// it meanwhile. Nothing when fd is open already. 0; kStoreInUse (another
// program holds the lock), kStoreNoResources or kStoreUnavailable, with
// nothing left open and the file as it was.
[[nodiscard]] int qcow_open_locked(block_device* dev);

// Makes the locked file of dev->drv (qcow_open_locked) a fresh, empty image
// of dev->size sectors with overlay_backing_name(dev), through its handle.
// 0; kStoreNoSpace, kStoreNoResources or kStoreUnavailable.
[[nodiscard]] int qcow_format(block_device* dev);

// Opens dev->overlay_path (unless dev->drv->fd is open already), checks the header and the backing
// name against overlay_backing_name(dev), loads the L1 table into dev->drv (which the caller
// allocated). *size = sectors per the header (set once the header is read).
// 0. Not the overlay's fault (the file is left alone): kStoreNoResources
// (no descriptor or memory), kStoreUnavailable (cannot be opened),
// kStoreReadError (a read failed). The overlay at fault: kStoreShortHeader,
// kStoreBadL1, kStoreShortName, kStoreOtherBase (also for a name longer than
// 255 bytes), kStoreTooSmall; kStoreOverlayFault for a fault.
// On failure the file is closed and the tables freed.
[[nodiscard]] int qcow_openStart(block_device* dev, uint64_t* size);

// Frees the tables and closes the file of dev->drv (the state itself stays).
void qcow_close(block_device* dev);

// Maps the run that starts at `sector`: returns its length n (1..max, never
// crossing a 2 MiB range) and sets *offset to the file offset of its first
// cluster, the run's clusters being consecutive in the file; or *offset = 0
// when none of the n sectors is held. kStoreReadError when a table cannot be
// read, kStoreNoResources without memory for it, kStoreOverlayFault when it is damaged.
[[nodiscard]] int qcow_extent(block_device* dev, uint64_t sector, uint32_t max, uint64_t* offset);

// File offset of the sector's cluster, 0 when absent or on failure. With
// allocate 1 an absent sector is first stored as zeros, so the entry never
// points at unwritten data.
uint64_t get_cluster_offset(block_device* dev, uint64_t sector, int allocate);

// Reads count sectors into buf; absent sectors read as zeros. 0,
// kStoreReadError, kStoreNoResources, or kStoreOverlayFault (a table or entry is damaged).
[[nodiscard]] int qcow_read(block_device* dev, uint64_t sector, uint32_t count, void* buf);

// Stores count sectors from buf. Runs of new sectors get consecutive clusters
// written with one call; the entries of one L2 table are written together.
// 0; kStoreNoSpace, kStoreNoResources, kStoreReadError (the overlay stays as
// it was: nothing in memory or in its tables refers to data that failed to
// reach the file); kStoreOverlayFault when a write into it failed otherwise or a table is
// damaged.
[[nodiscard]] int qcow_write(block_device* dev, uint64_t sector, uint32_t count, const void* buf);
