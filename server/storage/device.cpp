#include "server/storage/device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/volume.h"
#include "server/iscsi/Iscsi.h"
#include "server/iscsi/Parameters.h"
#include "server/storage/Block.h"
#include "server/storage/Block_qcow.h"
#include "server/storage/ScsiDefs.h"
#include "server/target/Clienthread.h"
#include "server/target/Mylog.h"

std::atomic<int> g_write_pause_ms{kWritePauseMsDefault};

namespace {

using namespace scsi;

constexpr uint32_t kBufBlocks = kTransferBufferSize / 512;
// Pieces of one READ piece described in place at most (cache block parts and
// buffer runs); a piece more broken up than that is copied into the buffer.
constexpr size_t kReadPieceEntries = 64;

// MODE SENSE device-specific parameter: DPO and FUA are honoured. Overlay
// writes are write-through, so a completed WRITE is already on the medium,
// and the partition never changes under a read.
constexpr uint8_t kDeviceSpecificDpoFua = 0x10;

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}
uint32_t get16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t get32(const uint8_t* p) { return get16(p) << 16 | get16(p + 2); }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

void fixed_sense(uint8_t out[18], uint8_t key, asc_pair code) {
    std::memset(out, 0, kFixedSenseLength);
    out[0] = kFixedSenseCurrent;
    out[2] = key;
    out[7] = kFixedSenseLength - 8;  // additional sense length
    out[12] = code.asc;
    out[13] = code.ascq;
}

// Answer buffer for small replies: data_buf, at least `need` bytes, zeroed up
// to what the initiator may read so nothing stale leaves the target.
uint8_t* answer_buf(Tclient_head* conn, scsi_cmd* cmd, size_t need) {
    if (conn->data_buf.size() < need) conn->data_buf.resize(need);
    size_t clear = std::min<size_t>(conn->data_buf.size(), std::max<size_t>(need, cmd->trans_len));
    std::memset(conn->data_buf.data(), 0, clear);
    cmd->send_data = conn->data_buf.data();
    cmd->send_sg_len = 0;
    return conn->data_buf.data();
}

void reply(scsi_cmd* cmd, uint32_t len) {
    cmd->input = 1;
    cmd->length = len;
    cmd->data_len = len;
    cmd->status = 0;
}

void no_data(scsi_cmd* cmd) {
    cmd->input = 0;
    cmd->length = 0;
    cmd->data_len = 0;
    cmd->status = 0;
}

// CHECK CONDITION with fixed-format sense data as the response's data segment.
void check_condition(Tclient_head* conn, block_device* dev, scsi_cmd* cmd, uint8_t key, asc_pair code) {
    uint8_t* b = answer_buf(conn, cmd, 2 + kFixedSenseLength);
    put16(b, kFixedSenseLength);
    fixed_sense(b + 2, key, code);
    if (dev) std::memcpy(dev->sense, b + 2, kFixedSenseLength);
    cmd->input = 0;
    cmd->length = 2 + kFixedSenseLength;
    cmd->data_len = 0;
    cmd->status = kCheckCondition;
}

// A Data-Out came out of DataSN order: the data cannot be trusted (RFC 3720
// 6.7: the command ends with CHECK CONDITION once its data is in).
void data_sequence_error(Tclient_head* conn, block_device* dev, scsi_cmd* cmd) {
    check_condition(conn, dev, cmd, kAbortedCommand, kProtocolServiceCrcError);
}

// Whether a storage failure ends only the command (CHECK CONDITION, the
// session goes on, the overlay stays as it is) rather than the session: a
// failed partition read, a failure that is not the overlay's fault, a fault
// caught in the block layer. An overlay at fault (-4) ends the session.
bool ends_command_only(int code) { return code == -3 || code == -9 || store_failure_is_transient(code); }

