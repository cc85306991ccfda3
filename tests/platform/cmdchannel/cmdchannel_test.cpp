// Command channel and signal event: round trips between two threads of one
// process (same user), the failure codes a sender relies on, and the
// stop/reload event semantics the headless loop depends on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <random>
#include <thread>

#include "platform/cmdchannel.h"
#include "platform/detail/cmdframe.h"
#include "platform/error.h"
#include "platform/fspath.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace {

std::string unique_key(const char* tag) {
    std::random_device rd;
    return std::string("/test/") + tag + "/" + std::to_string(rd()) + std::to_string(rd());
}

struct Endpoint {
    plat::cmdchannel* ch = nullptr;
    explicit Endpoint(const std::string& key) { EXPECT_EQ(plat::cmdchannel_open(key, &ch), 0); }
    ~Endpoint() { plat::cmdchannel_close(ch); }
};

struct ReplyCase {
    int number;
    std::string text;
    bool has_reply;
    int reply_number;
    std::string reply_text;
};

// Short test names for CTest instead of a byte dump of the case.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << "cmd" << c.number << "_text" << c.text.size() << (c.has_reply ? "_reply" : "_noreply");
}

class CmdChannelReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(CmdChannelReply, SenderGetsWhatServerAnswered) {
    const ReplyCase& c = GetParam();
    std::string key = unique_key("reply");
    Endpoint ep(key);
    ASSERT_NE(ep.ch, nullptr);
    plat::cmd_request got;
    std::thread server([&] {
        plat::cmd_request req;
        ASSERT_EQ(plat::cmdchannel_wait(ep.ch, 5000, &req), 1);
        got = req;
        EXPECT_EQ(plat::cmdchannel_reply(&req, c.has_reply, c.reply_number, c.reply_text), 0);
        EXPECT_EQ(req.conn, -1);
    });
    int number = -1;
    std::string text = "untouched";
    int rc = plat::cmdchannel_send(key, c.number, c.text, 5000, &number, &text);
    server.join();
    EXPECT_EQ(got.number, c.number);
    EXPECT_EQ(got.text, c.text);
    if (c.has_reply) {
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(number, c.reply_number);
        EXPECT_EQ(text, c.reply_text);
    } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(text, "untouched");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CmdChannelReply,
    ::testing::Values(ReplyCase{128, "192.168.0.21", true, 128, "OK"},
                      ReplyCase{123, "", true, 124, "yes close"},
                      ReplyCase{999, "", false, 0, ""},
                      // 8-bit text (GBK bytes) and embedded zeros pass unchanged
                      ReplyCase{126, std::string("\xc6\xf4\x00\xb6\xaf", 5), true, 126, std::string("\xd6\xd0", 2)},
                      ReplyCase{128, std::string(plat::kCmdTextMax, 'x'), true, 128, std::string(300, 'y')}));

TEST(CmdChannel, SendFailuresAreDistinct) {
    int n = 0;
    std::string t;
    // nobody listens under this key
    EXPECT_EQ(plat::cmdchannel_send(unique_key("none"), 126, "", 1000, &n, &t), plat::kErrNotFound);
    // a server for one key does not answer another (servers with different homes)
    Endpoint other(unique_key("other"));
    EXPECT_EQ(plat::cmdchannel_send(unique_key("none"), 126, "", 1000, &n, &t), plat::kErrNotFound);
    // text over the limit is refused before anything is sent
    std::string key = unique_key("big");
    Endpoint ep(key);
    EXPECT_EQ(plat::cmdchannel_send(key, 128, std::string(plat::kCmdTextMax + 1, 'x'), 1000, &n, &t),
              plat::kErrInvalid);
    plat::cmd_request req;
    EXPECT_EQ(plat::cmdchannel_wait(ep.ch, 0, &req), 0);
}

