// The session engine over loopback TCP with raw PDUs: login phases,
// discovery, NOP, task management, logout, Reject and hostile input.
#include <gtest/gtest.h>

#include <random>

#include "TargetTestUtil.h"
#include "server/target/Scsiflow.h"

using namespace target_test;

namespace {

class Session : public TargetFixture {};

// A PDU that the phase does not allow, or a refused login, is answered with a
// Login Response of the given status and the connection closes.
struct RefusalCase {
    const char* name;
    int login_first;      // 1: a non-final login (security stage) first
    uint8_t opcode;       // PDU sent (0x03 = the login below)
    uint8_t version_min;  // login: version-min
    uint16_t tsih;        // login: TSIH
    const char* target;   // login: TargetName
    uint16_t status;      // expected Login Response status
};

class Refusal : public Session, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, AnswersAndCloses) {
    const RefusalCase& c = GetParam();
    RawInitiator ini(port_);
    ASSERT_TRUE(ini.ok());
    if (c.login_first) {
        // Security stage, not transiting: login phase begins.
        uint8_t h[48] = {};
        h[0] = 0x43;
        h[1] = 0x00 | (0 << 2) | 1;
        const auto text = text_of({{"InitiatorName", kInitiator}, {"AuthMethod", "None"}});
        put24(h + 5, static_cast<uint32_t>(text.size()));
        ASSERT_TRUE(ini.send_pdu(h, text));
        Pdu p;
        ASSERT_TRUE(ini.read_pdu(&p));
        ASSERT_EQ(p.login_status(), 0);
    }
    Pdu rsp;
    if (c.opcode == 0x03) {
        Keys k = {{"InitiatorName", kInitiator}, {"SessionType", "Normal"}, {"TargetName", c.target}};
        rsp = ini.login(k, 1, c.version_min, c.tsih);
    } else {
        uint8_t h[48] = {};
        h[0] = c.opcode;
        h[1] = 0x80;
        put32(h + 20, 0xFFFFFFFF);
        ASSERT_TRUE(ini.send_pdu(h));
        ASSERT_TRUE(ini.read_pdu(&rsp));
    }
    EXPECT_EQ(rsp.op(), 0x23);
    EXPECT_EQ(rsp.login_status(), c.status);
    EXPECT_TRUE(ini.closed_by_target());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(RefusalCase{"scsi_before_login", 0, 0x01, 0, 0, kIqn, 0x020B},
                      RefusalCase{"nop_during_login_phase", 1, 0x00, 0, 0, kIqn, 0x020B},
                      RefusalCase{"version_min_1", 0, 0x03, 1, 0, kIqn, 0x0205},
                      RefusalCase{"tsih_7", 0, 0x03, 0, 7, kIqn, 0x0200},
                      RefusalCase{"unknown_target", 0, 0x03, 0, 0, "iqn.2000-01.com.other:x", 0x0203},
                      RefusalCase{"no_target_name", 0, 0x03, 0, 0, "", 0x0200}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST_F(Session, FullFeatureLoginAnswersWithTsihAndTheCommandWindow) {
    struct {
        const char* initiator;
        uint32_t cmdsn;
        uint32_t max;
    } cases[] = {
        {"iqn.1991-05.com.microsoft:pc1", 1, 1},        // window of one
        {kInitiator, 1, 63},                            // 63 wide
        {kInitiator, 100, 162},                         // follows the login's CmdSN
        {kInitiator, 0xFFFFFFF0u, 0x2Eu},               // and wraps
    };
    uint32_t tsih = 0;
    for (const auto& c : cases) {
        RawInitiator ini(port_);
        ASSERT_TRUE(ini.ok());
        Pdu rsp = ini.login(
            {{"InitiatorName", c.initiator}, {"SessionType", "Normal"}, {"TargetName", kIqn}}, c.cmdsn);
        ASSERT_EQ(rsp.login_status(), 0) << c.initiator;
        EXPECT_EQ(rsp.h[1] & 0x83, 0x83);  // T, NSG 3
        EXPECT_EQ(rsp.expcmdsn(), c.cmdsn);
        EXPECT_EQ(rsp.maxcmdsn(), c.max);
        const uint32_t this_tsih = uint32_t(rsp.h[14] << 8 | rsp.h[15]);
        EXPECT_EQ(this_tsih, tsih + 1);  // conn_id + 1, one more per connection
        tsih = this_tsih;
        EXPECT_EQ(rsp.keys().count("TargetPortalGroupTag"), 1u);
        // The session works: a ping is answered.
        ASSERT_TRUE(ini.nop(7));
        Pdu nop;
        ASSERT_TRUE(ini.read_pdu(&nop));
        EXPECT_EQ(nop.op(), 0x20);
    }
}

// A TSIH of 0 would mean "new session" to the initiator: the numbering skips
// it when the connection counter passes 65535.
TEST(Tsih, NeverZeroAcrossTheWrap) {
    const struct {
        int32_t conn_id;
        uint32_t tsih;
    } cases[] = {{0, 1}, {1, 2}, {65533, 65534}, {65534, 65535}, {65535, 1}, {65536, 2},
                 {131069, 65535}, {131070, 1}, {INT32_MAX, uint32_t(INT32_MAX % 65535) + 1}};
    for (const auto& c : cases) EXPECT_EQ(tsih_of(c.conn_id), c.tsih) << c.conn_id;
}

TEST_F(Session, SecondLoginOnTheConnectionIsRefused) {
    auto ini = logged_in();
    Pdu rsp = ini->login(normal_keys());
    EXPECT_EQ(rsp.login_status(), 0x0200);
    EXPECT_TRUE(ini->closed_by_target());
}

TEST_F(Session, DiscoveryListsTheTargetAndNormalSessionRejectsSendTargetsAll) {
    RawInitiator disc(port_);
    Pdu rsp = disc.login({{"InitiatorName", kInitiator}, {"SessionType", "Discovery"}}, 1);
    ASSERT_EQ(rsp.login_status(), 0);
    ASSERT_TRUE(disc.text({{"SendTargets", "All"}}, 1));
    Pdu t;
    ASSERT_TRUE(disc.read_pdu(&t));
    EXPECT_EQ(t.op(), 0x24);
    auto keys = t.keys();
    EXPECT_EQ(keys["TargetName"], kIqn);
    EXPECT_EQ(keys["TargetAddress"], "127.0.0.1:" + std::to_string(port_) + ",1");
    EXPECT_EQ(t.u32(20), 0xFFFFFFFFu);  // F set: no continuation tag
    // An immediate request does not use up its CmdSN: the same number again.
    EXPECT_EQ(t.expcmdsn(), 1u);
    ASSERT_TRUE(disc.text({{"SendTargets", "All"}}, 1));
    ASSERT_TRUE(disc.read_pdu(&t));
    EXPECT_EQ(t.keys()["TargetName"], kIqn);

    auto normal = logged_in();
    ASSERT_TRUE(normal->text({{"SendTargets", "All"}}, 1));
    ASSERT_TRUE(normal->read_pdu(&t));
    keys = t.keys();
    EXPECT_EQ(keys["SendTargets"], "Reject");
    EXPECT_EQ(keys.count("TargetName"), 0u);
}

// RFC 3720 3.2.2.1 for Text Requests: an immediate one carries any CmdSN and
// leaves the window as it is; a non-immediate one whose CmdSN was used is
// ignored (no answer, the session goes on); one that skips ahead ends it.
TEST_F(Session, TextRequestCmdSNRules) {
    auto ini = logged_in({}, 10);  // ExpCmdSN 10, MaxCmdSN 72
    ASSERT_TRUE(ini->text({{"SendTargets", "All"}}, 5));  // immediate, CmdSN out of step
    Pdu p;
    ASSERT_TRUE(ini->read_pdu(&p));
    EXPECT_EQ(p.op(), 0x24);
    EXPECT_EQ(p.expcmdsn(), 10u);
    EXPECT_EQ(p.maxcmdsn(), 72u);

    auto non_immediate = [&](uint32_t cmdsn, uint32_t itt) {
        uint8_t h[48] = {};
        h[0] = 0x04;
        h[1] = 0x80;
        const std::vector<uint8_t> t = text_of({{"SendTargets", "All"}});
        put24(h + 5, static_cast<uint32_t>(t.size()));
        put32(h + 16, itt);
        put32(h + 20, 0xFFFFFFFF);
        put32(h + 24, cmdsn);
        return ini->send_pdu(h, t);
    };
    ASSERT_TRUE(non_immediate(10, 100));  // takes CmdSN 10
    ASSERT_TRUE(ini->read_pdu(&p));
    EXPECT_EQ(p.itt(), 100u);
    EXPECT_EQ(p.expcmdsn(), 11u);
    ASSERT_TRUE(non_immediate(10, 101));  // used already: ignored
    ASSERT_TRUE(ini->nop(102));
    ASSERT_TRUE(ini->read_pdu(&p));
    EXPECT_EQ(p.itt(), 102u) << "the duplicate Text Request was answered";
    EXPECT_EQ(p.expcmdsn(), 11u);
    ASSERT_TRUE(non_immediate(15, 103));  // skips ahead
    EXPECT_TRUE(ini->closed_by_target());
}

TEST_F(Session, NopWithReservedTagIsSilentAndPingDataIsEchoed) {
    auto ini = logged_in();
    ASSERT_TRUE(ini->nop(0xFFFFFFFF, pattern(8, 1)));
    const auto ping = pattern(12, 9);
    ASSERT_TRUE(ini->nop(5, ping));
    Pdu p;
    ASSERT_TRUE(ini->read_pdu(&p));  // the first NOP got nothing: this is the answer to ITT 5
    EXPECT_EQ(p.op(), 0x20);
    EXPECT_EQ(p.itt(), 5u);
    EXPECT_EQ(p.u32(20), 0xFFFFFFFFu);
    EXPECT_EQ(p.data, ping);
}

TEST_F(Session, PingLongerThanTheSegmentLimitEndsTheSession) {
    auto ini = logged_in({{"MaxRecvDataSegmentLength", "4096"}});
    ASSERT_TRUE(ini->nop(5, std::vector<uint8_t>(8192, 1)));
    EXPECT_TRUE(ini->closed_by_target());
}

TEST_F(Session, TaskManagementIsAnsweredCompleteOrRejected) {
    auto ini = logged_in();
    for (auto [function, response] : {std::pair<int, int>{1, 0}, {5, 0}, {8, 0}, {14, 255}}) {
        uint8_t h[48] = {};
        h[0] = 0x42;
        h[1] = uint8_t(0x80 | function);
        put32(h + 16, 0x77);
        put32(h + 20, 0xFFFFFFFF);
        put32(h + 24, ini->cmdsn());
        ASSERT_TRUE(ini->send_pdu(h));
        Pdu p;
        ASSERT_TRUE(ini->read_pdu(&p));
        EXPECT_EQ(p.op(), 0x22);
        EXPECT_EQ(p.h[2], response) << "function " << function;
        EXPECT_EQ(p.itt(), 0x77u);
    }
}

TEST_F(Session, LogoutForRecoveryGetsResponse2AndCloses) {
    auto ini = logged_in();
    ASSERT_TRUE(ini->logout(2));
    Pdu p;
    ASSERT_TRUE(ini->read_pdu(&p));
    EXPECT_EQ(p.op(), 0x26);
    EXPECT_EQ(p.h[2], 2);
    EXPECT_EQ(p.expcmdsn(), ini->cmdsn()) << "an immediate Logout uses no CmdSN";
    EXPECT_TRUE(ini->closed_by_target());
}

TEST_F(Session, UnknownOpcodeIsRejectedWithItsHeaderAndTheSessionGoesOn) {
    auto ini = logged_in();
    uint8_t h[48] = {};
    h[0] = 0x1C;
    h[1] = 0x80;
    put24(h + 5, 5);  // a data segment the target must skip
    put32(h + 16, 0xABCD);
    ASSERT_TRUE(ini->send_pdu(h, {1, 2, 3, 4, 5}));
    Pdu p;
    ASSERT_TRUE(ini->read_pdu(&p));
    EXPECT_EQ(p.op(), 0x3F);
    EXPECT_EQ(p.h[2], 4);
    ASSERT_EQ(p.data.size(), 48u);
    EXPECT_EQ(0, std::memcmp(p.data.data(), h, 48));
    ASSERT_TRUE(ini->nop(9));
    ASSERT_TRUE(ini->read_pdu(&p));
    EXPECT_EQ(p.op(), 0x20);
    EXPECT_EQ(p.itt(), 9u);
}

TEST_F(Session, StrayDataOutIsRejectedAndItsDataSkipped) {
    auto ini = logged_in();
    ASSERT_TRUE(ini->data_out(0x999, 0x1234, 0, 0, pattern(700, 3), true));
    Pdu p;
    ASSERT_TRUE(ini->read_pdu(&p));
    EXPECT_EQ(p.op(), 0x3F);
    EXPECT_EQ(p.h[2], 4);
    ASSERT_TRUE(ini->nop(10));
    ASSERT_TRUE(ini->read_pdu(&p));
    EXPECT_EQ(p.itt(), 10u);
}

TEST_F(Session, OversizedLoginDataIsRefusedWithoutReadingIt) {
    RawInitiator ini(port_);
    uint8_t h[48] = {};
    h[0] = 0x43;
    h[1] = 0x80 | (1 << 2) | 3;
    h[4] = 0x10;  // a TotalAHSLength byte: the login length reads as 256 MiB and more
    put24(h + 5, 100);
    ASSERT_TRUE(ini.send_pdu(h));
    Pdu p;
    ASSERT_TRUE(ini.read_pdu(&p));
    EXPECT_EQ(p.login_status(), 0x0200);
    EXPECT_TRUE(ini.closed_by_target());
}

TEST_F(Session, LoginThatSkipsRequiredChapIsRefused) {
    iscsi_target_settings st;
    st.target_iqn = kIqn;
    st.chap_user = "user1";
    st.chap_secret = "secret12345";
    iscsi_settings_set(st);
    {
        // Straight to the operational stage, no authentication at all.
        RawInitiator ini(port_);
        Pdu rsp = ini.login(normal_keys());
        EXPECT_EQ(rsp.login_status(), 0x0201);
        EXPECT_TRUE(ini.closed_by_target());
    }
    {
        // Offering only None.
        RawInitiator ini(port_);
        uint8_t h[48] = {};
        h[0] = 0x43;
        h[1] = 0x80 | (0 << 2) | 1;
        const auto text = text_of({{"InitiatorName", kInitiator}, {"SessionType", "Normal"},
                                   {"TargetName", kIqn}, {"AuthMethod", "None"}});
        put24(h + 5, static_cast<uint32_t>(text.size()));
        ASSERT_TRUE(ini.send_pdu(h, text));
        Pdu p;
        ASSERT_TRUE(ini.read_pdu(&p));
        EXPECT_EQ(p.login_status(), 0x0201);
        EXPECT_TRUE(ini.closed_by_target());
    }
    {
        // CHAP offered, then a jump to full feature before answering the challenge.
        RawInitiator ini(port_);
        uint8_t h[48] = {};
        h[0] = 0x43;
        h[1] = 0x80 | (0 << 2) | 3;  // T with NSG 3 straight from the security stage
        const auto text = text_of({{"InitiatorName", kInitiator}, {"SessionType", "Normal"},
                                   {"TargetName", kIqn}, {"AuthMethod", "CHAP"}});
        put24(h + 5, static_cast<uint32_t>(text.size()));
        ASSERT_TRUE(ini.send_pdu(h, text));
        Pdu p;
        ASSERT_TRUE(ini.read_pdu(&p));
        EXPECT_EQ(p.login_status(), 0);
        EXPECT_EQ(p.h[1] & 0x80, 0);  // still in the security stage
        // Not logged in: a SCSI command is refused.
        ini.scsi(tur(), 0, false, false);
        ASSERT_TRUE(ini.read_pdu(&p));
        EXPECT_EQ(p.op(), 0x23);
        EXPECT_EQ(p.login_status(), 0x020B);
        EXPECT_TRUE(ini.closed_by_target());
    }
}

// Random bytes end at worst their own session; another session is untouched.
TEST_F(Session, GarbageEndsOnlyItsOwnSession) {
    auto good = logged_in();
    std::mt19937 rng(1234);
    for (int round = 0; round < 40; ++round) {
        RawInitiator bad(port_, "127.0.0.3");
        ASSERT_TRUE(bad.ok());
        std::vector<uint8_t> junk(48 * (1 + rng() % 4) + rng() % 200);
        for (auto& b : junk) b = uint8_t(rng());
        if (round % 2) {
            // A plausible login first, so the garbage reaches full feature handlers.
            Pdu rsp = bad.login(normal_keys());
            if (rsp.login_status() != 0) continue;
            junk[0] = uint8_t(rng() % 7);  // a real opcode with random fields
        }
        (void)bad.send_raw(junk);
        bad.close();
    }
    ASSERT_TRUE(good->nop(42, pattern(16, 4)));
    Pdu p;
    ASSERT_TRUE(good->read_pdu(&p));
    EXPECT_EQ(p.itt(), 42u);
    // And the listener still accepts new sessions.
    auto again = logged_in();
}

}  // namespace
