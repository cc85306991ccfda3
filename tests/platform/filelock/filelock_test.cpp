// One holder at a time: a second take fails with kErrInUse until the first
// gives the lock back; the lock file is made when missing.
#include "platform/filelock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "platform/error.h"

namespace fs = std::filesystem;

TEST(FileLock, OneHolderAtATime) {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("qvlock-" + std::to_string(rd()));
    fs::create_directories(dir);
    const std::string path = (dir / "records.lock").string();

    plat::file_lock a = plat::kNoFileLock, b = plat::kNoFileLock;
    ASSERT_EQ(plat::file_lock_try(path, &a), 0);
    EXPECT_NE(a, plat::kNoFileLock);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(plat::file_lock_try(path, &b), plat::kErrInUse);
    EXPECT_EQ(b, plat::kNoFileLock);
    plat::file_lock_release(&a);
    EXPECT_EQ(a, plat::kNoFileLock);
    plat::file_lock_release(&a);  // twice is harmless
    ASSERT_EQ(plat::file_lock_try(path, &b), 0);
    plat::file_lock_release(&b);

    plat::file_lock c = plat::kNoFileLock;
    EXPECT_LT(plat::file_lock_try((dir / "no-such-folder" / "x.lock").string(), &c), 0);
    EXPECT_EQ(c, plat::kNoFileLock);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
