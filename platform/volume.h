// Positional I/O on volumes, image files and overlay files, and the map from
// drive letters to the devices that stand behind them on this machine.
// No OS header here; handles are opaque integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace plat {

// An open volume or file. kNoFile means "not open".
using file_handle = std::intptr_t;
inline constexpr file_handle kNoFile = -1;

// Replaces the drive-letter map: letter (either case) -> block device or
// image file path. Partition paths of the form "\\.\D:" open the mapped path;
// a letter missing from the map fails to open with kErrNotFound.
// Thread-safe (the map is copied under a lock).
void set_drive_map(const std::map<char, std::string>& letter_to_device);

// The path that a partition path "\\.\X:" stands for, or the path unchanged
// when it is not a partition path. Empty when the letter is not mapped.
std::string resolve_volume_path(const std::string& path);

// Opens a partition path or an image file for reading. The shared disks are
// never written, so the handle is read-only. 0 and *out set, or a negative
// plat code (kErrNotFound for an unmapped letter). The caller closes *out.
[[nodiscard]] int volume_open(const std::string& path, file_handle* out);

// Size in bytes of an open volume: the device size for a block device, the
// file size for a regular file. 0 or a negative plat code.
[[nodiscard]] int volume_size(file_handle h, uint64_t* out);

// Opens an existing file for reading and writing. write_through: every write
// reaches the device before the call returns (O_DSYNC / FILE_FLAG_WRITE_THROUGH).
// 0 and *out set, or a negative plat code.
[[nodiscard]] int file_open_rw(const std::string& path, bool write_through, file_handle* out);

// Whether writes through h reach the device before they return, as the
// system reports it for the open handle (O_DSYNC / FILE_WRITE_THROUGH).
// 0 and *on set, or a negative plat code.
[[nodiscard]] int file_write_through(file_handle h, bool* on);

// Creates a file (truncating an existing one), permission 0644, open for
// reading and writing. 0 and *out set, or a negative plat code.
[[nodiscard]] int file_create(const std::string& path, file_handle* out);

// Reads up to len bytes at offset; retries short reads until len bytes or the
// end of the file. Returns the bytes read (less than len only at the end of
// the file), or a negative plat code. len must not exceed INT32_MAX.
// Thread-safe for distinct handles and for concurrent reads of one handle.
[[nodiscard]] int file_pread(file_handle h, void* buf, size_t len, uint64_t offset);

// Writes len bytes at offset, retrying partial writes. Returns len or a
// negative plat code. len must not exceed INT32_MAX.
[[nodiscard]] int file_pwrite(file_handle h, const void* buf, size_t len, uint64_t offset);

// Current size in bytes of an open file. 0 or a negative plat code.
[[nodiscard]] int file_size(file_handle h, uint64_t* out);

// Size in bytes of the file at path. 0 or a negative plat code.
[[nodiscard]] int path_file_size(const std::string& path, uint64_t* out);

// Deletes the file at path. 0 or a negative plat code.
[[nodiscard]] int file_delete(const std::string& path);

// Benchmarks only (bench/README.md): volumes opened from now on read as
// slowly as one hard disk under them all: one read at a time, at
// bytes_per_second, plus seek_us for a read that does not continue the one
// before. 0 turns it off for every read. On Windows the read-ahead's
// overlapped reads are not slowed. Thread-safe.
void volume_simulate_disk(uint64_t bytes_per_second, uint32_t seek_us);

// Closes h if open and sets it to kNoFile. Safe to call twice.
void file_close(file_handle* h);

}  // namespace plat
