// SCSI disk emulation: executes one SCSI command against one LUN of a
// connection (direct-access block device, 512-byte blocks) and leaves in the
// command record what the session engine sends back.
//
// What the session engine finds in the record after device_command returned 0:
// - GOOD with data (input 1): send_data/send_sg_len/length describe it. Small
//   answers are in conn->data_buf (send_sg_len 0). READ data is in the
//   connection's transfer buffer, described by a one-entry list
//   (send_sg_len 1) that lives in the block_device until the next command.
// - GOOD without data: input 0, length 0.
// - CHECK CONDITION (status 0x02): input 0; send_data = conn->data_buf holding
//   the SCSI Response data segment: 2-byte big-endian SenseLength (18), then
//   18 bytes of fixed-format sense data; length 20, send_sg_len 0.
// - data_len: with GOOD, the bytes the CDB itself moves (data-in: the answer
//   cut to its allocation length, or blocks x 512; data-out: blocks x 512).
//   The session engine reports the difference to the expected data transfer
//   length as a residual and never sends more than either.
//
// READs larger than the transfer buffer (kTransferBufferSize) are served in
// pieces: device_command places the first piece and sets conn->read_more and
// conn->rd. After sending every byte of the prepared piece while the initiator
// still expects data, the Data-In sender calls conn->read_more(conn, cmd) with
// cmd->bytes_sent = bytes sent so far; it places the next piece in the same
// buffer and describes it exactly as above; after the last piece it clears
// conn->read_more.
//
// WRITEs larger than the transfer buffer are collected with
// target_transfer_data one buffer-sized piece at a time and stored after each.
// Only the whole blocks within the expected data transfer length are
// collected and stored; the session engine takes and drops the rest. A
// Data-Out out of DataSN order ends the command with CHECK CONDITION, ABORTED
// COMMAND / PROTOCOL SERVICE CRC ERROR (0x0B/0x47/0x05), nothing more stored.
//
// DPO and FUA are accepted and announced (DPOFUA in the MODE SENSE
// device-specific parameter): overlay writes are write-through.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct Tclient_head;
struct scsi_cmd;
struct block_device;

// Pause after each successful WRITE, in milliseconds; throttles a client's
// write rate. The service sets it from [srvesw] write_pause_ms (0..1000).
constexpr int kWritePauseMsDefault = 10;
constexpr int kWritePauseMsMax = 1000;
extern std::atomic<int> g_write_pause_ms;

// Largest transfer one command may ask for, in blocks: the expected data
// transfer length of a command is a 32-bit byte count. Stated in the Block
// Limits VPD page; larger pieces than the buffer are served piecewise.
constexpr uint32_t kMaxTransferBlocks = 0xFFFFFFFFu / 512;

// LUN index of a command: the second byte of its single-level LUN field.
int cmd_lun_index(const scsi_cmd* cmd);

// Executes cmd on LUN cmd_lun_index(cmd) of conn. Opens the LUN's overlay at
// its first command. 0 when an answer is ready (GOOD or CHECK CONDITION, see
// above); otherwise the failure code that ends the session: -1 read failure,
// fault or data-out transfer failure; a dev_open code (0, -1, -4..-23); the
// overlay's code (-4) for a failed store. Connection thread only.
[[nodiscard]] int device_command(Tclient_head* conn, scsi_cmd* cmd);

// Places the first piece of a READ of count blocks at lba (range-checked:
// CHECK CONDITION LOGICAL BLOCK ADDRESS OUT OF RANGE, returning 0; more than
// kMaxTransferBlocks: INVALID FIELD IN CDB). count 0 at a valid LBA completes
// GOOD with no data. 0, or bdrv_read's code. Connection thread only.
[[nodiscard]] int disk_read(Tclient_head* conn, block_device* dev, scsi_cmd* cmd, uint64_t lba,
                            uint32_t count, int lun);

// The next piece of a READ, as conn->read_more. 0 or bdrv_read's code (-1
// when no READ is in progress). Connection thread only.
[[nodiscard]] int disk_read_more(Tclient_head* conn, scsi_cmd* cmd);

// Collects and stores a WRITE of count blocks at lba, piece by piece (at most
// the whole blocks within trans_len); then pauses g_write_pause_ms. count 0
// completes GOOD. A WRITE past the end of the disk has its data taken and
// dropped and completes with CHECK CONDITION (the session goes on). 0; -1
// transfer failure or fault; the overlay's code when a store fails.
// Connection thread only.
[[nodiscard]] int disk_write(Tclient_head* conn, block_device* dev, scsi_cmd* cmd, int lun,
                             uint64_t lba, uint32_t count);

// Unit serial number of a LUN (16 hexadecimal digits): stable across
// restarts, derived from the target name, the LUN and the backing device.
std::string lun_serial(const std::string& target_name, int lun,
                       const std::string& backing_identity);
