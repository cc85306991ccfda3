#include "client/billing/Billing.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/system.h"

namespace {

// The record layout is fixed: 64 bytes with these offsets.
static_assert(offsetof(TJiFeifanfa, zuxx) == 0);
static_assert(offsetof(TJiFeifanfa, Time35) == 8);
static_assert(offsetof(TJiFeifanfa, rounddd) == 12);
static_assert(offsetof(TJiFeifanfa, intdd) == 13);
static_assert(offsetof(TJiFeifanfa, FeiTimeYesNo) == 14);
static_assert(offsetof(TJiFeifanfa, toxx1) == 16);
static_assert(offsetof(TJiFeifanfa, toxx2) == 24);
static_assert(offsetof(TJiFeifanfa, toxxfei1) == 32);
static_assert(offsetof(TJiFeifanfa, toxxfei2) == 40);
static_assert(offsetof(TJiFeifanfa, gamewei) == 48);
static_assert(offsetof(TJiFeifanfa, weiyegame) == 56);

// An engine on a clock the test moves by hand, set up as the menu does.
class BillingTest : public ::testing::Test {
protected:
    BillingTest() : eng_("PC-07", [this] { return tick_; }, [this] { return wall_; }) {
        eng_.JiFeifanfa.zuxx = 0;
        eng_.JiFeifanfa.rounddd = true;
        eng_.JiFeifanfa.intdd = true;
    }
    // What the start dialog's confirmation does.
    void start(double amount, double rate) {
        eng_.setLlvese();
        eng_.setgamewei(rate);
        eng_.setrufei(amount);
        eng_.setyufei(amount);
        eng_.setFEnabled(true);
    }
    void step(uint32_t ms = 30000) {
        tick_ += ms;
        wall_ += ms / 1000;
        EXPECT_EQ(eng_.jisunbo(), 1);
    }

