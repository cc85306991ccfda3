// SCSI commands over loopback TCP: the CmdSN window and hold-back, Data-In
// segmentation, R2T and unsolicited Data-Out, transfers larger than the
// transfer buffer, against a small image disk.
#include <gtest/gtest.h>

#include "TargetTestUtil.h"

using namespace target_test;

namespace {

class ScsiFlow : public TargetFixture {
protected:
    // Reads blocks back through the session and returns the data.
    std::vector<uint8_t> read_back(RawInitiator* ini, uint32_t lba, uint16_t blocks) {
        ini->scsi(read10(lba, blocks), uint32_t(blocks) * 512, true, false);
        std::vector<uint8_t> data;
        Pdu rsp = ini->read_until_response(&data);
        EXPECT_EQ(rsp.op(), 0x21);
        EXPECT_EQ(rsp.h[3], 0);
        return data;
    }

    // Answers R2Ts with Data-Out PDUs of at most seg bytes taken from `data`
    // until the SCSI Response arrives. Returns it; *r2ts gets the R2T headers.
    Pdu serve_r2ts(RawInitiator* ini, uint32_t itt, const std::vector<uint8_t>& data, uint32_t seg,
                   std::vector<Pdu>* r2ts) {
        for (;;) {
            Pdu p;
            if (!ini->read_pdu(&p)) {
                ADD_FAILURE() << "connection ended during the write";
                return p;
            }
            if (p.op() != 0x31) return p;
            r2ts->push_back(p);
            const uint32_t off = p.u32(40), len = p.u32(44);
            uint32_t datasn = 0;
            for (uint32_t done = 0; done < len;) {
                const uint32_t n = std::min(seg, len - done);
                std::vector<uint8_t> piece(data.begin() + off + done, data.begin() + off + done + n);
                EXPECT_TRUE(ini->data_out(itt, p.u32(20), off + done, datasn++, piece, done + n == len));
                done += n;
            }
        }
    }
};

TEST_F(ScsiFlow, ReadIsCutIntoDataInPdusOfTheSegmentLength) {
    auto ini = logged_in({{"MaxRecvDataSegmentLength", "8192"}});
    ini->scsi(read10(16, 64), 64 * 512, true, false);
    std::vector<uint8_t> data;
    std::vector<Pdu> pdus;
    Pdu rsp = ini->read_until_response(&data, &pdus);
    ASSERT_EQ(pdus.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(get24(pdus[i].h + 5), 8192u);
        EXPECT_EQ(pdus[i].u32(36), i);         // DataSN
        EXPECT_EQ(pdus[i].u32(40), i * 8192);  // buffer offset
        EXPECT_EQ((pdus[i].h[1] & 0x80) != 0, i == 3);
        EXPECT_EQ(pdus[i].h[1] & 0x01, 0);     // status never folded in
    }
    EXPECT_EQ(rsp.h[3], 0);
    EXPECT_EQ(get24(rsp.h + 5), 0u);
    EXPECT_EQ(rsp.u32(36), 4u);  // ExpDataSN
    EXPECT_EQ(data, image_bytes(16, 64));
}

TEST_F(ScsiFlow, ReadLargerThanTheTransferBufferArrivesWhole) {
    // 2 MiB + 3 blocks, with a segment length that does not divide 1 MiB.
    auto ini = logged_in({{"MaxRecvDataSegmentLength", "24576"}});
    const uint16_t blocks = 4099;
    ini->scsi(read10(100, blocks), uint32_t(blocks) * 512, true, false);
    std::vector<uint8_t> data;
    std::vector<Pdu> pdus;
    Pdu rsp = ini->read_until_response(&data, &pdus);
    EXPECT_EQ(rsp.h[3], 0);
    EXPECT_EQ(data, image_bytes(100, blocks));
    uint32_t expect_off = 0;
    for (size_t i = 0; i < pdus.size(); ++i) {
        EXPECT_EQ(pdus[i].u32(40), expect_off);
        EXPECT_LE(pdus[i].data.size(), 24576u);
        EXPECT_EQ(pdus[i].u32(36), i);
        expect_off += static_cast<uint32_t>(pdus[i].data.size());
    }
    EXPECT_EQ(rsp.u32(36), pdus.size());
}

// RFC 3720 10.4.1: only the smaller of what the CDB moves and what the
// initiator expects travels; the difference comes back as the residual.
TEST_F(ScsiFlow, ReadDataIsCutToTheExpectedLengthWithResiduals) {
    auto ini = logged_in();
    (void)read_back(ini.get(), 1, 16);  // stale disk data in the buffer would show
    struct Case {
        const char* name;
        std::vector<uint8_t> cdb;
        uint32_t edtl;
        uint32_t sent;
        uint8_t flag;  // 0x04 overflow, 0x02 underflow
        uint32_t residual;
    } cases[] = {
        {"one block, nothing expected", read10(3, 1), 0, 0, 0x04, 512},
        {"one block, 10000 expected", read10(3, 1), 10000, 512, 0x02, 9488},
        {"one block, 200 expected", read10(3, 1), 200, 200, 0x04, 312},
        {"two blocks, one expected", read10(3, 2), 512, 512, 0x04, 512},
        {"exact", read10(3, 2), 1024, 1024, 0, 0},
        {"inquiry shorter than expected", {0x12, 0, 0, 0, 36, 0}, 64, 36, 0x02, 28},
        {"mode sense cut at its allocation length", {0x1A, 0, 0x3F, 0, 4, 0}, 4, 4, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ini->scsi(c.cdb, c.edtl, true, false);
        std::vector<uint8_t> data;
        std::vector<Pdu> pdus;
        Pdu rsp = ini->read_until_response(&data, &pdus);
        ASSERT_EQ(rsp.op(), 0x21);
        EXPECT_EQ(rsp.h[3], 0);
        EXPECT_EQ(data.size(), c.sent);
        EXPECT_EQ(rsp.h[1] & 0x06, c.flag);
        EXPECT_EQ(rsp.u32(44), c.residual);
        EXPECT_EQ(rsp.u32(36), pdus.size());  // ExpDataSN
        if (!pdus.empty()) {
            EXPECT_NE(pdus.back().h[1] & 0x80, 0);
        }
        if (c.cdb[0] == 0x28) {
            const auto disk = image_bytes(3, 2);
            EXPECT_EQ(data, std::vector<uint8_t>(disk.begin(), disk.begin() + c.sent));
        }
    }
    EXPECT_EQ(read_back(ini.get(), 5, 2), image_bytes(5, 2));
}

// The whole announced data is taken, so the stream stays in step; only whole
// blocks of the CDB within it are stored.
TEST_F(ScsiFlow, WriteWithAnotherExpectedLengthStoresWholeBlocksAndReportsResiduals) {
    struct Case {
        const char* name;
        uint16_t blocks;
        uint32_t edtl;
        uint8_t flag;
        uint32_t residual;
        uint32_t stored;  // blocks that must hold the new data
    } cases[] = {
        {"nothing expected", 1, 0, 0x04, 512, 0},
        {"10000 expected", 1, 10000, 0x02, 9488, 1},
        {"part of a block", 1, 200, 0x04, 312, 0},
        {"two blocks, one expected", 2, 512, 0x04, 512, 1},
        {"one block, two expected", 1, 1024, 0x02, 512, 1},
        {"exact", 2, 1024, 0, 0, 2},
    };
    for (const bool solicited : {false, true}) {
        SCOPED_TRACE(solicited ? "R2T" : "immediate data");
        auto ini = logged_in(solicited ? Keys{{"InitialR2T", "Yes"}, {"ImmediateData", "No"}}
                                       : Keys{{"InitialR2T", "Yes"},
                                              {"ImmediateData", "Yes"},
                                              {"MaxRecvDataSegmentLength", "65536"}});
        uint32_t lba = solicited ? 900 : 800;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto data = pattern(c.edtl, uint8_t(lba));
            Pdu rsp;
            if (solicited) {
                const uint32_t itt = ini->scsi(write10(lba, c.blocks), c.edtl, false, true);
                std::vector<Pdu> r2ts;
                rsp = serve_r2ts(ini.get(), itt, data, 4096, &r2ts);
            } else {
                ini->scsi(write10(lba, c.blocks), c.edtl, false, true, data, true);
                std::vector<uint8_t> d;
                rsp = ini->read_until_response(&d);
            }
            ASSERT_EQ(rsp.op(), 0x21);
            EXPECT_EQ(rsp.h[3], 0);
            EXPECT_EQ(rsp.h[1] & 0x06, c.flag);
            EXPECT_EQ(rsp.u32(44), c.residual);
            auto expect = image_bytes(lba, 2);
            std::copy(data.begin(), data.begin() + c.stored * 512, expect.begin());
            EXPECT_EQ(read_back(ini.get(), lba, 2), expect);
            lba += 4;
        }
    }
}

// RFC 3720 6.7/6.8: a Data-Out out of DataSN order implies a lost PDU. Without
// recovery R2Ts (ErrorRecoveryLevel 0) the command fails once its data is in;
// the session goes on.
TEST_F(ScsiFlow, DataOutOfDataSNOrderFailsTheCommandOnly) {
    auto ini = logged_in({{"InitialR2T", "Yes"}, {"ImmediateData", "No"}});
    struct Case {
        const char* name;
        uint32_t first, second;
    } cases[] = {
        {"both zero", 0, 0},
        {"far ahead", 27, 28},
        {"minus one", 0xFFFFFFFFu, 0},
        {"reversed", 1, 0},
    };
    uint32_t lba = 1100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = pattern(1024, 61);
        const uint32_t itt = ini->scsi(write10(lba, 2), 1024, false, true);
        Pdu r2t;
        ASSERT_TRUE(ini->read_pdu(&r2t));
        ASSERT_EQ(r2t.op(), 0x31);
        ASSERT_TRUE(ini->data_out(itt, 0x1234, 0, c.first,
                                  std::vector<uint8_t>(data.begin(), data.begin() + 512), false));
        ASSERT_TRUE(ini->data_out(itt, 0x1234, 512, c.second,
                                  std::vector<uint8_t>(data.begin() + 512, data.end()), true));
        std::vector<uint8_t> d;
        Pdu rsp = ini->read_until_response(&d);
        ASSERT_EQ(rsp.op(), 0x21);
        EXPECT_EQ(rsp.h[3], 0x02);
        ASSERT_GE(rsp.data.size(), 2u + 14);
        EXPECT_EQ(rsp.data[2 + 2] & 0x0F, 0x0B);  // ABORTED COMMAND
        EXPECT_EQ(rsp.data[2 + 12], 0x47);        // PROTOCOL SERVICE CRC ERROR
        EXPECT_EQ(rsp.data[2 + 13], 0x05);
        EXPECT_EQ(read_back(ini.get(), lba, 2), image_bytes(lba, 2));
        lba += 4;
    }
    const auto good = pattern(1024, 62);
    const uint32_t itt = ini->scsi(write10(lba, 2), 1024, false, true);
    std::vector<Pdu> r2ts;
    Pdu rsp = serve_r2ts(ini.get(), itt, good, 512, &r2ts);
    EXPECT_EQ(rsp.h[3], 0);
    EXPECT_EQ(read_back(ini.get(), lba, 2), good);
}