// CHECK CONDITION for such a failure. The storage layer has logged why.
void storage_failure(Tclient_head* conn, block_device* dev, scsi_cmd* cmd, int code) {
    conn->read_more = nullptr;
    switch (code) {
        case kStoreNoResources:  // out of memory or descriptors: worth a retry
            return check_condition(conn, dev, cmd, kAbortedCommand, kInsufficientResources);
        case kStoreNoSpace:  // the overlay folder is full
            return check_condition(conn, dev, cmd, kMediumError, kWriteError);
        case kStoreUnavailable:  // the overlay folder is missing or refuses access
            return check_condition(conn, dev, cmd, kNotReady, kLunNotReadyManualIntervention);
        case -3:  // the partition could not be read
        case kStoreReadError:
            return check_condition(conn, dev, cmd, kMediumError, kUnrecoveredReadError);
        default:
            return check_condition(conn, dev, cmd, kHardwareError, kInternalTargetFailure);
    }
}

uint64_t lun_size(Tclient_head* conn, int lun) { return lun < 8 ? conn->lun_size_table[lun] : 0; }

std::string backing_identity(block_device* dev) {
    std::string real = plat::resolve_volume_path(dev->partition_path);
    return real.empty() ? dev->partition_path : real;
}

void inquiry(Tclient_head* conn, block_device* dev, scsi_cmd* cmd, int lun) {
    const uint8_t* cdb = cmd->cdb;
    const bool evpd = cdb[1] & 0x01;
    const uint8_t page = cdb[2];
    const uint32_t alloc = get16(cdb + 3);
    if (!evpd && page != 0)
        return check_condition(conn, dev, cmd, kIllegalRequest, kInvalidFieldInCdb);
    if (!dev && !evpd) {
        // No disk behind this LUN: peripheral qualifier 3, no device type.
        uint8_t* b = answer_buf(conn, cmd, std::max<uint32_t>(alloc, 58));
        b[0] = 0x7F;
        b[2] = 0x03;
        b[4] = 53;
        return reply(cmd, alloc);
    }
    if (!dev) return check_condition(conn, dev, cmd, kIllegalRequest, kLunNotSupported);
    if (!evpd) {
        uint8_t* b = answer_buf(conn, cmd, std::max<uint32_t>(alloc, 58));
        b[0] = 0x00;
        b[2] = 0x03;
        b[3] = 0x00;
        b[4] = 53;
        b[7] = 0x60;
        std::memcpy(b + 8, "QUILLAN ", 8);
        std::memcpy(b + 16, "VIRTUAL-DISK    ", 16);
        std::memcpy(b + 32, "1000", 4);
        return reply(cmd, alloc);
    }
    const std::string serial =
        lun_serial(iscsi_settings_get().target_iqn, lun, backing_identity(dev));
    uint8_t page_data[128] = {};
    uint32_t n = 4;  // bytes of the page including its 4-byte header
    page_data[1] = page;
    switch (page) {
        case kVpdSupportedPages: {
            const uint8_t pages[] = {kVpdSupportedPages, kVpdUnitSerialNumber, kVpdDeviceIdentification,
                                     kVpdBlockLimits};
            std::memcpy(page_data + 4, pages, sizeof pages);
            n += sizeof pages;
            break;
        }
        case kVpdUnitSerialNumber:
            std::memcpy(page_data + 4, serial.data(), serial.size());
            n += serial.size();
            break;
        case kVpdDeviceIdentification: {
            // NAA locally assigned (type 3) from the serial's 60 bits...
            uint8_t* d = page_data + 4;
            d[0] = 0x01;  // binary
            d[1] = 0x03;  // LU association, NAA
            d[3] = 8;
            const uint64_t id = std::strtoull(serial.c_str(), nullptr, 16);
            put64(d + 4, (uint64_t(3) << 60) | (id & 0x0FFFFFFFFFFFFFFFull));
            // ...and a T10 vendor designator carrying the same serial as text.
            uint8_t* t = d + 12;
            t[0] = 0x02;  // ASCII
            t[1] = 0x01;  // LU association, T10 vendor ID
            t[3] = static_cast<uint8_t>(8 + serial.size());
            std::memcpy(t + 4, "QUILLAN ", 8);
            std::memcpy(t + 12, serial.data(), serial.size());
            n += 12 + 4 + t[3];
            break;
        }
        case kVpdBlockLimits: {
            uint8_t* d = page_data + 4;
            put16(d + 2, 1);                   // optimal granularity: 1 block
            put32(d + 4, kMaxTransferBlocks);  // maximum transfer length
            put32(d + 8, kBufBlocks);          // optimal transfer length: one buffer
            n += 60;
            break;
        }
        default:
            return check_condition(conn, dev, cmd, kIllegalRequest, kInvalidFieldInCdb);
    }
    put16(page_data + 2, n - 4);
    uint8_t* b = answer_buf(conn, cmd, std::max<uint32_t>(n, alloc));
    std::memcpy(b, page_data, n);
    reply(cmd, std::min(n, alloc));
}

