// Block layer: one shared disk as one connection sees it. A virtual disk is
// the partition sector for sector, with the client's writes in its own
// overlay file and sector 0 rules per file system.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/volume.h"
#include "server/storage/Block_qcow.h"
#include "server/storage/Myrbtree.h"
#include "server/target/Myutil.h"

struct qcow_state;
struct scsi_cmd;

// fs_kind values: where sector 0 of the virtual disk comes from.
enum : int32_t {
    kFsBootCopy = 0,  // served from boot_copy (patched FAT32 sector, or zeros)
    kFsNtfs = 1,      // the partition's own boot sector (or the client's write)
    kFsOther = 2,     // read through like every other sector
};

// Overlays larger than the limit are started afresh at an open where the
// start afresh rules apply (overlay_rules::size_limit); this is its default.
constexpr uint64_t kOverlayMaxBytes = 54080000;
// The limit in force ([srvesw] overlay_max_bytes; kOverlayMaxBytes when not
// set). Set by the service start and reload, read when an overlay is opened.
extern std::atomic<uint64_t> g_overlay_max_bytes;

// What the first open of an overlay in a connection may do to the file it
// finds. The connection's listener decides (per client address and service
// run); an overlay that does not check out is started afresh regardless.
struct overlay_rules {
    bool renew = false;      // start afresh: the update action, once per overlay
    bool size_limit = true;  // start afresh when it has grown past g_overlay_max_bytes
    // While set, waiting for an overlay still in use fails at once (the
    // service stops); overlay_claims_interrupt wakes a wait under way. Null:
    // the wait only ends when the overlay is free or the time is up.
    const std::atomic<int32_t>* cancel = nullptr;
};

// Milliseconds dev_open waits for an ending connection of the same client to
// release the same overlay (default 30000). Set before connections start.
extern int g_overlay_wait_ms;

// Wakes every wait of dev_open for an overlay that is still in use, so each
// looks at its overlay_rules::cancel again: the stop sets the flag, then calls
// this, and no connection waits on past it. Thread-safe.
void overlay_claims_interrupt();

// dev_open calls waiting for an overlay now (for tests). Thread-safe.
size_t overlay_claims_waiting();

// One shared disk of one connection. Allocated by dev_attach, freed by
// dev_close; used by the owning connection thread only, except the two cache
// counters, which the console reads (atomics, relaxed).
struct block_device {
    std::string overlay_path;    // this client's overlay for this LUN; set by dev_open
    // What the disk is read from: the drive letter's device or image as it
    // stood when the service run started ("\\.\X:" itself for a letter the
    // drive map does not name), so a changed drive map never changes it.
    std::string partition_path;
    std::string backing_name;    // "\\.\X:", recorded in the overlay header; "" = partition_path
    char drive_letter = 0;       // first character of the shared-disk entry; picks the cache index
    int32_t lun = 0;             // position in the shared-disk list
    int32_t opened = 0;          // 1 once dev_open was attempted
    uint64_t size = 0;           // sectors
    std::atomic<uint64_t> cache_lookups{0};  // 512 KiB block lookups (read cache)
    std::atomic<uint64_t> cache_hits{0};     // lookups answered from the cache
    int32_t fs_kind = kFsBootCopy;           // see the enum above
    int32_t boot_pending = 0;     // 1 until the first sector-0 read stored boot_copy in the overlay
    uint8_t boot_copy[512] = {};  // sector 0 as the client sees it when fs_kind is kFsBootCopy
    qcow_state* drv = nullptr;    // the open overlay; owned; null until dev_open
    plat::file_handle part = plat::kNoFile;  // the partition, read-only; kNoFile if the open failed
    int32_t overlay_claimed =
        0;                   // 1 while this device holds its overlay path in the in-use registry
    int32_t disk_ready = 0;      // the partition was opened (or tried) and sector 0 inspected
    int32_t overlay_failed = 0;  // the overlay itself is at fault: deleted at teardown
    uint8_t sense[18] = {};  // sense data of the last CHECK CONDITION (REQUEST SENSE)
    cache_stream stream;           // sequential-read state for the cache's read-ahead
};

// What opening and sizing one shared disk found.
struct disk_probe {
    std::string device;    // the device or image opened; "" when the letter stands for none
    int code = 0;          // 0 sized; else the plat code of the failed open or size
                           // (kErrNotFound: no device; kErrTimedOut: no answer in time)
    uint64_t sectors = 0;  // size in 512-byte sectors; 0 unless sized
    bool empty = false;    // opened and sized, but it holds no whole sector (code kErrInvalid)
    std::string why;       // the reason of a failure in plain words; "" when sized
};

