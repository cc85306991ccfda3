// The machine's own drive letters, for the console's choice of a shared disk.
// No OS header here.
#pragma once

#include <string>
#include <vector>

namespace plat {

// What kind of volume a drive letter stands for.
enum drive_kind : int {
    kDriveFixed = 0,      // a partition of a local disk: what a shared disk normally is
    kDriveRemovable = 1,  // USB stick, card reader
    kDriveRemote = 2,     // a network share
    kDriveOptical = 3,    // CD / DVD
    kDriveRam = 4,        // RAM disk
    kDriveOther = 5,      // anything the system cannot say
};

struct system_drive {
    char letter = 0;        // upper case, 'A'..'Z'
    drive_kind kind = kDriveOther;
    std::string label;      // volume label, "" when none or not asked (UTF-8)
    std::string file_system;  // "NTFS", "FAT32", ..., "" when not asked
};

// The drive letters present on this machine (GetLogicalDrives on Windows), in
// letter order. The label and file system are read for fixed drives only, so
// an empty CD drive or a sleeping network share never holds the caller up.
// Empty on systems without drive letters, where the drive map stands in for
// them. Thread-safe.
std::vector<system_drive> system_drives();

}  // namespace plat