const uint8_t kPage02[] = {0x02, 0x0E, 0x80, 0x80, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kPage03[] = {0x03, 0x16, 0, 0, 0, 0, 0, 0, 0,    0, 0x01, 0x00,
                           0x02, 0x00, 0, 0, 0, 0, 0, 0, 0x0C, 0, 0,    0};
const uint8_t kPage08[] = {0x08, 0x12, 0x14, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF,
                           0xFF, 0xFF, 0x80, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const uint8_t kPage0A[] = {0x0A, 0x0A, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x4B};
const uint8_t kPage1C[] = {0x1C, 0x0A, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0};

size_t rigid_geometry_page(uint8_t* p, uint64_t sectors) {
    const uint8_t tail[] = {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3A, 0x98, 0, 0};
    const uint64_t cyl = sectors >> 14;
    p[0] = 0x04;
    p[1] = 0x16;
    p[2] = uint8_t(cyl >> 16);
    p[3] = uint8_t(cyl >> 8);
    p[4] = uint8_t(cyl);
    std::memcpy(p + 5, tail, sizeof tail);
    return 24;
}

void mode_sense6(Tclient_head* conn, scsi_cmd* cmd, int lun) {
    const uint8_t* cdb = cmd->cdb;
    const uint8_t pcode = cdb[2] & 0x3F;
    const uint32_t alloc = cdb[4];
    const uint64_t size = lun_size(conn, lun);
    uint8_t* b = answer_buf(conn, cmd, 256);
    size_t n = 4;
    b[2] = kDeviceSpecificDpoFua;
    if (!(cdb[1] & 0x08)) {
        b[3] = 8;
        put32(b + 4, size > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(size));
        b[8] = 0;  // density
        b[9] = 0;
        b[10] = 0x02;  // 512, 24-bit
        b[11] = 0x00;
        n = 12;
    }
    auto add = [&](const uint8_t* p, size_t len) {
        std::memcpy(b + n, p, len);
        n += len;
    };
    switch (pcode) {
        case kModePageNone:
            break;
        case kModePageDisconnect:
            add(kPage02, sizeof kPage02);
            break;
        case kModePageFormat:
            add(kPage03, sizeof kPage03);
            break;
        case kModePageRigidGeometry:
            n += rigid_geometry_page(b + n, size);
            break;
        case kModePageCaching:
            add(kPage08, sizeof kPage08);
            break;
        case kModePageControl:
            add(kPage0A, sizeof kPage0A);
            break;
        case kModePageInformationalExceptions:
            add(kPage1C, sizeof kPage1C);
            break;
        case kModePageAll:
            add(kPage02, sizeof kPage02);
            add(kPage03, sizeof kPage03);
            n += rigid_geometry_page(b + n, size);
            add(kPage08, sizeof kPage08);
            add(kPage0A, sizeof kPage0A);
            add(kPage1C, sizeof kPage1C);
            break;
        default:
            mylog("mode sense to pcode %x\n", pcode);
            break;
    }
    b[0] = uint8_t(n - 1);
    // The header states the whole length; the transfer stops at the
    // allocation length (SPC), so no residual arises from a short one.
    reply(cmd, std::min(uint32_t(n), alloc));
}

void read_capacity10(Tclient_head* conn, scsi_cmd* cmd, int lun) {
    const uint64_t size = lun_size(conn, lun);
    const uint64_t last = size ? size - 1 : 0;
    uint8_t* b = answer_buf(conn, cmd, 8);
    put32(b, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(last));
    put32(b + 4, 512);
    reply(cmd, 8);
}

void read_capacity16(Tclient_head* conn, block_device* dev, scsi_cmd* cmd, int lun) {
    if ((cmd->cdb[1] & 0x1F) != kReadCapacity16Action)
        return check_condition(conn, dev, cmd, kIllegalRequest, kInvalidFieldInCdb);
    const uint64_t size = lun_size(conn, lun);
    const uint32_t alloc = get32(cmd->cdb + 10);
    uint8_t* b = answer_buf(conn, cmd, std::max<uint32_t>(32, std::min<uint32_t>(alloc, 512)));
    put64(b, size ? size - 1 : 0);
    put32(b + 8, 512);
    reply(cmd, std::min<uint32_t>(32, alloc));
}

void report_luns(Tclient_head* conn, scsi_cmd* cmd) {
    uint32_t n = 0;
    while (n < 8 && conn->lun_size_table[n] != 0) ++n;
    uint8_t* b = answer_buf(conn, cmd, 8 + 8 * 8);
    put32(b, n * 8);
    for (uint32_t i = 0; i < n; ++i) {
        b[8 + 8 * i] = uint8_t(i >> 8);
        b[8 + 8 * i + 1] = uint8_t(i & 0xFF);
    }
    reply(cmd, 8 + 8 * n);
}

void request_sense(Tclient_head* conn, block_device* dev, scsi_cmd* cmd) {
    const uint32_t alloc = cmd->cdb[4];
    uint8_t* b = answer_buf(conn, cmd, 18);
    if (!dev) {
        fixed_sense(b, kIllegalRequest, kLunNotSupported);
    } else if (dev->sense[0] == 0) {
        fixed_sense(b, kNoSense, kNoAdditionalSense);
    } else {
        std::memcpy(b, dev->sense, 18);
        std::memset(dev->sense, 0, 18);
    }
    reply(cmd, std::min<uint32_t>(18, alloc));
}

// Places `blocks` blocks at lba in the transfer buffer and describes them in
// cmd. 0; a failure that ends only the command leaves CHECK CONDITION in cmd
// and returns 0 as well; else bdrv_read's code (the session ends).
int place_piece(Tclient_head* conn, block_device* dev, scsi_cmd* cmd, uint64_t lba, uint32_t blocks) {
    uint8_t* buf = conn->transfer_buf.get();
    uint32_t bytes = blocks * 512;
    conn->read_list.clear();
    conn->read_hold.blocks.clear();
    if (blocks) {
        int rc = bdrv_read_sg(dev, lba, blocks, buf, &conn->read_hold, &conn->read_list,
                              kReadPieceEntries);
        if (rc != 0) {
            mylog("%s LUN %d: READ of %u blocks at %llu failed (%d)", conn->client_ip.c_str(), dev->lun,
                  blocks, static_cast<unsigned long long>(lba), rc);
            if (!ends_command_only(rc)) return rc;
            storage_failure(conn, dev, cmd, rc);
            return 0;
        }
        conn->bytes_read.fetch_add(bytes, std::memory_order_relaxed);
    }
    if (conn->read_list.empty()) conn->read_list.push_back({0, buf});
    cmd->send_data = conn->read_list.data();
    cmd->send_sg_len = static_cast<int>(conn->read_list.size());
    cmd->input = 1;
    cmd->length = bytes;
    cmd->status = 0;
    return 0;
}

// A WRITE that is answered with CHECK CONDITION: the data the initiator
// sends for it is taken and dropped, so the next PDU is read in step and the
// session goes on. 0, or -1 when the data could not be collected.
int refuse_write(Tclient_head* conn, block_device* dev, scsi_cmd* cmd, asc_pair asc) {
    uint8_t* buf = conn->transfer_buf.get();
    for (uint32_t left = cmd->trans_len; left > 0;) {
        sg_entry sg{std::min(left, kTransferBufferSize), buf};
        // A DataSN fault (1) changes nothing: the command fails anyway.
        const int rc = target_transfer_data(conn, cmd, &sg, 1);
        if (rc == -2) break;  // aborted by a task management request
        if (rc < 0) {
            mylog("target_transfer_data() failed, %p/%p, %d, %s\n", static_cast<void*>(&sg),
                  static_cast<void*>(buf), static_cast<int>(sg.len), conn->client_ip.c_str());
            return -1;
        }
        left -= sg.len;
    }
    check_condition(conn, dev, cmd, kIllegalRequest, asc);
    return 0;
}

// VERIFY(10)/(16). Without BYTCHK nothing is read (the partition is not a
// medium that can go bad under us); with BYTCHK 01b the initiator sends the
// blocks and they are compared with what this client reads from the disk.
int verify(Tclient_head* conn, block_device* dev, scsi_cmd* cmd, int lun, uint64_t lba,
           uint32_t count) {
    const uint8_t bytchk = (cmd->cdb[1] >> 1) & 0x03;
    const uint64_t size = lun_size(conn, lun);
    asc_pair asc = kNoAdditionalSense;
    if (cmd->cdb[1] & 0xE0)  // VRPROTECT: no protection information here
        asc = kInvalidFieldInCdb;
    else if (lba >= size || count > size - lba)
        asc = kLbaOutOfRange;
    if (asc.asc != 0) {
        if (bytchk) return refuse_write(conn, dev, cmd, asc);
        check_condition(conn, dev, cmd, kIllegalRequest, asc);
        return 0;
    }
    if (bytchk == 0 || count == 0) {
        no_data(cmd);
        return 0;
    }
    if (bytchk != 1 || uint64_t(cmd->trans_len) < uint64_t(count) * 512)
        return refuse_write(conn, dev, cmd, kInvalidFieldInCdb);
    uint8_t* buf = conn->transfer_buf.get();
    std::vector<uint8_t> disk(size_t(std::min(count, kBufBlocks)) * 512);
    bool same = true;
    for (uint32_t done = 0; done < count;) {
        const uint32_t piece = std::min(count - done, kBufBlocks);
        sg_entry sg{piece * 512, buf};
        const int rc = target_transfer_data(conn, cmd, &sg, 1);
        if (rc == -2) {  // aborted by a task management request: no answer
            no_data(cmd);
            return 0;
        }
        if (rc < 0) return -1;
        if (rc == 1) {
            data_sequence_error(conn, dev, cmd);
            return 0;
        }
        if (same) {
            const int rc = bdrv_read(dev, lba + done, piece, disk.data());
            if (rc != 0) {
                mylog("%s LUN %d: VERIFY read of %u blocks at %llu failed (%d)", conn->client_ip.c_str(),
                      dev->lun, piece, static_cast<unsigned long long>(lba + done), rc);
                if (!ends_command_only(rc)) return rc;
                storage_failure(conn, dev, cmd, rc);  // the rest of the data is taken and dropped
                return 0;
            }
            same = std::memcmp(disk.data(), buf, size_t(piece) * 512) == 0;
        }
        done += piece;
    }
    if (same) {
        no_data(cmd);
        cmd->data_len = count * 512;
    } else {
        check_condition(conn, dev, cmd, kMiscompare, kMiscompareDuringVerify);
    }
    return 0;
}

}  // namespace

std::string lun_serial(const std::string& target_name, int lun,
                       const std::string& backing_identity) {
    // FNV-1a over the three parts; stable across runs and builds.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](const std::string& s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ull;
        }
        h ^= 0xFF;
        h *= 1099511628211ull;
    };
    mix(target_name);
    mix(std::to_string(lun));
    mix(backing_identity);
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(h));
    return text;
}

