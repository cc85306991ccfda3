// Socket I/O: padding, short transfers, list trimming and the gather rule.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "server/target/Myutil.h"
#include "TargetTestUtil.h"

using namespace target_test;

namespace {

// Tests the socket helpers against a connected SocketPair, reading the far end to check the exact
// bytes on the wire. With a count of 0, iscsi_sock_msg takes a flat buffer; with a nonzero count,
// it takes an sg_entry list of that many entries. The second argument is 1 to send and 0 to
// receive. The GatherRule tests swap the g_sock_io.sendv hook for SendSpy to count each vectored
// send, and they restore the defaults with sock_io_reset. The last test swaps recvv the same way
// so the abort arrives while the receive is blocked. This first test sends 5 bytes: the wire
// carries 8 bytes (5 padded to a multiple of 4), and the return value is the unpadded 5.
TEST(SockMsg, SendPadsToFourBytesAndReportsUnpaddedLength) {
    SocketPair sp;
    ASSERT_GE(sp.b, 0);
    uint8_t out[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(iscsi_sock_msg(sp.a, 1, 5, out, 0), 5);
    uint8_t wire[8];
    ASSERT_TRUE(read_exact(sp.b, wire, 8));
    const uint8_t want[8] = {1, 2, 3, 4, 5, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(wire, want, 8));
}

// Receiving 5 bytes also consumes the 3 pad bytes (0xEE), because 5 rounds up to 8. The second
// receive must therefore start at 0xA1 and not at a pad byte.
TEST(SockMsg, ReceiveDropsPaddingAndLeavesTheNextBytes) {
    SocketPair sp;
    ASSERT_GE(sp.b, 0);
    const uint8_t wire[12] = {9, 8, 7, 6, 5, 0xEE, 0xEE, 0xEE, 0xA1, 0xA2, 0xA3, 0xA4};
    ASSERT_TRUE(write_all(sp.a, wire, sizeof wire));
    uint8_t in[5] = {};
    EXPECT_EQ(iscsi_sock_msg(sp.b, 0, 5, in, 0), 5);
    const uint8_t want[5] = {9, 8, 7, 6, 5};
    EXPECT_EQ(0, std::memcmp(in, want, 5));
    uint8_t next[4] = {};
    EXPECT_EQ(iscsi_sock_msg(sp.b, 0, 4, next, 0), 4);
    EXPECT_EQ(next[0], 0xA1);
    EXPECT_EQ(next[3], 0xA4);
}

// The entries are filled in order until the length is used up: bytes 0..9 go to x, 10..29 to y and
// 30..31 to z, which adds up to 32.
TEST(SockMsg, ReceiveIntoListSpreadsBytesOverEntries) {
    SocketPair sp;
    ASSERT_GE(sp.b, 0);
    std::vector<uint8_t> wire = pattern(32, 3);
    ASSERT_TRUE(write_all(sp.a, wire.data(), wire.size()));
    uint8_t x[10], y[20], z[2];
    sg_entry list[3] = {{10, x}, {20, y}, {2, z}};
    EXPECT_EQ(iscsi_sock_msg(sp.b, 0, 32, list, 3), 32);
    EXPECT_EQ(0, std::memcmp(x, wire.data(), 10));
    EXPECT_EQ(0, std::memcmp(y, wire.data() + 10, 20));
    EXPECT_EQ(0, std::memcmp(z, wire.data() + 30, 2));
    // The caller's list is not trimmed by the transfer.
    EXPECT_EQ(list[0].len, 10u);
    EXPECT_EQ(list[0].addr, static_cast<void*>(x));
}

// The peer closes after 100 bytes, so the 512-byte receive reports the 100 bytes that arrived
// rather than an error.
TEST(SockMsg, ShortReceiveReturnsWhatArrived) {
    SocketPair sp;
    ASSERT_GE(sp.b, 0);
    std::vector<uint8_t> wire = pattern(100, 1);
    ASSERT_TRUE(write_all(sp.a, wire.data(), wire.size()));
    plat::net_close(sp.a);
    sp.a = -1;
    std::vector<uint8_t> in(512);
    EXPECT_EQ(iscsi_sock_msg(sp.b, 0, 512, in.data(), 0), 100);
}

// The list holds 10 bytes but the call asks for 12, so the call fails with -1.
TEST(SockMsg, ListThatDoesNotAddUpFails) {
    SocketPair sp;
    uint8_t x[10];
    sg_entry list[1] = {{10, x}};
    EXPECT_EQ(iscsi_sock_msg(sp.a, 1, 12, list, 1), -1);
}

// Each case gives a window (offset, length) into the 60-byte flat buffer that the list below
// covers, the expected return code, and the entries expected after trimming.
struct ModifyCase {
    const char* name;
    uint32_t offset;
    uint32_t length;
    int rc;
    std::vector<std::pair<uint32_t, uint32_t>> want;  // (byte offset into the flat buffer, length)
};

class ModifyIov : public ::testing::TestWithParam<ModifyCase> {};

// The list covers flat bytes 0..9, 10..29 and 30..59. modify_iov rewrites l and count to cover
// only the window. For example, offset 15 and length 20 leave the second entry from byte 15 with
// 15 bytes, then the third entry from byte 30 with 5 bytes.
TEST_P(ModifyIov, TrimsToTheWindow) {
    const ModifyCase& c = GetParam();
    uint8_t flat[60];
    sg_entry list[3] = {{10, flat}, {20, flat + 10}, {30, flat + 30}};
    sg_entry* l = list;
    int count = 3;
    ASSERT_EQ(modify_iov(&l, &count, c.offset, c.length), c.rc);
    // A failing case is only checked for its return code; the list is not compared.
    if (c.rc != 0) return;
    ASSERT_EQ(static_cast<size_t>(count), c.want.size());
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(static_cast<uint8_t*>(l[i].addr) - flat, c.want[i].first) << "entry " << i;
        EXPECT_EQ(l[i].len, c.want[i].second) << "entry " << i;
    }
}

// A zero-length window inside the list still yields one empty entry. An offset of 60 and a window
// that ends at byte 61 both lie outside the 60 bytes and fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModifyIov,
    ::testing::Values(ModifyCase{"middle_two_entries", 15, 20, 0, {{15, 15}, {30, 5}}},
                      ModifyCase{"whole_list", 0, 60, 0, {{0, 10}, {10, 20}, {30, 30}}},
                      ModifyCase{"inside_first", 2, 5, 0, {{2, 5}}},
                      ModifyCase{"starts_on_boundary", 10, 20, 0, {{10, 20}}},
                      ModifyCase{"last_byte", 59, 1, 0, {{59, 1}}},
                      ModifyCase{"zero_length", 12, 0, 0, {{12, 0}}},
                      ModifyCase{"offset_at_end", 60, 0, -1, {}},
                      ModifyCase{"runs_past_end", 50, 11, -1, {}}),
    [](const ::testing::TestParamInfo<ModifyCase>& i) { return std::string(i.param.name); });

