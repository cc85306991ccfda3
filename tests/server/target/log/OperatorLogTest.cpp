// A flood of one error is one line and a count; the file is rotated by size
// without losing a line; every message also reaches the echo stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "server/target/Mylog.h"
#include "platform/fspath.h"

namespace fs = std::filesystem;

namespace {

class OperatorLog : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qvoplog-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        path_ = plat::fs_text(dir_ / "mylog.txt");
        mylog_set_path(path_);
    }
    void TearDown() override {
        mylog_flush_repeats(true);  // a pending count or held line goes into this test's file
        mylog_set_path("");
        mylog_set_echo(nullptr);
        mylog_set_rotate_bytes(kLogRotateBytes);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Messages of a file (the part after "date time: "), in order.
    static std::vector<std::string> messages(const std::string& path) {
        std::ifstream f(plat::fs_path(path), std::ios::binary);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(f, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t p = line.find(": ");
            out.push_back(p == std::string::npos ? line : line.substr(p + 2));
        }
        return out;
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(OperatorLog, ARepeatedErrorIsOneLineAndACount) {
    for (int i = 0; i < 100; ++i) mylog("read of %s failed: %s", "/dev/sdb1", "Input/output error");
    mylog("client 10.0.0.5 logged in");
    // Held back as the start of a repeating pair, then written when the run
    // ends without the pair coming round.
    mylog("read of %s failed: %s", "/dev/sdb1", "Input/output error");
    mylog_flush_repeats(true);
    EXPECT_EQ(messages(path_), (std::vector<std::string>{"read of /dev/sdb1 failed: Input/output error",
                                                         "last message repeated 99 more times",
                                                         "client 10.0.0.5 logged in",
                                                         "read of /dev/sdb1 failed: Input/output error"}));
}

// What a Windows initiator whose CHAP secret is wrong causes every few
// seconds: the same few lines again and again. They are written once, then
// counted, and the next different line comes after the count.
TEST_F(OperatorLog, ARepeatingBlockOfLinesIsWrittenOnceAndCounted) {
    const std::vector<std::string> block = {
        "login 10.0.0.5: initiator iqn.1991-05.com.microsoft:pc5, Normal session, LUNs 0, CHAP user room: refused",
        "login_command_t03:rsp.status_class failed", "10.0.0.5 login_command_t03() failed", "execute_t() failed"};
    for (int i = 0; i < 50; ++i)
        for (const std::string& line : block) mylog("%s", line.c_str());
    mylog("client 10.0.0.6 logged in");
    std::vector<std::string> want = block;
    want.push_back("last 4 lines repeated 49 more times");
    want.push_back("client 10.0.0.6 logged in");
    EXPECT_EQ(messages(path_), want);
}

// A repetition that breaks off half way is written after all, in order;
// so is one that stops, once the loop that calls the flush sees a second go
// by without a line (here: the run ends).
TEST_F(OperatorLog, ARepetitionThatBreaksOffIsWrittenInOrder) {
    for (const char* m : {"a", "b", "c", "a", "b", "d", "e", "d"}) mylog("%s", m);
    EXPECT_EQ(messages(path_), (std::vector<std::string>{"a", "b", "c", "a", "b", "d", "e"}));
    mylog_flush_repeats(true);
    EXPECT_EQ(messages(path_), (std::vector<std::string>{"a", "b", "c", "a", "b", "d", "e", "d"}));
}

// A block whose window has passed is counted and then written again, so a
// flood that lasts shows up once per window with its count.
TEST_F(OperatorLog, AFloodIsWrittenAgainOncePerWindow) {
    for (int i = 0; i < 3; ++i) mylog("disk gone");
    mylog_set_repeat_window_ms(0);  // the window has passed
    mylog_flush_repeats(false);
    mylog("disk gone");
    mylog_set_repeat_window_ms(kLogRepeatWindowS * 1000u);
    EXPECT_EQ(messages(path_),
              (std::vector<std::string>{"disk gone", "last message repeated 2 more times", "disk gone"}));
}

// On the journal each line carries its priority; the file does not.
TEST_F(OperatorLog, TheJournalGetsEachLinesPriority) {
    std::FILE* echo = std::tmpfile();
    ASSERT_NE(echo, nullptr);
    mylog_set_echo(echo, true);
    mylog("启动服务!!");
    mylog_warning("unknown key");
    mylog_error("not started");
    mylog_set_echo(nullptr);
    std::rewind(echo);
    char buf[256] = {};
    const size_t got = std::fread(buf, 1, sizeof buf - 1, echo);
    std::fclose(echo);
    EXPECT_EQ(std::string(buf, got), "<6>启动服务!!\n<4>unknown key\n<3>not started\n");
    EXPECT_EQ(messages(path_), (std::vector<std::string>{"启动服务!!", "unknown key", "not started"}));
}

TEST_F(OperatorLog, RotationKeepsEveryRecentLineInOrder) {
    mylog_set_rotate_bytes(2000);
    const int n = 120;  // about 80 bytes a line: several rotations
    for (int i = 0; i < n; ++i) mylog("line %03d %s", i, std::string(50, 'x').c_str());
    // Oldest first: .3, .2, .1, then the current file; together a contiguous tail.
    std::vector<std::string> all;
    for (const char* suffix : {".3", ".2", ".1", ""}) {
        const std::string p = path_ + suffix;
        ASSERT_TRUE(fs::exists(p)) << p;
        EXPECT_LE(fs::file_size(p), 2000u) << p;
        for (const std::string& m : messages(p)) all.push_back(m);
    }
    EXPECT_FALSE(fs::exists(path_ + ".4"));
    ASSERT_FALSE(all.empty());
    const int first = std::stoi(all.front().substr(5, 3));
    for (size_t k = 0; k < all.size(); ++k) {
        char want[16];
        std::snprintf(want, sizeof want, "line %03d", first + static_cast<int>(k));
        EXPECT_EQ(all[k].substr(0, 8), want) << "position " << k;
    }
    EXPECT_EQ(first + static_cast<int>(all.size()), n);
}

TEST_F(OperatorLog, EchoGetsEachMessageWithoutTheDate) {
    std::FILE* echo = std::tmpfile();
    ASSERT_NE(echo, nullptr);
    mylog_set_echo(echo);
    mylog("iscsi_sock_getsockname() failed\n");
    mylog("启动服务!!");
    mylog_set_echo(nullptr);
    std::rewind(echo);
    char buf[256] = {};
    const size_t got = std::fread(buf, 1, sizeof buf - 1, echo);
    std::fclose(echo);
    EXPECT_EQ(std::string(buf, got), "iscsi_sock_getsockname() failed\n启动服务!!\n");
    // The file keeps the dated lines as before.
    const std::vector<std::string> m = messages(path_);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.front(), "iscsi_sock_getsockname() failed");
    EXPECT_EQ(m.back(), "启动服务!!");
}

}  // namespace