int cmd_lun_index(const scsi_cmd* cmd) { return static_cast<int>((cmd->lun >> 32) & 0xFF); }

int disk_read(Tclient_head* conn, block_device* dev, scsi_cmd* cmd, uint64_t lba, uint32_t count,
              int lun) {
    try {
        conn->read_more = nullptr;
        const uint64_t size = lun_size(conn, lun);
        if (lba >= size || count > size - lba) {
            mylog("read end media, %d\n", lun);
            check_condition(conn, dev, cmd, kIllegalRequest, kLbaOutOfRange);
            return 0;
        }
        if (count == 0) {
            no_data(cmd);
            return 0;
        }
        if (count > kMaxTransferBlocks) {  // beyond the Block Limits page
            check_condition(conn, dev, cmd, kIllegalRequest, kInvalidFieldInCdb);
            return 0;
        }
        const uint32_t piece = std::min(count, kBufBlocks);
        const bool last = piece == count;
        int rc = place_piece(conn, dev, cmd, lba, piece);
        if (rc != 0 || cmd->status != kGood) return rc;
        cmd->data_len = count * 512;
        conn->rd.lun = lun;
        conn->rd.next_lba = lba + piece;
        conn->rd.blocks_left = count - piece;
        if (!last) conn->read_more = disk_read_more;
        return 0;
    } catch (const std::exception&) {
        mylog("%s,disk_read error %d ", dev->overlay_path.c_str(), 5);
        return -1;
    }
}

