// Session key list: the table a session starts with, lookups, text building
// and the snapshot the data transfers use.
#include "server/iscsi/Parameters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class ParamList : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(param_list_build(&list_), 0); }
    void TearDown() override { param_list_destroy(&list_); }
    param_list list_;
};

struct KeyRow {
    const char* key;
    int type;
    const char* default_value;
    const char* valid;
};

TEST_F(ParamList, FreshListHoldsTheKeysInOrderWithTheirDefaults) {
    const KeyRow want[] = {
        {"AuthMethod", 7, "CHAP", "CHAP,None"},
        {"CHAP_A", 7, "None", "5"},
        {"CHAP_N", 1, "", ""},
        {"CHAP_R", 1, "", ""},
        {"CHAP_I", 1, "", ""},
        {"CHAP_C", 1, "", ""},
        {"TargetPortalGroupTag", 1, "1", "1"},
        {"HeaderDigest", 7, "None", "None"},
        {"DataDigest", 7, "None", "None"},
        {"MaxConnections", 3, "1", "1"},
        {"SendTargets", 1, "", ""},
        {"TargetName", 1, "", ""},
        {"InitiatorName", 1, "", ""},
        {"TargetAlias", 1, "", ""},
        {"InitiatorAlias", 1, "", ""},
        {"TargetAddress", 1, "", ""},
        {"InitialR2T", 5, "Yes", "Yes,No"},
        {"OFMarker", 6, "No", "Yes,No"},
        {"IFMarker", 6, "No", "Yes,No"},
        {"OFMarkInt", 4, "1", "65536"},
        {"IFMarkInt", 4, "1", "65536"},
        {"ImmediateData", 6, "Yes", "Yes,No"},
        {"MaxRecvDataSegmentLength", 4, "8192", "16777215"},
        {"MaxBurstLength", 4, "262144", "16777215"},
        {"FirstBurstLength", 4, "65536", "16777215"},
        {"DefaultTime2Wait", 3, "2", "2"},
        {"DefaultTime2Retain", 3, "20", "20"},
        {"MaxOutstandingR2T", 3, "1", "1"},
        {"DataPDUInOrder", 5, "Yes", "Yes,No"},
        {"DataSequenceInOrder", 5, "Yes", "Yes,No"},
        {"ErrorRecoveryLevel", 3, "0", "0"},
        {"SessionType", 1, "Normal", "Normal,Discovery"},
        {"AuthResult", 7, "No", "Yes,No,Fail"},
    };
    static_assert(sizeof want / sizeof want[0] == kParamKeyCount);
    const param_entry* e = list_.head;
    for (const KeyRow& row : want) {
        ASSERT_NE(e, nullptr) << "missing " << row.key;
        EXPECT_STREQ(e->key, row.key);
        EXPECT_EQ(e->type, row.type) << row.key;
        EXPECT_STREQ(e->default_value, row.default_value) << row.key;
        EXPECT_STREQ(e->valid, row.valid) << row.key;
        ASSERT_NE(e->values, nullptr) << row.key;
        EXPECT_STREQ(e->values->value, row.default_value) << row.key;
        EXPECT_EQ(e->values->next, nullptr);
        EXPECT_FALSE(e->offer_sent || e->offer_received || e->answer_sent || e->answer_received);
        e = e->next;
    }
    EXPECT_EQ(e, nullptr) << "more keys than expected";
}

TEST_F(ParamList, RebuildStartsOver) {
    std::strcpy(param_val(list_.head, "MaxBurstLength"), "512");
    list_.chap.verified = 1;
    ASSERT_EQ(param_list_build(&list_), 0);
    EXPECT_EQ(param_num(list_.head, "MaxBurstLength"), 262144);
    EXPECT_EQ(list_.chap.verified, 0);
    int n = 0;
    for (param_entry* e = list_.head; e; e = e->next) ++n;
    EXPECT_EQ(n, kParamKeyCount);
}

