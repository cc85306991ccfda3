// File reading and std::filesystem paths on the programs' UTF-8 path texts:
// a folder or file named in Chinese is found, read and listed as itself.
#include "platform/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/error.h"
#include "platform/fspath.h"

namespace fs = std::filesystem;

namespace {

class SystemFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("qvsys-" + std::to_string(rd()));
        fs::create_directories(root_);
        // A café's program folder.
        cafe_ = plat::fs_text(root_) + plat::path_sep() + "网吧" + plat::path_sep();
        ASSERT_EQ(plat::make_dirs(cafe_), 0);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
    std::string cafe_;
};

TEST_F(SystemFiles, ReadFileGivesTheBytesOrSaysWhyNot) {
    const std::string bytes("[iscsi]\r\nchap_user=\xCD\xF8\xB0\xC9\r\n\0tail", 31);
    const std::string file = cafe_ + "qv_game.ini";
    ASSERT_EQ(plat::replace_file(file, bytes.data(), bytes.size()), 0);
    ASSERT_EQ(plat::replace_file(cafe_ + "空.txt", "", 0), 0);
    struct Case {
        std::string path;
        int rc;
        std::string bytes;
    } cases[] = {
        {file, 0, bytes},
        {cafe_ + "空.txt", 0, ""},
        {cafe_ + "没有.ini", plat::kErrNotFound, ""},
        {cafe_ + "没有" + plat::path_sep() + "qv_game.ini", plat::kErrNotFound, ""},
        {cafe_, plat::kErrInvalid, ""},
    };
    for (const Case& c : cases) {
        std::string got = "untouched";
        EXPECT_EQ(plat::read_file(c.path, &got), c.rc) << c.path;
        EXPECT_EQ(got, c.bytes) << c.path;
    }
}

TEST_F(SystemFiles, FilesystemPathsKeepChineseNames) {
    const std::string image = cafe_ + "游戏盘 1.img";
    ASSERT_EQ(plat::replace_file(image, "x", 1), 0);
    // Found by std::filesystem under its own name, and back as the same text.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(plat::fs_path(cafe_)))
        names.push_back(plat::fs_text(e.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{"游戏盘 1.img"});
    EXPECT_TRUE(fs::is_regular_file(plat::fs_path(image)));
    EXPECT_EQ(fs::file_size(plat::fs_path(image)), 1u);
    EXPECT_EQ(plat::fs_text(plat::fs_path(image)), image);
    // The C++ streams open it by that path too.
    std::ifstream in(plat::fs_path(image), std::ios::binary);
    EXPECT_EQ(in.get(), 'x');
}

}  // namespace
