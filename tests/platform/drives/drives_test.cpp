// The machine's drive letters: none where the system has none; on Windows
// (Wine included) the system drive C: is a fixed drive with its file system.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/drives.h"
#include "platform/system.h"

TEST(SystemDrives, LettersInOrderAndTheSystemDriveIsFixed) {
    const std::vector<plat::system_drive> drives = plat::system_drives();
    if (plat::path_sep() == '/') {
        EXPECT_TRUE(drives.empty());
        return;
    }
    ASSERT_FALSE(drives.empty());
    for (size_t i = 0; i < drives.size(); ++i) {
        EXPECT_GE(drives[i].letter, 'A');
        EXPECT_LE(drives[i].letter, 'Z');
        if (i > 0) {
            EXPECT_LT(drives[i - 1].letter, drives[i].letter);
        }
        if (drives[i].kind != plat::kDriveFixed) {
            EXPECT_TRUE(drives[i].file_system.empty());
        }
    }
    const char* system_drive = std::getenv("SystemDrive");
    const char want = system_drive && *system_drive ? system_drive[0] : 'C';
    bool found = false;
    for (const plat::system_drive& d : drives) {
        if (d.letter != want) continue;
        found = true;
        EXPECT_EQ(d.kind, plat::kDriveFixed);
        EXPECT_FALSE(d.file_system.empty());
    }
    EXPECT_TRUE(found) << "no " << want << ":";
}
