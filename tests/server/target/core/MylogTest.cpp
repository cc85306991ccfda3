// The diagnostic log: line format, and that logging goes on when the process
// has run out of descriptors or the file was removed under it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TargetTestUtil.h"
#include "platform/system.h"
#include "platform/volume.h"
#include "platform/fspath.h"
#include "server/target/Mylog.h"

using namespace target_test;

namespace {

std::string log_text() {
    std::ifstream f(plat::fs_path(mylog_path()), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The text after "YYYY-MM-DD HH:MM:SS: " of every line, endings kept.
std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        end = end == std::string::npos ? text.size() : end + 2;
        std::string line = text.substr(at, end - at);
        EXPECT_GE(line.size(), 21u) << line;
        EXPECT_EQ(line.substr(19, 2), ": ") << line;
        out.push_back(line.size() >= 21 ? line.substr(21) : line);
        at = end;
    }
    return out;
}

// Every line is stamped and ends with one CR LF: a caller's trailing "\n"
// leaves no blank line, and line breaks inside a message start new stamped
// lines instead of a line without a date or one glued to the next.
TEST(Mylog, LinesAreStampedAndEndedOnce) {
    const std::string long_text(3000, 'x');
    struct Case {
        const char* name;
        std::string message;
        std::vector<std::string> written;  // each line after "YYYY-MM-DD HH:MM:SS: "
    } cases[] = {
        {"plain", "启动服务!!", {"启动服务!!\r\n"}},
        {"ends with LF", "iscsi_sock_getsockname() failed\n", {"iscsi_sock_getsockname() failed\r\n"}},
        {"ends with CR LF", "execute_t() failed\r\n", {"execute_t() failed\r\n"}},
        {"holds a CR", "a\rb", {"a\r\n", "b\r\n"}},
        {"two lines", "网络初始化失败\ncannot listen on 0.0.0.0:3260\n", {"网络初始化失败\r\n", "cannot listen on 0.0.0.0:3260\r\n"}},
        {"cut at 1023 characters", long_text, {std::string(1023, 'x') + "\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EXPECT_EQ(mylog("%s", c.message.c_str()), 0);
        mylog("end");  // the line after must start a line of its own
        std::vector<std::string> want = c.written;
        want.push_back("end\r\n");
        EXPECT_EQ(messages(log_text()), want);
    }
}

// The log keeps its file open: a connection that fails for want of
// descriptors must still be able to say so in the log.
TEST(Mylog, KeepsLoggingWhenTheProcessHasNoDescriptorsLeft) {
    if (plat::path_sep() == '\\')
        GTEST_SKIP() << "Windows has no per-process handle limit to lower (a process may hold millions)";
    TempDir dir;
    ASSERT_EQ(mylog("before the descriptors ran out"), 0);
    const uint64_t old_limit = plat::descriptor_limit();
    ASSERT_EQ(plat::set_descriptor_limit(256), 0);
    const std::string target = dir.file("hold.bin");
    { std::ofstream(plat::fs_path(target)) << "x"; }
    plat::set_drive_map({{'H', target}});
    std::vector<plat::file_handle> held;
    for (;;) {
        plat::file_handle h;
        if (plat::volume_open("\\\\.\\H:", &h) != 0) break;
        held.push_back(h);
        ASSERT_LT(held.size(), 1024u) << "the lowered limit did not take effect";
    }
    const int rc = mylog("out of descriptors after %zu handles", held.size());
    for (plat::file_handle& h : held) plat::file_close(&h);
    ASSERT_EQ(plat::set_descriptor_limit(old_limit), 0);
    plat::set_drive_map({});
    EXPECT_EQ(rc, 0);
    EXPECT_NE(log_text().find("out of descriptors after"), std::string::npos);
}

TEST(Mylog, RemovedFileIsCreatedAgainAndFolderChangesAreFollowed) {
    TempDir first;
    ASSERT_EQ(mylog("one"), 0);
    const std::string first_path = mylog_path();
    std::remove(first_path.c_str());
    if (plat::file_exists(first_path))
        GTEST_SKIP() << "this file system keeps a removed file's name while the file is open "
                        "(Wine; Windows without POSIX delete semantics)";
    ASSERT_EQ(mylog("two"), 0);
    EXPECT_EQ(messages(log_text()), std::vector<std::string>{"two\r\n"});
    TempDir second;  // a new program folder: the log follows it
    ASSERT_EQ(mylog("three"), 0);
    EXPECT_NE(mylog_path(), first_path);
    EXPECT_EQ(messages(log_text()), std::vector<std::string>{"three\r\n"});
}

TEST(Mylog, ConcurrentWritersLeaveWholeLines) {
    TempDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) (void)mylog("writer %d line %03d %s", t, i, std::string(100, 'a' + t).c_str());
        });
    for (auto& th : threads) th.join();
    const std::vector<std::string> lines = messages(log_text());
    ASSERT_EQ(lines.size(), 800u);
    for (const std::string& m : lines) {
        ASSERT_EQ(m.size(), std::string("writer 0 line 000 ").size() + 100 + 2) << m;
        const char c = m[std::string("writer 0 line 000 ").size()];
        EXPECT_EQ(m.substr(m.size() - 102, 100), std::string(100, c)) << m;
    }
}

}  // namespace