// Counts and records every vectored send; optionally takes at most `cap` bytes
// per call so transfers must continue from a trimmed list.
struct SendSpy {
    static std::vector<uint32_t> sizes;
    static uint32_t cap;
    // Records the total length of each call before limiting it. The result is what net_sendv
    // really sent, so the caller sees a short send and must continue from there.
    static int sendv(int sock, const sg_entry* list, int count) {
        uint32_t total = 0;
        for (int i = 0; i < count; ++i) total += list[i].len;
        sizes.push_back(total);
        // Send only the first `cap` bytes, entry by entry.
        std::vector<plat::net_buf> bufs;
        // A cap of 0 means no limit: the whole list is passed through.
        uint32_t left = cap ? cap : total;
        for (int i = 0; i < count && left > 0; ++i) {
            const uint32_t n = list[i].len < left ? list[i].len : left;
            bufs.push_back({n, list[i].addr});
            left -= n;
        }
        return plat::net_sendv(sock, bufs.data(), static_cast<int>(bufs.size()));
    }
};
std::vector<uint32_t> SendSpy::sizes;
uint32_t SendSpy::cap = 0;

class GatherRule : public ::testing::Test {
protected:
    void SetUp() override {
        SendSpy::sizes.clear();
        SendSpy::cap = 0;
        // Only sendv is replaced; TearDown puts every hook back through sock_io_reset.
        g_sock_io.sendv = SendSpy::sendv;
    }
    void TearDown() override { sock_io_reset(); }
};

// The 48-byte header plus 1024 data bytes go out in a single send of 1072 bytes. Since 1024 is a
// multiple of 4, no padding is added.
TEST_F(GatherRule, SegmentUpTo1024BytesLeavesWithItsHeaderInOneSend) {
    SocketPair sp;
    ASSERT_GE(sp.b, 0);
    uint8_t header[48] = {0x21};
    std::vector<uint8_t> data = pattern(1024, 5);
    EXPECT_EQ(iscsi_sock_send_header_and_data(sp.a, header, 48, data.data(), 1024, 0), 1072);
    EXPECT_EQ(SendSpy::sizes, (std::vector<uint32_t>{1072}));
    std::vector<uint8_t> wire(1072);
    ASSERT_TRUE(read_exact(sp.b, wire.data(), wire.size()));
    EXPECT_EQ(0, std::memcmp(wire.data() + 48, data.data(), 1024));
}

