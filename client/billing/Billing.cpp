/*
 * Converts between calendar time and the day-count TDateTime, and holds the billing engine's
 * arithmetic. Each timer step in jisunbo measures the ticks since the last step with ifeitime,
 * adds that interval's fee to usfei, and derives the shown fee xifei through the JiFeifanfa
 * rounding rules. It then raises the warning and exit events against the prepaid limit. Settle
 * runs the same step without events, setLlvese restarts every value, and BillingStatus turns the
 * engine's fields into the figures the menu shows.
 */
#include "client/billing/Billing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/system.h"

namespace {

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the previous year and the
    // leap day falls at the end of a year.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civil_from_days(long long z, int* y, unsigned* m, unsigned* d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (*m <= 2));
}

// Subtracting it turns a day count from 1970-01-01 into TDateTime days, so that day itself becomes
// 25569.
const long long kEpochShift = days_from_civil(1899, 12, 30);  // negative: 1899 is before 1970

}  // namespace

// Works from the local broken-down time rather than from t, so the result follows the local zone
// and its daylight-saving rules; 12:00 local on the 1970 epoch day gives 25569.5.
TDateTime DateTimeFromTime(std::time_t t) {
    std::tm* lt = std::localtime(&t);  // the client is single-threaded
    if (!lt) return 0;
    long long days = days_from_civil(lt->tm_year + 1900LL, static_cast<unsigned>(lt->tm_mon + 1),
                                     static_cast<unsigned>(lt->tm_mday)) -
                     kEpochShift;
    int secs = lt->tm_hour * 3600 + lt->tm_min * 60 + lt->tm_sec;
    return static_cast<double>(days) + secs / 86400.0;
}

std::string DateTimeText(TDateTime dt, bool date_only) {
    double whole = std::floor(dt);
    int secs = static_cast<int>(std::lround((dt - whole) * 86400.0));
    long long days = static_cast<long long>(whole);
    // A fraction that rounds up to a full day, such as 0.999999, gives 86400 s and carries into
    // the next date as 00:00:00.
    if (secs >= 86400) {
        secs -= 86400;
        ++days;
    }
    int y;
    unsigned m, d;
    civil_from_days(days + kEpochShift, &y, &m, &d);
    char buf[64];
    if (date_only) {
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", y, m, d, secs / 3600,
                      secs / 60 % 60, secs % 60);
    }
    return buf;
}

TLlves::TLlves(const std::string& mi, TickClock tick, WallClock now)
    : tick_(tick ? std::move(tick) : TickClock(plat::tick_count_ms)),
      wall_(now ? std::move(now) : WallClock([] { return std::time(nullptr); })),
      Fmi(mi) {
    FEnabled = false;
    FLocked = false;
    setLlvese();
}

void TLlves::SetClocks(TickClock tick, WallClock now) {
    tick_ = tick ? std::move(tick) : TickClock(plat::tick_count_ms);
    wall_ = now ? std::move(now) : WallClock([] { return std::time(nullptr); });
}

bool TLlves::TopUp(double amount) {
    // !(amount > 0) also rejects NaN, since NaN compares false.
    if (!(amount > 0) || !std::isfinite(amount)) return false;
    Frufei += amount;
    Fyufei += amount;
    // Re-arms the warning, so jisuanfei raises it again once the new balance falls to 0.3 or less.
    Ftisi = false;
    return true;
}

TBillingStatus BillingStatus(const TLlves& e) {
    TBillingStatus s;
    s.used_seconds = e.Usetime();
    s.fee = e.xifei();
    s.prepaid = e.rufei();
    s.limited = e.yufei() > 0;
    if (s.limited) {
        // Money in cents, so the two figures shown add up exactly.
        const double fee_cents = std::round(s.fee * 100.0);
        const double prepaid_cents = std::round(s.prepaid * 100.0);
        // For example, fee 2.504 and prepaid 10 give 250 and 1000 cents, so left is 7.50 and owed
        // is 0; with fee 12.3, left is 0 and owed is 2.30.
        s.left = std::max(0.0, prepaid_cents - fee_cents) / 100.0;
        s.owed = std::max(0.0, fee_cents - prepaid_cents) / 100.0;
        // The time left is what the unused amount buys before the fee
        // (unrounded) reaches it: the engine's own test for the end.
        const double unused = std::max(0.0, e.yufei() - e.usfei());
        const double rate = e.gamewei() * e.feilu() / 100.0;
        // rate is yuan per hour after the percent multiplier: unused 7.6 at 3 per hour with feilu
        // 100 gives 9120 s. The 2e9 cap keeps the cast inside int32_t.
        if (rate > 0) s.left_seconds = static_cast<int32_t>(std::min(unused / rate * 3600.0, 2e9));
    }
    return s;
}

