// Start-with-the-system entries written, read back and removed: the Run
// key's values on Windows (in the test machine's registry, under a name of
// the test's own), XDG desktop entries in a scratch folder elsewhere.
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/error.h"
#include "platform/system.h"
#include "platform/fspath.h"

namespace fs = std::filesystem;

namespace {

bool windows() { return plat::path_sep() == '\\'; }

class Autostart : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        name_ = "qvtest-" + std::to_string(rd());
        dir_ = fs::temp_directory_path() / name_;
        fs::create_directories(dir_);
        if (!windows()) {
            ASSERT_EQ(plat::set_env("XDG_CONFIG_HOME", plat::fs_text(dir_)), 0);
        }
    }
    void TearDown() override {
        (void)plat::autostart_set(name_, "", {}, false, false);
        if (!windows()) (void)plat::unset_env("XDG_CONFIG_HOME");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string name_;
    fs::path dir_;
};

TEST_F(Autostart, EntryIsWrittenReadBackAndRemoved) {
    // A program folder with a blank is quoted where the system would
    // otherwise split the path.
    const std::string program = windows() ? "C:\\Program Files\\qvshare\\sharetgt.exe" : "/opt/qvshare/sharetgt";
    const std::string expected = windows() ? "\"" + program + "\" -F" : program + " -F";
    EXPECT_FALSE(plat::autostart_exists(name_));
    EXPECT_EQ(plat::autostart_command(name_), "");

    ASSERT_EQ(plat::autostart_set(name_, program, {"-F"}, true, true), 0);
    EXPECT_TRUE(plat::autostart_exists(name_));
    EXPECT_EQ(plat::autostart_command(name_), expected);
    EXPECT_TRUE(plat::autostart_is(name_, program, {"-F"}));
    EXPECT_FALSE(plat::autostart_is(name_, program, {}));

    // Written again with other data: replaced, not added. An argument with a
    // blank and a trailing separator comes back as one argument.
    const std::string home = windows() ? "D:\\qv share\\" : "/srv/qv share/";
    ASSERT_EQ(plat::autostart_set(name_, program, {"-F", "--home", home}, true, true), 0);
    if (windows()) {
        EXPECT_EQ(plat::autostart_command(name_), "\"" + program + "\" -F --home \"D:\\qv share\\\\\"");
    }
    EXPECT_TRUE(plat::autostart_is(name_, program, {"-F", "--home", home}));
    EXPECT_FALSE(plat::autostart_is(name_, program, {"-F"}));

    ASSERT_EQ(plat::autostart_set(name_, "", {}, false, false), 0);
    EXPECT_FALSE(plat::autostart_exists(name_));
    EXPECT_EQ(plat::autostart_command(name_), "");
    EXPECT_FALSE(plat::autostart_is(name_, program, {"-F"}));
    EXPECT_EQ(plat::autostart_set(name_, "", {}, false, false), 0);  // removing a missing entry is fine
}

TEST_F(Autostart, MissingFolderIsLeftAloneWhenNotToBeCreated) {
    if (windows()) GTEST_SKIP() << "the machine-wide Run key always exists on Windows";
    EXPECT_EQ(plat::autostart_set(name_, "/opt/qvshare/sharetgt", {"-F"}, true, false), plat::kErrNotFound);
    EXPECT_FALSE(fs::exists(dir_ / "autostart"));
    EXPECT_FALSE(plat::autostart_exists(name_));
}

}  // namespace