// A command refused before it took its write data (an opcode this disk does
// not offer) still takes the data, so the session goes on.
TEST_F(ScsiFlow, RefusedCommandWithWriteDataKeepsTheSession) {
    auto ini = logged_in({{"InitialR2T", "Yes"}, {"ImmediateData", "Yes"}});
    std::vector<uint8_t> compare_and_write(16, 0);
    compare_and_write[0] = 0x89;
    compare_and_write[13] = 1;
    const uint32_t itt =
        ini->scsi(compare_and_write, 1024, false, true, pattern(256, 5), true);
    std::vector<Pdu> r2ts;
    Pdu rsp = serve_r2ts(ini.get(), itt, pattern(1024, 5), 512, &r2ts);
    ASSERT_EQ(rsp.op(), 0x21);
    EXPECT_EQ(rsp.h[3], 0x02);
    EXPECT_EQ(r2ts.size(), 1u);
    EXPECT_EQ(read_back(ini.get(), 2, 1), image_bytes(2, 1));
}

TEST_F(ScsiFlow, UnknownScsiOpcodeGetsCheckConditionAndTheSessionGoesOn) {
    auto ini = logged_in();
    ini->scsi({0xEE, 0, 0, 0, 0, 0}, 0, false, false);
    std::vector<uint8_t> data;
    Pdu rsp = ini->read_until_response(&data);
    EXPECT_EQ(rsp.h[3], 0x02);
    EXPECT_GE(rsp.data.size(), 2u);  // sense data
    EXPECT_EQ(read_back(ini.get(), 5, 2), image_bytes(5, 2));
}