// The frames themselves: what a peer reads back, and the headers a receiver
// must refuse before it allocates the announced text.
TEST(CmdFrame, FramesReadBackAndBadHeadersAreRefused) {
    namespace d = plat::detail;
    const std::string req = d::cmd_request_frame(-7, "abc");
    ASSERT_EQ(req.size(), d::kCmdRequestHeader + 3);
    int number = 0;
    uint32_t len = 0;
    ASSERT_TRUE(d::cmd_request_header(reinterpret_cast<const unsigned char*>(req.data()), &number, &len));
    EXPECT_EQ(number, -7);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(req.substr(d::kCmdRequestHeader), "abc");

    // A reply beyond the limit is cut to it, and its header says so.
    const std::string rep = d::cmd_reply_frame(true, 128, std::string(plat::kCmdReplyMax + 5, 'y'));
    ASSERT_EQ(rep.size(), d::kCmdReplyHeader + plat::kCmdReplyMax);
    bool has_reply = false;
    ASSERT_TRUE(d::cmd_reply_header(reinterpret_cast<const unsigned char*>(rep.data()), &has_reply, &number, &len));
    EXPECT_TRUE(has_reply);
    EXPECT_EQ(number, 128);
    EXPECT_EQ(len, uint32_t(plat::kCmdReplyMax));
    const std::string none = d::cmd_reply_frame(false, 0, "");
    ASSERT_TRUE(d::cmd_reply_header(reinterpret_cast<const unsigned char*>(none.data()), &has_reply, &number, &len));
    EXPECT_FALSE(has_reply);

    struct Bad {
        const char* what;
        std::string frame;
        bool request;
    };
    std::string long_req = d::cmd_request_frame(1, "");
    d::put32(reinterpret_cast<unsigned char*>(long_req.data()) + 8, plat::kCmdTextMax + 1);
    std::string long_rep = d::cmd_reply_frame(true, 1, "");
    d::put32(reinterpret_cast<unsigned char*>(long_rep.data()) + 12, plat::kCmdReplyMax + 1);
    const Bad bad[] = {
        {"request with a reply's magic", d::cmd_reply_frame(true, 1, "").substr(0, d::kCmdRequestHeader), true},
        {"reply with a request's magic", d::cmd_request_frame(1, "abcd"), false},
        {"request announcing too much text", long_req, true},
        {"reply announcing too much text", long_rep, false},
    };
    for (const Bad& b : bad) {
        const auto* h = reinterpret_cast<const unsigned char*>(b.frame.data());
        EXPECT_FALSE(b.request ? d::cmd_request_header(h, &number, &len)
                               : d::cmd_reply_header(h, &has_reply, &number, &len))
            << b.what;
    }
}

// Windows takes a folder name in any letter case, with either separator,
// with or without its last separator: a named command reaches the server of
// its folder however the operator typed it.
TEST(CmdChannel, EverySpellingOfTheFolderReachesItsServer) {
    if (plat::path_sep() != '\\')
        GTEST_SKIP() << "POSIX folder names compare byte for byte: Home and HOME are two folders";
    std::random_device rd;
    const std::string base = plat::fs_text(std::filesystem::temp_directory_path()) + "\\网吧 Äpfel-" +
                             std::to_string(rd()) + "\\Home";
    ASSERT_EQ(plat::make_dirs(base), 0);
    auto lower = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    auto upper = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return t;
    };
    auto replaced = [](std::string t, const std::string& from, const std::string& to) {
        for (size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size()))
            t.replace(at, from.size(), to);
        return t;
    };
    std::string slashes = base;
    std::replace(slashes.begin(), slashes.end(), '\\', '/');
    const std::vector<std::string> spellings = {
        base + "\\", base, lower(base), upper(base) + "\\", slashes,
        replaced(base, "Äpfel", "äPFEL"),  // beyond ASCII the file system ignores case too
        base + "\\.\\sub\\..\\",
    };
    Endpoint ep(base + "\\");
    ASSERT_NE(ep.ch, nullptr);
    std::thread server([&] {
        for (size_t i = 0; i < spellings.size(); ++i) {
            plat::cmd_request req;
            if (plat::cmdchannel_wait(ep.ch, 5000, &req) != 1) return;
            (void)plat::cmdchannel_reply(&req, true, 126, "OK");
        }
    });
    for (const std::string& key : spellings) {
        int number = 0;
        std::string text;
        EXPECT_EQ(plat::cmdchannel_send(key, 126, "", 5000, &number, &text), 1) << key;
    }
    server.join();
    // Another folder is another server.
    int number = 0;
    std::string text;
    EXPECT_EQ(plat::cmdchannel_send(base + "2", 126, "", 2000, &number, &text), plat::kErrNotFound);
    std::error_code ec;
    std::filesystem::remove_all(plat::fs_path(base).parent_path(), ec);
}