int disk_read_more(Tclient_head* conn, scsi_cmd* cmd) {
    const int lun = conn->rd.lun;
    if (lun < 0 || static_cast<size_t>(lun) >= conn->devices.size() || !conn->devices[lun])
        return -1;
    block_device* dev = conn->devices[lun];
    try {
        const uint32_t piece = std::min(conn->rd.blocks_left, kBufBlocks);
        if (piece == 0) {
            conn->read_more = nullptr;
            return -1;
        }
        // A piece that cannot be read ends the command with CHECK CONDITION
        // after the data already sent (the session goes on).
        int rc = place_piece(conn, dev, cmd, conn->rd.next_lba, piece);
        if (rc != 0 || cmd->status != kGood) {
            conn->read_more = nullptr;
            return rc;
        }
        conn->rd.next_lba += piece;
        conn->rd.blocks_left -= piece;
        if (conn->rd.blocks_left == 0) conn->read_more = nullptr;  // this is the last piece
        return 0;
    } catch (const std::exception&) {
        mylog("%s,disk_read error %d ", dev->overlay_path.c_str(), 6);
        return -1;
    }
}

int disk_write(Tclient_head* conn, block_device* dev, scsi_cmd* cmd, int lun, uint64_t lba,
               uint32_t count) {
    try {
        const uint64_t size = lun_size(conn, lun);
        if (lba >= size || count > size - lba) {
            mylog("write end media, %s:%d:\n", conn->client_ip.c_str(), lun);
            return refuse_write(conn, dev, cmd, kLbaOutOfRange);
        }
        if (count == 0) {
            no_data(cmd);
            return 0;
        }
        if (count > kMaxTransferBlocks) return refuse_write(conn, dev, cmd, kInvalidFieldInCdb);
        // Only whole blocks the initiator announced are stored; a shorter or
        // longer expected length shows as a residual (RFC 3720 10.4.1) and
        // the session engine takes any data beyond the blocks.
        const uint32_t store = std::min<uint64_t>(count, cmd->trans_len / 512);
        if (store < count)
            mylog("write of %u blocks with %u bytes expected, %s:%d", count, cmd->trans_len,
                  conn->client_ip.c_str(), lun);
        uint8_t* buf = conn->transfer_buf.get();
        uint32_t done = 0;
        while (done < store) {
            const uint32_t piece = std::min(store - done, kBufBlocks);
            sg_entry sg{piece * 512, buf};
            const int got = target_transfer_data(conn, cmd, &sg, 1);
            if (got == -2) {  // aborted by a task management request: no answer
                no_data(cmd);
                return 0;
            }
            if (got < 0) {
                mylog("target_transfer_data() failed, %p/%p, %d, %s\n", static_cast<void*>(&sg),
                      static_cast<void*>(buf), piece * 512, conn->client_ip.c_str());
                return -1;
            }
            if (got == 1) {
                data_sequence_error(conn, dev, cmd);
                return 0;
            }
            int rc = bdrv_write(dev, lba + done, piece, buf);
            if (rc != 0) {
                mylog("%s LUN %d: WRITE of %u blocks at %llu not stored (%d)", conn->client_ip.c_str(), lun,
                      piece, static_cast<unsigned long long>(lba + done), rc);
                if (!ends_command_only(rc)) return rc;
                // The overlay is sound: the write fails, the rest of its data
                // is taken and dropped, and the session goes on.
                storage_failure(conn, dev, cmd, rc);
                return 0;
            }
            conn->bytes_written.fetch_add(uint64_t(piece) * 512, std::memory_order_relaxed);
            done += piece;
        }
        const int pause = g_write_pause_ms.load(std::memory_order_relaxed);
        if (pause > 0 && store > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        no_data(cmd);
        cmd->data_len = count * 512;
        return 0;
    } catch (const std::exception&) {
        mylog("disk_write error %s", conn->client_ip.c_str());
        return -1;
    }
}

int device_command(Tclient_head* conn, scsi_cmd* cmd) {
    try {
        const int lun = cmd_lun_index(cmd);
        block_device* dev =
            static_cast<size_t>(lun) < conn->devices.size() ? conn->devices[lun] : nullptr;
        if (dev && !overlay_is_open(dev)) {
            dev->opened = 1;
            const int rc = dev_open(conn, dev, lun);
            if (rc != 1) {
                if (!store_failure_is_transient(rc)) return rc;
                // Not the overlay's fault: this command fails, the next one
                // tries again, and the overlay file stays as it was.
                cmd->input = 0;
                storage_failure(conn, dev, cmd, rc);
                return 0;
            }
        }
        const uint8_t* cdb = cmd->cdb;
        const uint8_t op = cdb[0];
        cmd->status = 0;
        cmd->input = 0;
        cmd->length = 0;
        cmd->send_sg_len = 0;
        conn->read_more = nullptr;

        // Commands that need no disk behind the LUN.
        switch (op) {
            case kInquiry:
                inquiry(conn, dev, cmd, lun);
                return 0;
            case kReportLuns:
                report_luns(conn, cmd);
                return 0;
            case kRequestSense:
                request_sense(conn, dev, cmd);
                return 0;
            default:
                break;
        }
        if (!dev) {
            check_condition(conn, dev, cmd, kIllegalRequest, kLunNotSupported);
            return 0;
        }

        switch (op) {
            case kTestUnitReady:
            case kStartStopUnit:
            case kPreventAllowMediumRemoval:
            case kSynchronizeCache10:  // the overlay is write-through
                no_data(cmd);
                return 0;
            case kRead6:
            case kWrite6: {
                const uint64_t lba = uint64_t(cdb[1] & 0x1F) << 16 | get16(cdb + 2);
                uint32_t count = cdb[4];
                if (count == 0) {
                    mylog("len is 0");
                    count = 256;
                }
                if (op == kWrite6) return disk_write(conn, dev, cmd, lun, lba, count);
                const int rc = disk_read(conn, dev, cmd, lba, count, lun);
                if (rc != 0) mylog("disk_read() failed 6\n");
                return rc;
            }
            case kRead10:
            case kWrite10:
            case kRead16:
            case kWrite16: {
                const bool is16 = op == kRead16 || op == kWrite16;
                const uint64_t lba = is16 ? get64(cdb + 2) : get32(cdb + 2);
                const uint32_t count = is16 ? get32(cdb + 10) : get16(cdb + 7);
                const bool write = op == kWrite10 || op == kWrite16;
                if (cdb[1] & 0xE0) {  // RDPROTECT/WRPROTECT: no protection information here
                    if (write) return refuse_write(conn, dev, cmd, kInvalidFieldInCdb);
                    check_condition(conn, dev, cmd, kIllegalRequest, kInvalidFieldInCdb);
                    return 0;
                }
                if (write) return disk_write(conn, dev, cmd, lun, lba, count);
                const int rc = disk_read(conn, dev, cmd, lba, count, lun);
                if (rc != 0) mylog(is16 ? "disk_read() failed 16\n" : "disk_read() failed 10\n");
                return rc;
            }
            case kVerify10:
                return verify(conn, dev, cmd, lun, get32(cdb + 2), get16(cdb + 7));
            case kVerify16:
                return verify(conn, dev, cmd, lun, get64(cdb + 2), get32(cdb + 10));
            case kModeSense6:
                mode_sense6(conn, cmd, lun);
                return 0;
            case kReadCapacity10:
                read_capacity10(conn, cmd, lun);
                return 0;
            case kServiceActionIn16:
                read_capacity16(conn, dev, cmd, lun);
                return 0;
            default:
                mylog("UNKNOWN SCSI OPCODE 0x%x\n", op);
                check_condition(conn, dev, cmd, kIllegalRequest, kInvalidOpcode);
                return 0;
        }
    } catch (const std::exception&) {
        mylog("device_command err %s", conn->client_ip.c_str());
        return -1;
    }
}