TEST_F(ScsiFlow, CommandsAheadOfTheirTurnAreHeldBackAndRunInOrder) {
    auto ini = logged_in({}, 5);
    const auto block = pattern(512, 77);
    const uint32_t t5 = ini->scsi(tur(), 0, false, false, {}, true, false, 5);
    // CmdSN 7 is a WRITE with immediate data; it must keep its data while held.
    const uint32_t t7 = ini->scsi(write10(40, 1), 512, false, true, block, true, false, 7);
    const uint32_t t6 = ini->scsi(tur(), 0, false, false, {}, true, false, 6);
    std::vector<uint32_t> order;
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> d;
        Pdu rsp = ini->read_until_response(&d);
        EXPECT_EQ(rsp.h[3], 0);
        order.push_back(rsp.itt());
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{t5, t6, t7}));
    ini->set_cmdsn(8);
    EXPECT_EQ(read_back(ini.get(), 40, 1), block);
}

TEST_F(ScsiFlow, CommandAboveAWindowOfOneIsDroppedWithoutAnswer) {
    auto ini = std::make_unique<RawInitiator>(port_);
    Pdu lr = ini->login({{"InitiatorName", "iqn.1991-05.com.microsoft:pc"}, {"SessionType", "Normal"},
                         {"TargetName", kIqn}},
                        5);
    ASSERT_EQ(lr.maxcmdsn(), 5u);
    const uint32_t t5 = ini->scsi(tur(), 0, false, false, {}, true, false, 5);
    std::vector<uint8_t> d;
    Pdu rsp = ini->read_until_response(&d);
    EXPECT_EQ(rsp.itt(), t5);
    EXPECT_EQ(rsp.expcmdsn(), 6u);
    EXPECT_EQ(rsp.maxcmdsn(), 6u);
    // Above the window, with immediate data the target must skip.
    ini->scsi(write10(50, 1), 512, false, true, pattern(512, 1), true, false, 7);
    ini->set_cmdsn(6);
    ASSERT_TRUE(ini->nop(0x55));
    Pdu p;
    ASSERT_TRUE(ini->read_pdu(&p));
    EXPECT_EQ(p.op(), 0x20);  // the ping answer comes first: 7 got nothing
    EXPECT_EQ(p.itt(), 0x55u);
    EXPECT_EQ(read_back(ini.get(), 50, 1), image_bytes(50, 1));
}