TEST(CmdChannel, SenderTimesOutWhenServerNeverAnswers) {
    std::string key = unique_key("slow");
    Endpoint ep(key);
    int n = 0;
    std::string t;
    // Accepted by the kernel's backlog, never read: the sender must give up.
    EXPECT_EQ(plat::cmdchannel_send(key, 126, "", 300, &n, &t), plat::kErrTimedOut);
    plat::cmd_request req;
    // The abandoned request is still delivered; its reply goes nowhere harmlessly.
    if (plat::cmdchannel_wait(ep.ch, 1000, &req) == 1) plat::cmdchannel_reply(&req, true, 126, "OK");
}

TEST(CmdChannel, SecondServerForSameKeyIsRefusedUntilFirstCloses) {
    std::string key = unique_key("dup");
    plat::cmdchannel* first = nullptr;
    ASSERT_EQ(plat::cmdchannel_open(key, &first), 0);
    plat::cmdchannel* second = nullptr;
    EXPECT_EQ(plat::cmdchannel_open(key, &second), plat::kErrInUse);
    EXPECT_EQ(second, nullptr);
    plat::cmdchannel_close(first);
    ASSERT_EQ(plat::cmdchannel_open(key, &second), 0);
    plat::cmdchannel_close(second);
}

// Who may connect, as the system holds it for the endpoint. A second user
// cannot be made here (Wine runs everything as one user), so the refusal
// itself is not exercised; the access list that makes it is.
TEST(CmdChannel, OnlyOurUserAndTheAdministratorsMayConnect) {
    Endpoint ep(unique_key("acl"));
    ASSERT_NE(ep.ch, nullptr);
    std::string text = plat::cmdchannel_access_text(ep.ch);
    if (plat::path_sep() == '\\') {
        // Protected (nothing inherited), exactly two entries: our user, the Administrators.
        EXPECT_EQ(text.rfind("D:P(A;;", 0), 0u) << text;
        EXPECT_NE(text.find(";;;S-1-5-"), std::string::npos) << text;
        size_t ba = text.find(";;;BA)");
        ASSERT_NE(ba, std::string::npos) << text;
        std::string rights = text.substr(text.rfind("(A;;", ba) + 4, ba - text.rfind("(A;;", ba) - 4);
        EXPECT_TRUE(rights == "GRGW" || rights == "GWGR") << text;  // read and write, nothing more
        size_t aces = 0;
        for (char c : text) aces += c == '(';
        EXPECT_EQ(aces, 2u) << text;
    } else {
        EXPECT_NE(text.find("socket mode 0600"), std::string::npos) << text;
        EXPECT_NE(text.find("folder mode 0700"), std::string::npos) << text;
    }
    EXPECT_EQ(plat::cmdchannel_access_text(nullptr), "");
}

TEST(Signals, HangupIsTakenOnceAndStopStaysPending) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no hang-up or broken-pipe signal; its console control events are "
                    "sent to a running sharetgt.exe by the Wine end-to-end case";
#else
    ASSERT_EQ(plat::signals_install(), 0);
    EXPECT_EQ(plat::signals_wait(0), plat::kSignalNone);
    std::raise(SIGHUP);
    std::raise(SIGHUP);
    EXPECT_EQ(plat::signals_wait(1000), plat::kSignalReload);
    EXPECT_EQ(plat::signals_wait(0), plat::kSignalNone);
    std::raise(SIGPIPE);  // ignored, must not end the process
    std::raise(SIGTERM);
    EXPECT_EQ(plat::signals_wait(1000), plat::kSignalStop);
    EXPECT_EQ(plat::signals_wait(0), plat::kSignalStop);
#endif
}

}  // namespace
