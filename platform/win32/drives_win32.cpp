// The drive letters of this machine: GetLogicalDrives and GetDriveTypeW, with
// the volume label and file system of the fixed ones.
#include "platform/drives.h"

#include <windows.h>

namespace plat {
std::string from_wide(const std::wstring& w);

namespace {

drive_kind kind_of(UINT type) {
    switch (type) {
        case DRIVE_FIXED:
            return kDriveFixed;
        case DRIVE_REMOVABLE:
            return kDriveRemovable;
        case DRIVE_REMOTE:
            return kDriveRemote;
        case DRIVE_CDROM:
            return kDriveOptical;
        case DRIVE_RAMDISK:
            return kDriveRam;
        default:
            return kDriveOther;
    }
}

}  // namespace

std::vector<system_drive> system_drives() {
    std::vector<system_drive> out;
    // No "insert a disk" box for a drive without its medium.
    const UINT old_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const DWORD mask = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        if (!(mask & (1u << i))) continue;
        const wchar_t root[] = {static_cast<wchar_t>(L'A' + i), L':', L'\\', 0};
        system_drive d;
        d.letter = static_cast<char>('A' + i);
        d.kind = kind_of(GetDriveTypeW(root));
        if (d.kind == kDriveFixed) {
            wchar_t label[MAX_PATH + 1] = {};
            wchar_t fs[MAX_PATH + 1] = {};
            if (GetVolumeInformationW(root, label, MAX_PATH + 1, nullptr, nullptr, nullptr, fs,
                                      MAX_PATH + 1)) {
                d.label = from_wide(label);
                d.file_system = from_wide(fs);
            }
        }
        out.push_back(std::move(d));
    }
    SetErrorMode(old_mode);
    return out;
}

}  // namespace plat