    uint32_t tick_ = 5000;
    std::time_t wall_ = 1700000000;
    TLlves eng_;
};

TEST_F(BillingTest, OneStepAtTwoPerHour) {
    start(10, 2);
    step();
    EXPECT_EQ(eng_.ustimes(), 30013);
    EXPECT_EQ(eng_.Usetime(), 31);  // integer part of 30.013 + 1.5
    EXPECT_NEAR(eng_.usfei(), 2.0 / 3600000 * 30013 + 0.00005, 1e-12);
    EXPECT_NEAR(eng_.usfei(), 0.016724, 1e-6);
    EXPECT_EQ(eng_.xifei(), 1);  // below one unit counts as one
    EXPECT_EQ(eng_.Wintime(), tick_);
}

TEST_F(BillingTest, RateFactorScalesTheFee) {
    start(10, 3.6);
    eng_.setfeilu(50);
    step(100000);
    EXPECT_NEAR(eng_.usfei(), 3.6 / 3600000 * 100013 * 0.5 + 0.00005, 1e-12);
}

TEST_F(BillingTest, StepsAreIdleUntilEnabledAndSurviveTheTickWrap) {
    start(10, 2);
    eng_.setFEnabled(false);
    step();
    EXPECT_EQ(eng_.usfei(), 0);
    EXPECT_EQ(eng_.ustimes(), 0);

    tick_ = 0xFFFFFFFFu - 999;
    start(10, 2);
    step(2000);  // crosses 2^32
    EXPECT_EQ(eng_.ustimes(), 2013);
}

TEST(BillingRounding, CeilAndShuzi) {
    struct {
        double x;
        int32_t ceil;
        double shuzi;
    } cases[] = {
        {0.0, 0, 0.0},  {0.01, 1, 0.5}, {0.3, 1, 0.5}, {0.6, 1, 1.0},   {1.0, 1, 1.0},
        {3.05, 3, 3.0}, {3.2, 4, 3.5},  {3.6, 4, 4.0}, {3.45, 4, 3.5}, {-0.5, 0, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TLlves::Ceil(c.x), c.ceil) << c.x;
        EXPECT_EQ(TLlves::Shuzi(c.x), c.shuzi) << c.x;
    }
}

// The shown fee for a given accumulated fee and method; the step itself
// adds only the constant 0.00005 (rate 0).
struct ShownCase {
    double usfei_before;
    bool rounddd;
    bool intdd;
    double zuxx;
    double xifei;
};

class ShownFeeTest : public BillingTest, public ::testing::WithParamInterface<ShownCase> {};

TEST_P(ShownFeeTest, RoundingAndMinimum) {
    const ShownCase& c = GetParam();
    start(0, 0);
    eng_.JiFeifanfa.rounddd = c.rounddd;
    eng_.JiFeifanfa.intdd = c.intdd;
    eng_.JiFeifanfa.zuxx = c.zuxx;
    eng_.Setusfei(c.usfei_before);
    step();
    EXPECT_DOUBLE_EQ(eng_.xifei(), c.xifei);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShownFeeTest,
                         ::testing::Values(ShownCase{3.05, true, true, 0, 3}, ShownCase{3.2, true, true, 0, 4},
                                           ShownCase{3.05, false, true, 0, 3}, ShownCase{3.2, false, true, 0, 3.5},
                                           ShownCase{3.6, false, true, 0, 4}, ShownCase{0.3, false, true, 0, 0.5},
                                           ShownCase{3.2, false, false, 0, 3.20005},
                                           // A minimum fee lifts a small one, never a zero one.
                                           ShownCase{0.5, true, true, 2, 2}, ShownCase{-0.00005, true, true, 2, 0}));

TEST_F(BillingTest, WarningOnceThenExhaustionEveryStep) {
    int warnings = 0;
    std::vector<double> warned_at, exhausted_at;
    // The menu's warning handler marks the warning as given.
    eng_.setOnShenfeiEvent([&](TLlves& s) {
        ++warnings;
        warned_at.push_back(s.usfei());
        s.settisi(true);
    });
    eng_.setOnFeiExitEvent([&](TLlves& s) { exhausted_at.push_back(s.usfei()); });
    start(1, 2);
    std::vector<double> fees;
    for (int i = 0; i < 70; ++i) {
        step();
        fees.push_back(eng_.usfei());
    }
    ASSERT_EQ(warnings, 1);
    EXPECT_GE(warned_at[0], 0.7 - 1e-9);
    EXPECT_LT(warned_at[0] - 0.7, 0.0168);  // the first step past 0.7
    size_t expected_exhaustions = 0;
    for (double f : fees)
        if (1 - f <= 0.03) ++expected_exhaustions;
    EXPECT_GT(expected_exhaustions, 5u);
    EXPECT_EQ(exhausted_at.size(), expected_exhaustions);
    EXPECT_GE(exhausted_at.front(), 0.97 - 1e-9);
    EXPECT_TRUE(eng_.tisi());
}

TEST_F(BillingTest, NoAmountNeverRaises) {
    int events = 0;
    eng_.setOnShenfeiEvent([&](TLlves&) { ++events; });
    eng_.setOnFeiExitEvent([&](TLlves&) { ++events; });
    start(0, 100);
    for (int i = 0; i < 20; ++i) step();
    EXPECT_GT(eng_.usfei(), 16);
    EXPECT_EQ(events, 0);
}

TEST_F(BillingTest, FaultInAHandlerDoesNotStopTheTimer) {
    int calls = 0;
    eng_.setOnFeiExitEvent([&](TLlves&) {
        ++calls;
        throw std::runtime_error("handler failed");
    });
    start(0.01, 2);
    step();
    step();
    EXPECT_EQ(calls, 2);
    EXPECT_NEAR(eng_.usfei(), 2 * (2.0 / 3600000 * 30013 + 0.00005), 1e-12);
}

TEST_F(BillingTest, ResetStartsAFreshSession) {
    plat::set_env("TZ", "UTC0");
    start(5, 2);
    eng_.setcaho("c1");
    eng_.setfeilu(80);
    eng_.settisi(true);
    for (int i = 0; i < 3; ++i) step();
    wall_ = 1704164645;  // 2024-01-02 03:04:05 UTC
    eng_.setLlvese();
    EXPECT_FALSE(eng_.Enabled());
    EXPECT_FALSE(eng_.Locked());
    EXPECT_EQ(eng_.rufei(), 0);
    EXPECT_EQ(eng_.yufei(), 0);
    EXPECT_EQ(eng_.usfei(), 0);
    EXPECT_EQ(eng_.xifei(), 0);
    EXPECT_EQ(eng_.Usetime(), 0);
    EXPECT_EQ(eng_.ustimes(), 0);
    EXPECT_EQ(eng_.feilu(), 100);
    EXPECT_EQ(eng_.caho(), "");
    EXPECT_FALSE(eng_.tisi());
    EXPECT_EQ(eng_.mi(), "PC-07");
    EXPECT_EQ(eng_.Wintime(), tick_);
    EXPECT_EQ(DateTimeText(eng_.statime()), "2024-01-02 03:04:05");
    EXPECT_EQ(DateTimeText(eng_.riji()), "2024-01-02 00:00:00");
    EXPECT_DOUBLE_EQ(eng_.riji(), 45293);  // days since 1899-12-30
    plat::unset_env("TZ");
}

// What the top bar shows: time used, the fee as charged, and with a prepaid
// amount what is left and the time it buys.
TEST_F(BillingTest, StatusShownToTheCustomer) {
    start(5, 2);
    for (int i = 0; i < 60; ++i) step();  // 30 minutes and 780 ms
    TBillingStatus s = BillingStatus(eng_);
    EXPECT_EQ(s.used_seconds, eng_.Usetime());
    EXPECT_EQ(s.fee, 1);  // 1.0004 charged as a whole unit
    EXPECT_TRUE(s.limited);
    // What is shown adds up: fee 1 + balance 4 = the 5 paid in.
    EXPECT_EQ(s.prepaid, 5);
    EXPECT_EQ(s.left, 4);
    EXPECT_EQ(s.owed, 0);
    EXPECT_NEAR(s.left_seconds, (5 - eng_.usfei()) / 2 * 3600, 1);  // about 2 h 00 min
    EXPECT_EQ(DurationText(s.left_seconds), "1小时59分");

    eng_.setfeilu(50);  // half price: the same amount lasts twice as long
    EXPECT_NEAR(BillingStatus(eng_).left_seconds, (5 - eng_.usfei()) / 1 * 3600, 1);

    start(0, 2);  // no prepaid amount: nothing left to show
    step();
    s = BillingStatus(eng_);
    EXPECT_FALSE(s.limited);
    EXPECT_EQ(s.left_seconds, -1);

    start(0.5, 0);  // free rate: the amount never runs out
    step();
    EXPECT_EQ(BillingStatus(eng_).left_seconds, -1);

    start(1, 2);  // used past the amount: nothing left, the rest is owed
    eng_.Setusfei(1.2);
    step();
    EXPECT_EQ(BillingStatus(eng_).fee, 2);
    EXPECT_EQ(BillingStatus(eng_).left, 0);
    EXPECT_EQ(BillingStatus(eng_).owed, 1);
    EXPECT_EQ(BillingStatus(eng_).left_seconds, 0);
}

// The end of a session, and a crash, bill every second: the last part of a
// step is charged pro rata by the step's own rule and rounded like any fee.
// Crash: the menu writes its record from a settled copy between steps; the
// row then holds what a settle at that moment gives, and the live session
// goes on untouched.
struct EndCase {
    const char* what;
    double amount;
    double rate;
    int steps;         // whole 30-second steps before the end
    uint32_t tail_ms;  // time since the last step when the session ends (or the record is written)
    bool crash;        // the figures come from a settled copy (the record), not the session's end
    double usfei;      // fee before rounding
    double xifei;      // fee charged
    double left;       // balance shown
    double owed;       // what the customer owes
};

class SessionEndTest : public BillingTest, public ::testing::WithParamInterface<EndCase> {};

// Fee of one step of ms milliseconds at rate per hour, as the engine adds it.
double StepFee(double rate, uint32_t ms) { return rate / 3600000 * (ms + 13) + 0.00005; }

TEST_P(SessionEndTest, BillsUpToTheMoment) {
    const EndCase& c = GetParam();
    start(c.amount, c.rate);
    for (int i = 0; i < c.steps; ++i) step();
    const double before = eng_.usfei();
    const uint32_t wintime = eng_.Wintime();
    tick_ += c.tail_ms;
    wall_ += c.tail_ms / 1000;
    TLlves billed = eng_;
    if (c.crash) {
        billed.Settle();
        // The session itself is where it was: the next step bills the same time once.
        EXPECT_EQ(eng_.usfei(), before);
        EXPECT_EQ(eng_.Wintime(), wintime);
    } else {
        eng_.Settle();
        billed = eng_;
    }
    EXPECT_NEAR(billed.usfei(), c.usfei, 1e-9) << c.what;
    EXPECT_DOUBLE_EQ(billed.xifei(), c.xifei) << c.what;
    const TBillingStatus s = BillingStatus(billed);
    EXPECT_DOUBLE_EQ(s.left, c.left) << c.what;
    EXPECT_DOUBLE_EQ(s.owed, c.owed) << c.what;
    EXPECT_DOUBLE_EQ(s.fee + s.left - s.owed, c.amount) << c.what;
    EXPECT_EQ(billed.Usetime(), static_cast<int32_t>(std::trunc(
                                    (c.steps * 30013 + c.tail_ms + 13) / 1000.0 + 1.5)))
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionEndTest,
    ::testing::Values(
        // 1 yuan a minute: 45 s after the second step bring 1.00 to 1.75, charged as 2.
        EndCase{"end 45 s into a step", 5, 60, 2, 45000, false,
                2 * StepFee(60, 30000) + StepFee(60, 45000), 2, 3, 0},
        EndCase{"end right after a step", 5, 60, 2, 0, false,
                2 * StepFee(60, 30000) + StepFee(60, 0), 1, 4, 0},
        EndCase{"end before the first step", 5, 60, 0, 20000, false, StepFee(60, 20000), 1, 4, 0},
        EndCase{"end past the amount", 1, 60, 3, 0, false, 3 * StepFee(60, 30000) + StepFee(60, 0),
                2, 0, 1},
        EndCase{"half units: 5 min 10 s at 6 per hour", 10, 6, 10, 10000, false,
                10 * StepFee(6, 30000) + StepFee(6, 10000), 1, 9, 0},
        EndCase{"crash 25 s into a step", 5, 60, 4, 25000, true,
                4 * StepFee(60, 30000) + StepFee(60, 25000), 3, 2, 0},
        EndCase{"crash before the first step", 3, 2, 0, 5000, true, StepFee(2, 5000), 1, 2, 0}),
    [](const ::testing::TestParamInfo<EndCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
                name += *p;
        return name;
    });

TEST_F(BillingTest, SettleRaisesNothingAndWaitsForASession) {
    int events = 0;
    eng_.setOnShenfeiEvent([&](TLlves&) { ++events; });
    eng_.setOnFeiExitEvent([&](TLlves&) { ++events; });
    start(0.01, 60);
    tick_ += 60000;
    eng_.Settle();
    EXPECT_GT(eng_.usfei(), 0.99);
    EXPECT_EQ(events, 0);
    eng_.setLlvese();  // no session: nothing to bill
    tick_ += 60000;
    eng_.Settle();
    EXPECT_EQ(eng_.usfei(), 0);
}

TEST(BillingText, DurationText) {
    const struct {
        int32_t seconds;
        const char* text;
    } cases[] = {{0, "0分"},       {59, "0分"},          {60, "1分"},
                 {3599, "59分"},   {3600, "1小时00分"},  {3600 * 25 + 61, "25小时01分"},
                 {-5, "0分"}};
    for (const auto& c : cases) EXPECT_EQ(DurationText(c.seconds), c.text) << c.seconds;
}

TEST_F(BillingTest, TopUpExtendsTheSessionAndRearmsTheWarning) {
    int warnings = 0, exhaustions = 0;
    eng_.setOnShenfeiEvent([&](TLlves& s) {
        ++warnings;
        s.settisi(true);
    });
    eng_.setOnFeiExitEvent([&](TLlves&) { ++exhaustions; });
    start(1, 2);
    while (exhaustions == 0) step();
    EXPECT_EQ(warnings, 1);
    const double used = eng_.usfei();

    for (double bad : {0.0, -1.0, std::nan("")}) EXPECT_FALSE(eng_.TopUp(bad)) << bad;
    EXPECT_EQ(eng_.yufei(), 1);
    ASSERT_TRUE(eng_.TopUp(2));
    EXPECT_EQ(eng_.rufei(), 3);
    EXPECT_EQ(eng_.yufei(), 3);
    EXPECT_FALSE(eng_.tisi());
    EXPECT_EQ(eng_.usfei(), used);  // what was used stays used

    step();
    EXPECT_EQ(exhaustions, 1);  // nothing raised while enough is left
    while (exhaustions == 1) step();
    EXPECT_EQ(warnings, 2);  // warned again before the new amount ran out
    EXPECT_GE(eng_.usfei(), 2.97 - 1e-9);
}

}  // namespace
