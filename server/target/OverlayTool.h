// `sharetgt overlay ...`: the operator's tools for the clients' overlay
// files (list, info, check, rm, commit). They read the files themselves
// (read-only, never through the block layer, which may re-create a file).
// rm and commit act on an overlay only under its file lock, which a running
// server holds on every overlay it has open (so a server reached through
// another command channel, or paused, is safe from them too), and refuse
// while the server of this program folder has its client connected or does
// not answer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/volume.h"

// How long rm and commit wait for the server's answer about a client
// (default 10000 ms); no answer refuses.
extern int g_overlay_tool_wait_ms;

// The steps with which `overlay commit` makes the new image durable, in the
// order it takes them: flush the new file, rename it to the image's name
// (never over an existing file), flush the folder. Tests replace entries to
// watch the order or to fail one; the defaults are plat::file_sync,
// plat::file_rename_new and plat::dir_sync.
struct overlay_commit_io {
    int (*sync)(plat::file_handle h);
    int (*rename)(const std::string& from, const std::string& to);
    int (*sync_dir)(const std::string& folder);
};
extern overlay_commit_io g_commit_io;

// What a look at one overlay file found.
struct overlay_report {
    std::string path;
    uint64_t file_bytes = 0;
    std::string last_write;      // local date and time of the last change
    std::string backing;         // the base device named in the header
    uint64_t disk_bytes = 0;     // virtual size from the header
    uint64_t l1_entries = 0;
    uint64_t l2_tables = 0;      // tables the L1 table points at
    uint64_t sectors = 0;        // allocated sectors (clusters referenced)
    std::vector<std::string> damage;  // empty when the tables are consistent
};

// Reads and checks the file at path: header sane, L1 table inside the file,
// every L2 table and cluster inside the file, past the L1 table, clusters on
// 512-byte boundaries, no cluster referenced twice or overlapping a table.
// Returns 0 (report filled; damage may be non-empty) or -1 when the file
// cannot be read (report.damage says why).
int overlay_inspect(const std::string& path, overlay_report* report);

// Calls fn(sector, 512 bytes) for every sector the overlay holds, in file
// order of the L2 tables. -1 when the file cannot be read or is damaged.
int overlay_for_each_sector(const std::string& path,
                            const std::function<int(uint64_t sector, const uint8_t* data)>& fn);

// Name rule of the overlay files: <address><LUN>.dat with LUN a single digit
// 0..7 (the last digit before ".dat"). Splits a file name; false when it is
// not an overlay name.
bool overlay_split_name(const std::string& file_name, std::string* address, int* lun);

// The `overlay` command with its words after "overlay" (e.g. {"info",
// "10.0.0.5"}). Output to out, refusals and faults to err. Exit code: 0
// done, 1 refused / nothing found / damage found, 2 bad arguments.
int overlay_command(const std::vector<std::string>& words, std::FILE* out, std::FILE* err);