TEST_F(ScsiFlow, WindowAndHoldBackWorkAcrossCmdSNWrapAround) {
    auto ini = logged_in({}, 0xFFFFFFFEu);
    const uint32_t a = ini->scsi(tur(), 0, false, false, {}, true, false, 0xFFFFFFFEu);
    const uint32_t c = ini->scsi(tur(), 0, false, false, {}, true, false, 0);  // held
    const uint32_t b = ini->scsi(tur(), 0, false, false, {}, true, false, 0xFFFFFFFFu);
    std::vector<uint32_t> order;
    Pdu rsp;
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> d;
        rsp = ini->read_until_response(&d);
        order.push_back(rsp.itt());
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{a, b, c}));
    EXPECT_EQ(rsp.expcmdsn(), 1u);
    EXPECT_EQ(rsp.maxcmdsn(), 63u);
    ini->set_cmdsn(1);
    EXPECT_EQ(read_back(ini.get(), 9, 1), image_bytes(9, 1));
}

// RFC 3720 3.2.2.1: a non-immediate command whose CmdSN was used already is
// ignored (no response), with its data; the session goes on.
TEST_F(ScsiFlow, CommandBehindTheWindowIsIgnored) {
    auto ini = logged_in({}, 10);
    ini->scsi(tur(), 0, false, false, {}, true, false, 3);
    ini->scsi(write10(5, 1), 512, false, true, pattern(512, 3), true, false, 4);
    const uint32_t itt = ini->scsi(tur(), 0, false, false, {}, true, false, 10);
    Pdu p;
    ASSERT_TRUE(ini->read_pdu(&p));
    EXPECT_EQ(p.op(), 0x21);
    EXPECT_EQ(p.itt(), itt) << "a command behind the window was answered";
    EXPECT_EQ(p.expcmdsn(), 11u);
}

TEST_F(ScsiFlow, WriteSolicitedByR2T) {
    auto ini = logged_in({{"InitialR2T", "Yes"}, {"ImmediateData", "No"}, {"MaxBurstLength", "262144"}});
    const auto data = pattern(16 * 512, 11);
    const uint32_t itt = ini->scsi(write10(200, 16), 8192, false, true);
    std::vector<Pdu> r2ts;
    Pdu rsp = serve_r2ts(ini.get(), itt, data, 4096, &r2ts);
    ASSERT_EQ(r2ts.size(), 1u);
    EXPECT_EQ(r2ts[0].u32(20), 0x1234u);  // TTT
    EXPECT_EQ(r2ts[0].u32(36), 0u);       // R2TSN
    EXPECT_EQ(r2ts[0].u32(40), 0u);       // offset
    EXPECT_EQ(r2ts[0].u32(44), 8192u);    // desired length
    EXPECT_EQ(rsp.op(), 0x21);
    EXPECT_EQ(rsp.h[3], 0);
    EXPECT_EQ(read_back(ini.get(), 200, 16), data);
}

TEST_F(ScsiFlow, WriteWithImmediateUnsolicitedAndSolicitedData) {
    auto ini = logged_in({{"InitialR2T", "No"},
                          {"ImmediateData", "Yes"},
                          {"FirstBurstLength", "65536"},
                          {"MaxBurstLength", "32768"},
                          {"MaxRecvDataSegmentLength", "8192"}});
    const auto data = pattern(131072, 21);
    // F clear on the command: unsolicited Data-Out follow.
    const uint32_t itt = ini->scsi(write10(300, 256), 131072, false, true,
                                   std::vector<uint8_t>(data.begin(), data.begin() + 8192), false);
    // Unsolicited Data-Out up to the first burst (65536 with the immediate data).
    uint32_t datasn = 0;
    for (uint32_t off = 8192; off < 65536; off += 8192) {
        std::vector<uint8_t> piece(data.begin() + off, data.begin() + off + 8192);
        ASSERT_TRUE(ini->data_out(itt, 0xFFFFFFFF, off, datasn++, piece, off + 8192 == 65536));
    }
    std::vector<Pdu> r2ts;
    Pdu rsp = serve_r2ts(ini.get(), itt, data, 8192, &r2ts);
    ASSERT_EQ(r2ts.size(), 2u);
    EXPECT_EQ(r2ts[0].u32(40), 65536u);
    EXPECT_EQ(r2ts[0].u32(44), 32768u);
    EXPECT_EQ(r2ts[1].u32(36), 1u);
    EXPECT_EQ(r2ts[1].u32(40), 98304u);
    EXPECT_EQ(rsp.h[3], 0);
    EXPECT_EQ(read_back(ini.get(), 300, 256), data);
}