TEST_F(ParamList, Lookups) {
    EXPECT_EQ(param_num(list_.head, "MaxBurstLength"), 262144);
    EXPECT_EQ(param_num(list_.head, "OFMarkInt"), 1);
    EXPECT_EQ(param_num(list_.head, "NoSuchKey"), 0);
    EXPECT_EQ(param_val(list_.head, "NoSuchKey"), nullptr);
    EXPECT_EQ(param_get(list_.head, "maxburstlength"), nullptr) << "keys are case-sensitive";
    EXPECT_EQ(param_value_cmp(list_.head, "InitialR2T", "Yes"), 0);
    EXPECT_EQ(param_value_cmp(list_.head, "InitialR2T", "yes"), 1);

    testing::internal::CaptureStdout();
    EXPECT_EQ(param_value_cmp(list_.head, "Bogus", "x"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "key \"Bogus\" not found in param list\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(param_val(list_.head, "Bogus"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The stored text is writable in place; lookups see the change.
    char* mc = param_val(list_.head, "MaxConnections");
    std::strcpy(mc, "4");
    EXPECT_EQ(param_num(list_.head, "MaxConnections"), 4);
}

TEST(ParamNum, ParsesLikeAtoiIn32Bits) {
    const std::pair<const char*, int> cases[] = {
        {"  42", 42}, {"+7x", 7}, {"-12", -12}, {"abc", 0}, {"", 0}, {"4294967297", 1},
    };
    for (const auto& [text, want] : cases) {
        param_entry* head = nullptr;
        ASSERT_EQ(param_list_add(&head, PARAM_NUMERIC_MIN, "N", text, "1"), 0);
        EXPECT_EQ(param_num(head, "N"), want) << '"' << text << '"';
        param_list_destroy(&head);
    }
}

TEST(ParamListAdd, RejectsBadTypesButKeepsTheEntry) {
    param_entry* head = nullptr;
    EXPECT_EQ(param_list_add(&head, PARAM_BOOL_OR, "A", "Yes", "Yes, No"), -1);
    EXPECT_EQ(param_list_add(&head, 8, "B", "x", "x"), -1);
    EXPECT_EQ(param_list_add(&head, 0, "C", "x", "x"), -1);
    EXPECT_EQ(param_list_add(&head, PARAM_BOOL_AND, "D", "no", "no,yes"), 0);
    EXPECT_EQ(param_list_add(&head, PARAM_BOOL_AND, "E", "Yes", "Yes"), 0);
    std::vector<std::string> keys;
    for (param_entry* e = head; e; e = e->next) keys.push_back(e->key);
    EXPECT_EQ(keys, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
    param_list_destroy(&head);
    EXPECT_EQ(head, nullptr);
}

TEST(ParamTextAdd, AppendsPairsAndRefusesOverflow) {
    char text[kParamTextBufferSize];
    int len = 0;
    ASSERT_EQ(param_text_add(nullptr, "TargetPortalGroupTag", "1", text, &len), 0);
    ASSERT_EQ(param_text_add(nullptr, "HeaderDigest", "None", text, &len), 0);
    EXPECT_EQ(std::string(text, len), std::string("TargetPortalGroupTag=1\0HeaderDigest=None\0", 41));

    // Fill up to exactly the end: "k=" + value + NUL takes the remaining bytes.
    std::string value(kParamTextBufferSize - len - 3, 'v');
    ASSERT_EQ(param_text_add(nullptr, "k", value.c_str(), text, &len), 0);
    EXPECT_EQ(len, kParamTextBufferSize);
    int before = len;
    EXPECT_EQ(param_text_add(nullptr, "x", "", text, &len), -1);
    EXPECT_EQ(len, before);

    len = 0;
    std::string big(kParamTextBufferSize, 'a');
    EXPECT_EQ(param_text_add(nullptr, "k", big.c_str(), text, &len), -1);
    EXPECT_EQ(len, 0);
}

TEST_F(ParamList, SessionParamsSnapshot) {
    session_params p;
    std::memset(&p, 0x5a, sizeof p);
    set_session_params(list_.head, &p);
    EXPECT_EQ(p.max_burst_length, 262144);
    EXPECT_EQ(p.first_burst_length, 65536);
    EXPECT_EQ(p.max_recv_data_segment_length, 8192);
    EXPECT_EQ(p.initial_r2t, 1);
    EXPECT_EQ(p.immediate_data, 1);

    std::strcpy(param_val(list_.head, "ImmediateData"), "yes");  // only "Yes" counts
    std::strcpy(param_val(list_.head, "InitialR2T"), "No");
    set_session_params(list_.head, &p);
    EXPECT_EQ(p.immediate_data, 0);
    EXPECT_EQ(p.initial_r2t, 0);
}

TEST(HexText, EncodeDecode) {
    const uint8_t bytes[] = {0x00, 0xab, 0x7f, 0xff};
    char out[16];
    ASSERT_EQ(hex_encode(bytes, 4, out, sizeof out), 0);
    EXPECT_STREQ(out, "0x00ab7fff");
    EXPECT_EQ(hex_encode(bytes, 4, out, 10), -1) << "needs 11 bytes with the NUL";
    EXPECT_STREQ(out, "0x00ab7f");

    uint8_t got[8] = {};
    EXPECT_EQ(hex_decode("0X00AB7fFf", got, sizeof got), 4);
    EXPECT_EQ(std::memcmp(got, bytes, 4), 0);
    EXPECT_EQ(hex_decode("abcdef", got, 2), 2) << "stops when the output is full";
    EXPECT_EQ(hex_decode("0x12g4", got, 8), -1);
    EXPECT_EQ(got[0], 0x12) << "bytes before the bad digit stay";
    EXPECT_EQ(hex_decode("0x123", got, 8), -1) << "lone last digit";

    EXPECT_EQ(decimal_value("255abc"), 255);
    EXPECT_EQ(decimal_value("x1"), 0);
}

TEST(TargetSettings, CopyAndDefaultName) {
    iscsi_target_settings before = iscsi_settings_get();
    EXPECT_EQ(before.target_iqn.rfind("iqn.", 0), 0u);

    iscsi_target_settings s;
    s.target_iqn = "";
    s.chap_user = "user1";
    iscsi_settings_set(s);
    iscsi_target_settings got = iscsi_settings_get();
    EXPECT_EQ(got.target_iqn, iscsi_target_settings{}.target_iqn) << "an empty name keeps the built-in one";
    EXPECT_EQ(got.chap_user, "user1");

    param_list list;
    ASSERT_EQ(param_list_build(&list), 0);
    EXPECT_EQ(list.settings.chap_user, "user1") << "a session takes the settings in force when it starts";
    param_list_destroy(&list);
    iscsi_settings_set(before);
}

TEST(RandomBytes, DifferFromCallToCall) {
    uint8_t a[16], b[16];
    ASSERT_EQ(random_bytes(a, 16), 0);
    ASSERT_EQ(random_bytes(b, 16), 0);
    EXPECT_NE(std::memcmp(a, b, 16), 0);
}

}  // namespace