// How long opening and sizing a disk may take before the disk counts as hung
// (default 3000 ms). Set before a start; tests lengthen or shorten it.
extern std::atomic<int> g_disk_probe_ms;

// Opens and sizes each device (a path as plat::resolve_volume_path gives it;
// "" stands for a letter with no device), all at once, each on a thread of
// its own, and waits at most g_disk_probe_ms for them together. A disk that
// has not answered by then is reported with kErrTimedOut and left to its
// thread, which ends when the system returns; while it waits, a new probe of
// the same device reports it hung at once without starting another thread.
// Two probes of one device at the same time share one open.
// One entry per device, in order. Thread-safe; logs nothing.
std::vector<disk_probe> probe_disks(const std::vector<std::string>& devices);

// Size of each connection's transfer buffer: one READ or WRITE piece.
constexpr uint32_t kTransferBufferSize = 1048576;

// Progress of a READ larger than the transfer buffer: device_command fills it
// and disk_read_more reads it back. Connection thread only.
struct read_progress {
    int lun;               // LUN of the READ
    uint64_t next_lba;     // first block of the next piece
    uint32_t blocks_left;  // blocks not yet placed in the buffer
};

// One connection as the storage layer sees it: what device_command and the
// block layer read and write of it, handed in by the session engine with
// each call. Every member refers to a field of the connection, which owns
// it for the connection's whole life; the storage layer keeps nothing of
// this past the call. Connection thread only (the listener's, for
// dev_attach before that thread starts).
struct storage_conn {
    std::vector<block_device*>&
        devices;                     // entry n = LUN n; dev_attach fills it, dev_close frees each
    uint64_t (&lun_size_table)[8];   // sectors per LUN; 0: the disk is not served
    const std::string& client_ip;    // the client's address: overlay names and log lines
    const std::string& temp_folder;  // overlay folder, ends with a separator
    // The start-afresh rules of the connection's overlays (see dev_open).
    uint32_t newfile;     // the update action's renewal, when renewal_due is unset
    int32_t fresh_start;  // the size limit applies
    const std::function<bool(const std::string& overlay_path)>& renewal_due;
    const std::function<void(const std::string& overlay_path)>& renewed;
    std::vector<uint8_t>& data_buf;  // small answers and sense data
    uint8_t* transfer_buf;           // kTransferBufferSize bytes: one READ or WRITE piece
    std::vector<sg_entry>&
        read_list;          // the current READ piece as described (cache blocks, transfer_buf)
    cache_hold& read_hold;  // the cache blocks that piece points into
    read_progress& rd;      // a READ larger than the buffer
    bool& read_pending;     // that READ has pieces to come: disk_read_more places the next
    std::atomic<uint64_t>& bytes_read;     // client reads served (the console reads it, relaxed)
    std::atomic<uint64_t>& bytes_written;  // client writes stored (the console reads it, relaxed)
    int32_t result;                        // the session's result, logged with a deleted overlay
    // Collects a WRITE's data into list, as the session engine's
    // target_transfer_data does (0, 1 data out of order, -2 aborted, -1).
    int (*receive)(void* session, scsi_cmd* cmd, sg_entry* list, int count);
    void* session;  // the argument for receive
    // The listener's stopping flag: a wait for an overlay gives up once set.
    const std::atomic<int32_t>* cancel = nullptr;
};

// Sizes the shared disks of one service run with probe_disks: sizes[i] =
// sectors of devices[i], 0 for a disk that cannot be opened, is empty or does
// not answer (each logged, with its reason); the other disks are sized all
// the same. Entries past the list are set to 0. *probes (if not null) gets
// what each probe found. Returns the number of disks sized. Thread-safe.
int update_dev_size(const std::vector<std::string>& devices, uint64_t sizes[8],
                    std::vector<disk_probe>* probes = nullptr);

// Builds the block_device of disk n (drive text disk_text, read from device:
// the path the listener resolved for it; "" resolves the letter now; size in
// sectors, 0 for a disk that is not served), sets c.lun_size_table[n] and
// puts the device at c.devices[n], which owns it. Opens nothing: the
// partition and the overlay are opened at the first command on the LUN
// (dev_open), so a discovery session costs no descriptors. 0, or kStoreFailed for a
// bad n or no memory. Listener thread, before the connection thread starts.
[[nodiscard]] int dev_attach(const storage_conn& c, int n, const std::string& disk_text,
                             uint64_t size, const std::string& device = std::string());

// The device part of dev_attach, for callers without a connection record.
// lazy: opens nothing until dev_open (as dev_attach does); otherwise opens
// the partition and inspects sector 0 at once (a failed open is logged).
// device as for dev_attach. Returns a new device (caller owns it; release
// with dev_close_device) or null.
block_device* dev_attach_device(int n, const std::string& disk_text, uint64_t size,
                                bool lazy = false, const std::string& device = std::string());

