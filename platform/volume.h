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

// Opens the file at path for reading and writing, creating it empty
// (permission 0644) when there is none; an existing file is never truncated.
// write_through as for file_open_rw. 0 and *out set, or a negative plat code.
[[nodiscard]] int file_open_always_rw(const std::string& path, bool write_through,
                                      file_handle* out);

// Opens an existing file for reading only, letting everyone else read, write
// and delete it meanwhile (so the holder may delete it itself). 0 and *out
// set, or a negative plat code.
[[nodiscard]] int file_open_read(const std::string& path, file_handle* out);

// Takes the file lock of the file open as h, without waiting: one lock per
// file, whoever holds it, in this process or another (an advisory lock of
// the whole file on POSIX, a lock of one byte far past any data with
// LockFileEx on Windows, so it blocks no read or write). The server holds it
// on every overlay it has open; the overlay tools take it before they read,
// change or remove one. It is held until file_unlock or until h is closed.
// path: the name h was opened by; the lock is only taken while path still
// names h's file. 0 locked; kErrInUse another handle holds it; kErrNotFound
// the file was removed or replaced at path since h was opened (nothing held:
// open again); another negative plat code. Thread-safe for distinct handles.
[[nodiscard]] int file_lock(file_handle h, const std::string& path);

// Releases the lock file_lock took through h (nothing when it holds none).
void file_unlock(file_handle h);

// Makes what was written through h durable: its data and its size reach the
// device before this returns (fsync / FlushFileBuffers). 0 or a negative
// plat code.
[[nodiscard]] int file_sync(file_handle h);

// Renames the file from to to (same folder or volume), refusing with
// kErrInUse when to exists; never replaces a file. On Windows the rename is
// written through before this returns. 0 or a negative plat code.
[[nodiscard]] int file_rename_new(const std::string& from, const std::string& to);

// Makes the entries of the folder (names created, renamed or removed in it)
// durable: fsync of the folder on POSIX; on Windows a flush of the folder
// where the file system allows one (a rename there is written through
// already). 0 or a negative plat code.
[[nodiscard]] int dir_sync(const std::string& folder);

// Reads up to len bytes at offset; retries short reads until len bytes or the
// end of the file. Returns the bytes read (less than len only at the end of
// the file), or a negative plat code. len must not exceed INT32_MAX.
// Thread-safe for distinct handles and for concurrent reads of one handle.
[[nodiscard]] int file_pread(file_handle h, void* buf, size_t len, uint64_t offset);

// Writes len bytes at offset, retrying partial writes. Returns len or a
// negative plat code. len must not exceed INT32_MAX.
[[nodiscard]] int file_pwrite(file_handle h, const void* buf, size_t len, uint64_t offset);

// Sets the size of the file open as h (cutting it or adding zeros at the
// end). 0 or a negative plat code.
[[nodiscard]] int file_truncate(file_handle h, uint64_t size);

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