TEST_F(ScsiFlow, WriteCoveredByImmediateDataNeedsNoR2T) {
    auto ini = logged_in({{"ImmediateData", "Yes"}, {"InitialR2T", "Yes"}});
    const auto data = pattern(2048, 31);
    ini->scsi(write10(400, 4), 2048, false, true, data, true);
    std::vector<uint8_t> d;
    Pdu rsp = ini->read_until_response(&d);
    EXPECT_EQ(rsp.op(), 0x21);
    EXPECT_EQ(rsp.h[3], 0);
    EXPECT_EQ(read_back(ini.get(), 400, 4), data);
}

TEST_F(ScsiFlow, WriteLargerThanTheTransferBufferWithPdusCrossingPieces) {
    auto ini = logged_in({{"InitialR2T", "Yes"},
                          {"ImmediateData", "Yes"},
                          {"MaxBurstLength", "16777215"},
                          {"MaxRecvDataSegmentLength", "24576"}});
    const uint32_t bytes = 4100 * 512;
    const auto data = pattern(bytes, 41);
    const uint32_t itt = ini->scsi(write10(1000, 4100), bytes, false, true,
                                   std::vector<uint8_t>(data.begin(), data.begin() + 1000), true);
    std::vector<Pdu> r2ts;
    Pdu rsp = serve_r2ts(ini.get(), itt, data, 24576, &r2ts);
    ASSERT_FALSE(r2ts.empty());
    EXPECT_EQ(r2ts[0].u32(40), 1000u);
    EXPECT_EQ(rsp.op(), 0x21);
    EXPECT_EQ(rsp.h[3], 0);
    EXPECT_EQ(read_back(ini.get(), 1000, 4100), data);
}

TEST_F(ScsiFlow, DataOutOfAnotherTaskIsRejectedAndNotStored) {
    auto ini = logged_in({{"InitialR2T", "Yes"}, {"ImmediateData", "No"}});
    const auto data = pattern(1024, 51);
    const uint32_t itt = ini->scsi(write10(500, 2), 1024, false, true);
    Pdu r2t;
    ASSERT_TRUE(ini->read_pdu(&r2t));
    ASSERT_EQ(r2t.op(), 0x31);
    // A stranger's PDU at the same offset first: rejected (reason 9), skipped.
    ASSERT_TRUE(ini->data_out(itt + 1000, 0x1234, 0, 0, pattern(1024, 99), false));
    Pdu rej;
    ASSERT_TRUE(ini->read_pdu(&rej));
    EXPECT_EQ(rej.op(), 0x3F);
    EXPECT_EQ(rej.h[2], 9);
    ASSERT_TRUE(ini->data_out(itt, 0x1234, 0, 0, data, true));
    std::vector<uint8_t> d;
    Pdu rsp = ini->read_until_response(&d);
    EXPECT_EQ(rsp.h[3], 0);
    EXPECT_EQ(read_back(ini.get(), 500, 2), data);
}

TEST_F(ScsiFlow, FaultyDataOutFailsTheWrite) {
    struct Case {
        const char* name;
        uint32_t offset;
        uint32_t len;
        bool final;
    } cases[] = {
        {"past_expected_length", 0, 2048, true},
        {"final_too_early", 0, 512, true},
        {"out_of_order", 512, 512, false},   // would leave the first block unwritten
        {"runs_past_the_end", 1000, 100, true},
    };
    for (const auto& c : cases) {
        auto ini = logged_in({{"InitialR2T", "Yes"}, {"ImmediateData", "No"}});
        const uint32_t itt = ini->scsi(write10(600, 2), 1024, false, true);
        Pdu r2t;
        ASSERT_TRUE(ini->read_pdu(&r2t)) << c.name;
        ASSERT_TRUE(ini->data_out(itt, 0x1234, c.offset, 0, pattern(c.len, 1), c.final));
        EXPECT_TRUE(ini->closed_by_target()) << c.name;
    }
}