// With 1025 bytes, the header goes alone and the data follows padded to 1028 bytes. The returned
// 1073 counts no padding.
TEST_F(GatherRule, LargerSegmentFollowsInASecondPaddedSend) {
    SocketPair sp;
    ASSERT_GE(sp.b, 0);
    uint8_t header[48] = {0x21};
    std::vector<uint8_t> data = pattern(1025, 6);
    EXPECT_EQ(iscsi_sock_send_header_and_data(sp.a, header, 48, data.data(), 1025, 0), 1073);
    EXPECT_EQ(SendSpy::sizes, (std::vector<uint32_t>{48, 1028}));
    std::vector<uint8_t> wire(48 + 1028);
    ASSERT_TRUE(read_exact(sp.b, wire.data(), wire.size()));
    EXPECT_EQ(0, std::memcmp(wire.data() + 48, data.data(), 1025));
    EXPECT_EQ(wire[48 + 1025], 0);
    EXPECT_EQ(wire[48 + 1027], 0);
}

// With 7 bytes per call, the 123 bytes need about 18 sends, each resuming mid-entry. The data
// length of 75 pads to 76, so exactly one zero byte follows the data.
TEST_F(GatherRule, PartialSendsContinueWhereTheyStopped) {
    SocketPair sp;
    ASSERT_GE(sp.b, 0);
    SendSpy::cap = 7;
    uint8_t header[48];
    for (int i = 0; i < 48; ++i) header[i] = uint8_t(i);
    std::vector<uint8_t> a = pattern(30, 1), b = pattern(45, 2);
    sg_entry list[2] = {{30, a.data()}, {45, b.data()}};
    EXPECT_EQ(iscsi_sock_send_header_and_data(sp.a, header, 48, list, 75, 2), 123);
    std::vector<uint8_t> wire(124);  // 123 bytes and one pad byte
    ASSERT_TRUE(read_exact(sp.b, wire.data(), wire.size()));
    EXPECT_EQ(0, std::memcmp(wire.data(), header, 48));
    EXPECT_EQ(0, std::memcmp(wire.data() + 48, a.data(), 30));
    EXPECT_EQ(0, std::memcmp(wire.data() + 78, b.data(), 45));
    EXPECT_EQ(wire[123], 0);
    EXPECT_GT(SendSpy::sizes.size(), 10u);
}

// Descriptor 0 is rejected just like a negative one.
TEST(SockWrappers, CloseOfNoSocketFails) {
    EXPECT_EQ(iscsi_sock_close(0), -1);
    EXPECT_EQ(iscsi_sock_close(-5), -1);
}

// A null pointer gives 0. Leading spaces and a sign are read, and reading stops at the first
// non-digit.
TEST(SockWrappers, TextToIntReadsLikeAtol) {
    EXPECT_EQ(text_to_int(nullptr), 0);
    EXPECT_EQ(text_to_int("  -42abc"), -42);
    EXPECT_EQ(text_to_int("8192"), 8192);
}

// The receive announces itself on its way into the platform call, so the
// abort comes while it waits there (or, at worst, just before: then it
// returns at once, with the same outcome).
struct ReceiveGate {
    static inline std::mutex mu;
    static inline std::condition_variable cv;
    static inline bool entered = false;
    // Resetting the hooks before the call sends it to the default recvv rather than back into this
    // function. The flag is set under the mutex so the waiting test thread cannot miss it.
    static int recvv(int sock, const sg_entry* list, int count) {
        {
            std::lock_guard<std::mutex> lk(mu);
            entered = true;
        }
        cv.notify_all();
        sock_io_reset();
        return g_sock_io.recvv(sock, list, count);
    }
};

TEST(SockWrappers, AbortWakesABlockedReceiveWithoutFreeingTheSocket) {
    SocketPair sp;
    ASSERT_GE(sp.b, 0);
    ReceiveGate::entered = false;
    g_sock_io.recvv = ReceiveGate::recvv;
    // Starting at 1 makes the expected 0 show that the receive really returned from the abort.
    int got = 1;
    std::thread t([&] {
        uint8_t buf[4];
        got = iscsi_sock_msg(sp.b, 0, 4, buf, 0);
    });
    {
        std::unique_lock<std::mutex> lk(ReceiveGate::mu);
        ASSERT_TRUE(ReceiveGate::cv.wait_for(lk, std::chrono::seconds(10), [] { return ReceiveGate::entered; }));
    }
    // The peer never sends, so only the abort can end the blocked 4-byte receive.
    EXPECT_EQ(iscsi_sock_abort(sp.b), 0);
    t.join();
    sock_io_reset();
    EXPECT_EQ(got, 0);
    // Still our descriptor: closing it succeeds exactly once.
    EXPECT_EQ(iscsi_sock_close(sp.b), 0);
    sp.b = -1;
}

}  // namespace