// The backing name of dev's overlays: backing_name, or partition_path when
// that is empty.
const std::string& overlay_backing_name(const block_device* dev);

// Reads sector 0 of the partition and sets fs_kind, boot_copy (and leaves
// boot_pending to the caller). kStoreFailed if the read failed (fs_kind 0, zeros), else 0.
int detect_fs(block_device* dev);

// Prepares device n for its first command: opens the partition and
// inspects sector 0 (once), then opens or creates the client's overlay (path:
// temp folder + client address + LUN + ".dat") under the connection's start
// afresh rules. Waits while an ending connection of the same client still
// holds the same overlay. Returns 1 when the overlay is open. Not the
// overlay's fault, the file stays as it was and a later command tries again:
// kStoreNoResources, kStoreNoSpace, kStoreUnavailable, kStoreReadError.
// Ends the session: 0 no device; kStoreFailed the previous holder did not
// let go in time; kStoreOverlayFault, kStoreShortHeader .. kStoreTooSmall the
// overlay did not check out even when made afresh
// (overlay_failed is set). Logs one line per failure. Connection thread only.
[[nodiscard]] int dev_open(const storage_conn& c, block_device* dev, int n);

// dev_open with explicit values instead of the connection record.
[[nodiscard]] int dev_open_overlay(block_device* dev, const std::string& temp_folder,
                                   const std::string& client_ip, const overlay_rules& rules);
// The same with renew = newfile and the size limit applying.
[[nodiscard]] int dev_open_overlay(block_device* dev, const std::string& temp_folder,
                                   const std::string& client_ip, uint32_t newfile);

// True when the device's overlay is open (dev_open succeeded and nothing
// closed it since).
bool overlay_is_open(const block_device* dev);

// Releases the device at teardown: closes the overlay and the partition;
// deletes the overlay file when the overlay itself was at fault
// (overlay_failed); frees dev. Always 0. Connection thread only.
int dev_close(const storage_conn& c, block_device* dev);

// dev_close with the session result (logged with a deletion) given explicitly.
void dev_close_device(block_device* dev, int32_t result);

// Overlay file name: temp_folder + client_ip + lun in decimal + ".dat", with
// an IPv6 address's ':' written as '-' (no file name may hold ':' on Windows).
std::string overlay_name(const std::string& temp_folder, const std::string& client_ip, int lun);

// Reads count sectors from lba into buf (count * 512 bytes): overlay where
// the client wrote, boot_copy for sector 0 of kFsBootCopy disks, the
// partition through the read cache elsewhere. 0; kStorePartitionRead;
// kStoreReadError or kStoreNoResources (overlay read failed, overlay sound);
// kStoreOverlayFault (overlay_failed is set); kStoreFault (a fault caught).
// Connection thread only.
[[nodiscard]] int bdrv_read(block_device* dev, uint64_t lba, uint32_t count, void* buf);

// bdrv_read for a send: appends to *out entries that describe count sectors
// from lba, in order, instead of copying what the read cache holds. Sectors
// from the cache are described inside their cache blocks, which *hold keeps
// until the caller clears it. Overlay sectors, sector 0 of a kFsBootCopy
// disk and sectors the cache does not serve are read into buf (count * 512
// bytes, each sector at its place, as bdrv_read puts them) and described
// there; neighbouring entries in buf are merged. If the list would need more
// than max_entries entries (at least 1), the whole request is copied into
// buf and described by one entry. Codes as bdrv_read; on failure *out may
// hold entries of this call, which the caller drops. Connection thread only.
[[nodiscard]] int bdrv_read_sg(block_device* dev, uint64_t lba, uint32_t count, void* buf,
                               cache_hold* hold, std::vector<sg_entry>* out, size_t max_entries);

// Stores count sectors at lba in the overlay (qcow_write). 0;
// kStoreNoSpace, kStoreNoResources or kStoreReadError (nothing stored that
// the overlay refers to, it stays sound); kStoreOverlayFault the overlay is at fault
// (overlay_failed is set).
[[nodiscard]] int bdrv_write(block_device* dev, uint64_t lba, uint32_t count, const void* buf);

// qcow_create on the device's overlay path. 0 or a kStore code.
[[nodiscard]] int bdrv_create(block_device* dev, uint64_t size, const std::string& backing,
                              int mode);

// qcow_openStart; *size = the sectors the header gives. 0 or a negative code.
[[nodiscard]] int bdrv_openStart(block_device* dev, uint64_t* size);