// While a WRITE waits for Data-Out the initiator may still ping and manage
// tasks; both are answered, and an ABORT TASK for the WRITE ends it without a
// response of its own.
TEST_F(ScsiFlow, PingAndAbortWhileAWriteWaitsForData) {
    auto ini = logged_in({{"InitialR2T", "Yes"}, {"ImmediateData", "No"}});
    const auto data = pattern(1024, 71);
    uint32_t itt = ini->scsi(write10(1300, 2), 1024, false, true);
    Pdu p;
    ASSERT_TRUE(ini->read_pdu(&p));
    ASSERT_EQ(p.op(), 0x31);
    ASSERT_TRUE(ini->nop(0x77, {1, 2, 3, 4}));
    ASSERT_TRUE(ini->read_pdu(&p));
    EXPECT_EQ(p.op(), 0x20);  // NOP-In
    EXPECT_EQ(p.itt(), 0x77u);
    EXPECT_EQ(p.data, (std::vector<uint8_t>{1, 2, 3, 4}));
    ASSERT_TRUE(ini->data_out(itt, 0x1234, 0, 0, data, true));
    std::vector<uint8_t> d;
    Pdu rsp = ini->read_until_response(&d);
    EXPECT_EQ(rsp.itt(), itt);
    EXPECT_EQ(rsp.h[3], 0);
    EXPECT_EQ(read_back(ini.get(), 1300, 2), data);

    itt = ini->scsi(write10(1310, 2), 1024, false, true);
    ASSERT_TRUE(ini->read_pdu(&p));
    ASSERT_EQ(p.op(), 0x31);
    uint8_t tmf[48] = {};
    tmf[0] = 0x42;         // immediate Task Management Function Request
    tmf[1] = 0x80 | 1;     // ABORT TASK
    put32(tmf + 16, 0x900);
    put32(tmf + 20, itt);  // referenced task
    put32(tmf + 24, ini->cmdsn());
    put32(tmf + 28, ini->exp_statsn());
    put32(tmf + 32, ini->cmdsn() - 1);  // RefCmdSN
    ASSERT_TRUE(ini->send_pdu(tmf));
    ASSERT_TRUE(ini->read_pdu(&p));
    EXPECT_EQ(p.op(), 0x22);  // Task Management Function Response
    EXPECT_EQ(p.itt(), 0x900u);
    EXPECT_EQ(p.h[2], 0);     // function complete
    // The next answer belongs to the next command: the aborted one got none.
    const uint32_t t = ini->scsi(tur(), 0, false, false);
    rsp = ini->read_until_response(&d);
    EXPECT_EQ(rsp.itt(), t);
    EXPECT_EQ(rsp.h[3], 0);
    EXPECT_EQ(read_back(ini.get(), 1310, 2), image_bytes(1310, 2));
}

// A pipelining initiator sends its next commands while a WRITE still waits
// for data; they run after it, in order, and none is lost.
TEST_F(ScsiFlow, CommandsSentWhileAWriteWaitsForDataRunAfterIt) {
    auto ini = logged_in({{"InitialR2T", "Yes"}, {"ImmediateData", "Yes"}});
    const auto data = pattern(2048, 81);
    const auto next = pattern(512, 82);
    const uint32_t w = ini->scsi(write10(1400, 4), 2048, false, true);
    Pdu p;
    ASSERT_TRUE(ini->read_pdu(&p));
    ASSERT_EQ(p.op(), 0x31);
    const uint32_t r = ini->scsi(read10(1400, 4), 2048, true, false);  // sees the WRITE
    const uint32_t w2 = ini->scsi(write10(1404, 1), 512, false, true, next, true);
    ASSERT_TRUE(ini->data_out(w, 0x1234, 0, 0, data, true));
    std::vector<uint32_t> order;
    std::vector<uint8_t> read_data;
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> d;
        Pdu rsp = ini->read_until_response(&d);
        ASSERT_EQ(rsp.op(), 0x21);
        EXPECT_EQ(rsp.h[3], 0);
        order.push_back(rsp.itt());
        if (rsp.itt() == r) read_data = d;
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{w, r, w2}));
    EXPECT_EQ(read_data, data);
    EXPECT_EQ(read_back(ini.get(), 1404, 1), next);
}

// Unsolicited data allowed (InitialR2T=No): a first burst of 4096 bytes, so a
// WRITE of 8192 needs an R2T for its second half.
const Keys kUnsolicited = {{"InitialR2T", "No"},
                           {"FirstBurstLength", "4096"},
                           {"MaxBurstLength", "8192"},
                           {"MaxRecvDataSegmentLength", "8192"}};

// Sends a WRITE(10) of data with `imm` bytes of immediate data and F clear
// when unsolicited Data-Out follow; then those Data-Out, 1024 bytes each, up
// to the first burst, except the last `hold_back` PDUs, which the caller
// sends later (returned in *rest as (offset, DataSN)). Its ITT.
uint32_t write_with_unsolicited(RawInitiator* ini, uint32_t lba, const std::vector<uint8_t>& data, uint32_t imm,
                                size_t hold_back = 0, std::vector<std::pair<uint32_t, uint32_t>>* rest = nullptr) {
    const uint32_t len = static_cast<uint32_t>(data.size());
    const uint32_t first = std::min<uint32_t>(4096, len);
    const uint32_t itt = ini->scsi(write10(lba, uint16_t(len / 512)), len, false, true,
                                   std::vector<uint8_t>(data.begin(), data.begin() + imm), imm >= first);
    std::vector<std::pair<uint32_t, uint32_t>> pdus;
    for (uint32_t off = imm, sn = 0; off < first; off += 1024, ++sn) pdus.push_back({off, sn});
    for (size_t i = 0; i < pdus.size(); ++i) {
        const uint32_t off = pdus[i].first;
        if (i + hold_back >= pdus.size()) {
            rest->push_back(pdus[i]);
            continue;
        }
        EXPECT_TRUE(ini->data_out(itt, 0xFFFFFFFF, off, pdus[i].second,
                                  std::vector<uint8_t>(data.begin() + off, data.begin() + off + 1024),
                                  off + 1024 == first));
    }
    return itt;
}

