// A lock that one process at a time holds on a file, for as long as it keeps
// it: the game menu holds its records database's lock while it runs, so a
// second menu or a key change can see the file is in use. The system drops
// the lock of a process that ends, however it ends. No OS header here.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

using file_lock = std::intptr_t;
inline constexpr file_lock kNoFileLock = -1;

// Takes the lock of path (the file is created, empty, when missing) without
// waiting. 0 and *out set; kErrInUse when another holder has it (another
// process, or another take in this one); another negative plat code when the
// file cannot be opened. Thread-safe.
[[nodiscard]] int file_lock_try(const std::string& path, file_lock* out);

// Gives the lock back and sets *lock to kNoFileLock. Safe on kNoFileLock.
void file_lock_release(file_lock* lock);

}  // namespace plat