// Seconds are cut to whole minutes: 3959 s is 65 minutes, shown as 1小时05分. Negative input shows as
// 0分.
std::string DurationText(int32_t seconds) {
    if (seconds < 0) seconds = 0;
    const int32_t minutes = seconds / 60;
    char buf[48];
    if (minutes >= 60)
        std::snprintf(buf, sizeof buf, "%d小时%02d分", minutes / 60, minutes % 60);
    else
        std::snprintf(buf, sizeof buf, "%d分", minutes);
    return buf;
}

TDateTime TLlves::now() const { return DateTimeFromTime(wall_()); }

void TLlves::setLlvese() {
    FEnabled = false;
    FWintime = tick_();
    Frufei = 0;
    Fstatime = now();
    Fyufei = 0;
    FYesUsetime = 0;
    Fyutime = 0;
    FUsetime = 0;
    Fusfei = 0;
    Fxifei = 0;
    Ffeilu = 100;
    Fcounter3 = 0;
    Fustimes = 0;
    Flagtaozi = 0;
    Fcaho.clear();
    Fmima.clear();
    Friji = std::floor(Fstatime);
    Ftisi = false;
}

int TLlves::ifeitime() {
    try {
        uint32_t t = tick_();
        // Unsigned difference, so the 49.7-day wrap of the tick count is harmless.
        uint32_t elapsed = t - FWintime;
        FWintime = t;
        // A measured 30000 ms returns 30013, so 13 ms are added to every step.
        return static_cast<int>(elapsed) + 13;
    } catch (...) {
        // FWintime is left unchanged, so the next successful call still covers the missed
        // interval.
        return 0;
    }
}

// For 1 or more: 2.05 gives 2 and 2.1 gives 3. Below 1, any positive fraction gives 1 (0.05 gives
// 1). Zero and negative values come back truncated toward zero.
int32_t TLlves::Ceil(double x) {
    double t = std::trunc(x);
    double f = x - t;
    if (t > 0) return static_cast<int32_t>(f > 0.09 ? t + 1 : t);
    return static_cast<int32_t>(f > 0 ? t + 1 : t);
}

// For 1 or more: 2.05 gives 2, 2.3 gives 2.5 and 2.6 gives 3. Below 1 the truncated part is 0, so
// 0.2 gives 0.5 and 0.7 gives 1.
double TLlves::Shuzi(double x) {
    double t = std::trunc(x);
    double f = x - t;
    if (t > 0) {
        if (f < 0.09) return t;
        if (f <= 0.499) return t + 0.5;
        return t + 1;
    }
    if (f <= 0) return t;
    if (f <= 0.499) return 0.5;
    return 1;
}

void TLlves::jisuanfei(bool events) {
    double rate = Ffeilu / 100.0;
    int d = ifeitime();
    Fustimes += d;
    // Adds 1.5 to the accumulated seconds and cuts down, so 30013 ms gives 31.
    FUsetime = static_cast<int32_t>(std::trunc(Fustimes / 1000.0 + 1.5));
    // Charges the interval at gamewei per hour times the percent rate, plus 0.00005 per step. At 3
    // per hour, rate 100 and 30013 ms, that adds about 0.02506.
    Fusfei = Fusfei + Fgamewei / 3600000.0 * d * rate + 0.00005;

    Fxifei = Fusfei;
    if (JiFeifanfa.rounddd) Fxifei = Ceil(Fusfei);
    if (JiFeifanfa.intdd && Fxifei > 0) Fxifei = Shuzi(Fxifei);
    if (Fxifei > 0 && Fxifei < JiFeifanfa.zuxx) Fxifei = JiFeifanfa.zuxx;

    if (Fyufei == 0 || !events) return;
    // The limit is checked against the unrounded Fusfei, not the shown fee.
    double left = Fyufei - Fusfei;
    if (left <= 0.3) {
        // jisuanfei never sets Ftisi, so the warning repeats on every step within 0.3 until
        // something calls settisi. The exit event has no guard and fires on each step at 0.03 or
        // less.
        if (!Ftisi && FShenfeiEvent) FShenfeiEvent(*this);
        if (left <= 0.03 && FOnFeiExitEvent) FOnFeiExitEvent(*this);
    }
}

int TLlves::jisunbo() {
    if (FEnabled) {
        try {
            jisuanfei();
        } catch (...) {
            // A failing step or handler must not stop the window's timer.
        }
    }
    return 1;
}

void TLlves::Settle() {
    if (!FEnabled) return;
    try {
        // The step also moves FWintime, so the next timer step does not bill this interval again.
        jisuanfei(false);
    } catch (...) {
        // The clock failed: the fee stays as the last step left it.
    }
}