// Several WRITEs in flight with unsolicited data: while the first waits for
// the data of its R2T, the next WRITEs arrive with their unsolicited Data-Out
// (with or without immediate data, complete or still coming after the first
// one's data). Each keeps its own data, nothing is rejected, they run in
// CmdSN order and a READ behind them sees all of them.
TEST_F(ScsiFlow, UnsolicitedDataOfWritesSentWhileAWriteWaitsIsKeptForThem) {
    struct Case {
        const char* name;
        const char* immediate_data;
        uint32_t imm;       // immediate bytes each WRITE carries
        size_t hold_back;   // Data-Out of the second WRITE sent after the first one's data
    } cases[] = {
        {"data_out_only", "No", 0, 0},
        {"immediate_and_data_out", "Yes", 1024, 0},
        {"rest_after_the_first_writes_data", "No", 0, 1},
        {"immediate_rest_after_the_first_writes_data", "Yes", 2048, 2},
    };
    uint32_t lba = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Keys keys = kUnsolicited;
        keys.push_back({"ImmediateData", c.immediate_data});
        auto ini = logged_in(keys);
        const auto a = pattern(8192, 91), b = pattern(4096, 92), d = pattern(8192, 93);
        const uint32_t ta = write_with_unsolicited(ini.get(), lba, a, c.imm);
        Pdu r2t;
        ASSERT_TRUE(ini->read_pdu(&r2t));
        ASSERT_EQ(r2t.op(), 0x31);
        ASSERT_EQ(r2t.itt(), ta);
        ASSERT_EQ(r2t.u32(40), 4096u);
        std::vector<std::pair<uint32_t, uint32_t>> rest;
        const uint32_t tb = write_with_unsolicited(ini.get(), lba + 16, b, c.imm, c.hold_back, &rest);
        const uint32_t td = write_with_unsolicited(ini.get(), lba + 24, d, c.imm);  // needs an R2T too
        const uint32_t tr = ini->scsi(read10(lba, 40), 40 * 512, true, false);
        for (uint32_t off = 4096, sn = 0; off < 8192; off += 1024, ++sn)
            ASSERT_TRUE(ini->data_out(ta, r2t.u32(20), off, sn,
                                      std::vector<uint8_t>(a.begin() + off, a.begin() + off + 1024),
                                      off + 1024 == 8192));
        for (const auto& [off, sn] : rest)
            ASSERT_TRUE(ini->data_out(tb, 0xFFFFFFFF, off, sn,
                                      std::vector<uint8_t>(b.begin() + off, b.begin() + off + 1024),
                                      off + 1024 == 4096));
        std::vector<uint32_t> order;
        std::vector<uint8_t> read(40 * 512);
        while (order.size() < 4) {
            Pdu p;
            ASSERT_TRUE(ini->read_pdu(&p)) << "connection ended after " << order.size() << " answers";
            ASSERT_NE(p.op(), 0x3F) << "Reject of the PDU of ITT " << get32(p.data.data() + 16);
            if (p.op() == 0x31) {  // the third WRITE's R2T
                ASSERT_EQ(p.itt(), td);
                ASSERT_EQ(p.u32(40), 4096u);
                for (uint32_t off = 4096, sn = 0; off < 8192; off += 1024, ++sn)
                    ASSERT_TRUE(ini->data_out(td, p.u32(20), off, sn,
                                              std::vector<uint8_t>(d.begin() + off, d.begin() + off + 1024),
                                              off + 1024 == 8192));
            } else if (p.op() == 0x25) {
                std::copy(p.data.begin(), p.data.end(), read.begin() + p.u32(40));
            } else {
                ASSERT_EQ(p.op(), 0x21);
                EXPECT_EQ(p.h[3], 0) << "status of ITT " << p.itt();
                order.push_back(p.itt());
            }
        }
        EXPECT_EQ(order, (std::vector<uint32_t>{ta, tb, td, tr}));
        std::vector<uint8_t> want(a);
        want.insert(want.end(), b.begin(), b.end());
        want.insert(want.end(), d.begin(), d.end());
        EXPECT_EQ(read, want);
        lba += 64;
    }
}

// A WRITE ahead of its CmdSN waits with the unsolicited Data-Out that follow
// it, and runs with them once the gap is filled.
TEST_F(ScsiFlow, UnsolicitedDataOfAWriteAheadOfItsTurnIsKeptForIt) {
    Keys keys = kUnsolicited;
    keys.push_back({"ImmediateData", "No"});
    auto ini = logged_in(keys, 5);
    const auto data = pattern(8192, 96);
    const uint32_t tw = ini->scsi(write10(2600, 16), 8192, false, true, {}, false, false, 6);
    for (uint32_t off = 0, sn = 0; off < 4096; off += 1024, ++sn)
        ASSERT_TRUE(ini->data_out(tw, 0xFFFFFFFF, off, sn,
                                  std::vector<uint8_t>(data.begin() + off, data.begin() + off + 1024),
                                  off + 1024 == 4096));
    const uint32_t tt = ini->scsi(tur(), 0, false, false, {}, true, false, 5);
    std::vector<uint8_t> d;
    Pdu rsp = ini->read_until_response(&d);
    EXPECT_EQ(rsp.itt(), tt);
    std::vector<Pdu> r2ts;
    rsp = serve_r2ts(ini.get(), tw, data, 2048, &r2ts);
    ASSERT_EQ(rsp.op(), 0x21);
    EXPECT_EQ(rsp.itt(), tw);
    EXPECT_EQ(rsp.h[3], 0);
    ASSERT_EQ(r2ts.size(), 1u);
    EXPECT_EQ(r2ts[0].u32(40), 4096u);
    ini->set_cmdsn(7);
    EXPECT_EQ(read_back(ini.get(), 2600, 16), data);
}

// Faulty unsolicited data of a WRITE that waits behind another: a DataSN out
// of order fails that command only (its data is taken, the disk keeps its
// blocks); data where the burst cannot have it ends the session, as it does
// for the WRITE that is collecting.
TEST_F(ScsiFlow, FaultyUnsolicitedDataOfAWaitingWrite) {
    struct Case {
        const char* name;
        uint32_t offset, datasn, len;
        bool final;
        bool session_ends;
    } cases[] = {
        {"datasn_gap", 0, 1, 1024, true, false},
        {"wrong_offset", 512, 0, 512, true, true},
        {"past_the_first_burst", 0, 0, 8192, true, true},
        {"final_missing_at_the_burst_end", 0, 0, 4096, false, true},
    };
    uint32_t lba = 2400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Keys keys = kUnsolicited;
        keys.push_back({"ImmediateData", "No"});
        auto ini = logged_in(keys);
        const auto a = pattern(8192, 94), b = pattern(8192, 95);
        const uint32_t ta = write_with_unsolicited(ini.get(), lba, a, 0);
        Pdu r2t;
        ASSERT_TRUE(ini->read_pdu(&r2t));
        ASSERT_EQ(r2t.op(), 0x31);
        const uint32_t blocks = c.len == 1024 ? 2 : 16;
        const uint32_t tb = ini->scsi(write10(lba + 16, uint16_t(blocks)), blocks * 512, false, true, {}, false);
        ASSERT_TRUE(ini->data_out(tb, 0xFFFFFFFF, c.offset, c.datasn,
                                  std::vector<uint8_t>(b.begin(), b.begin() + c.len), c.final));
        if (c.session_ends) {
            EXPECT_TRUE(ini->closed_by_target());
            continue;
        }
        for (uint32_t off = 4096, sn = 0; off < 8192; off += 1024, ++sn)
            ASSERT_TRUE(ini->data_out(ta, r2t.u32(20), off, sn,
                                      std::vector<uint8_t>(a.begin() + off, a.begin() + off + 1024),
                                      off + 1024 == 8192));
        std::vector<uint8_t> d;
        Pdu rsp = ini->read_until_response(&d);
        EXPECT_EQ(rsp.itt(), ta);
        EXPECT_EQ(rsp.h[3], 0);
        rsp = ini->read_until_response(&d);
        EXPECT_EQ(rsp.itt(), tb);
        EXPECT_EQ(rsp.h[3], 0x02);
        ASSERT_GE(rsp.data.size(), 2u + 14);
        EXPECT_EQ(rsp.data[2 + 2] & 0x0F, 0x0B);  // ABORTED COMMAND
        EXPECT_EQ(rsp.data[2 + 12], 0x47);
        EXPECT_EQ(read_back(ini.get(), lba, 16), a);
        EXPECT_EQ(read_back(ini.get(), lba + 16, 2), image_bytes(lba + 16, 2));
        lba += 64;
    }
}

TEST_F(ScsiFlow, TooMuchImmediateDataGetsCheckCondition) {
    auto ini = logged_in({{"ImmediateData", "Yes"}, {"FirstBurstLength", "4096"},
                          {"MaxRecvDataSegmentLength", "65536"}});
    // A command that moves no data: answered, and the session goes on.
    ini->scsi(tur(), 0, false, false, pattern(8192, 3), true);
    std::vector<uint8_t> d;
    Pdu rsp = ini->read_until_response(&d);
    EXPECT_EQ(rsp.h[3], 0x02);
    EXPECT_EQ(read_back(ini.get(), 7, 1), image_bytes(7, 1));
    // A WRITE: answered, then the session ends at the completion check.
    ini->scsi(write10(700, 16), 8192, false, true, pattern(8192, 4), true);
    rsp = ini->read_until_response(&d);
    EXPECT_EQ(rsp.h[3], 0x02);
    EXPECT_TRUE(ini->closed_by_target());
}

}  // namespace
