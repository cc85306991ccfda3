// The standalone billing engine: times a customer's session against a
// prepaid amount at an hourly rate. The menu window's 30-second timer steps
// it with jisunbo(). Money is in yuan as double.
//
// Not thread-safe: every call comes from the menu window's thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

// A date and time as the number of days since 1899-12-30 00:00 local time,
// the fraction being the time of day (the date-time type of the Windows
// platform the records were first kept on).
using TDateTime = double;

// Converts a calendar time to TDateTime in local time, and back to text
// "YYYY-MM-DD HH:MM:SS" (date_only: "YYYY-MM-DD").
TDateTime DateTimeFromTime(std::time_t t);
std::string DateTimeText(TDateTime d, bool date_only = false);

// Charging method. 64 bytes, the field offsets are part of the record.
struct TJiFeifanfa {
    double zuxx = 0;            // minimum fee shown once anything is charged
    int32_t Time35 = 0;         // not used by the engine
    bool rounddd = false;       // round the fee up to whole units (Ceil)
    bool intdd = false;         // round the fee to half units (Shuzi)
    bool FeiTimeYesNo = false;  // not used by the engine
    TDateTime toxx1 = 0;        // not used by the engine
    TDateTime toxx2 = 0;        // not used by the engine
    double toxxfei1 = 0;        // not used by the engine
    double toxxfei2 = 0;        // not used by the engine
    double gamewei = 0;         // not used by the engine (the rate is TLlves::gamewei)
    double weiyegame = 0;       // not used by the engine
};
static_assert(sizeof(TJiFeifanfa) == 64, "TJiFeifanfa is a 64-byte record");

class TLlves;

// What the menu shows of a timing session. The shown fee and the balance
// always add up to the prepaid amount: balance = prepaid - fee, and what is
// owed is the part of the fee the prepaid amount does not cover.
struct TBillingStatus {
    int32_t used_seconds = 0;   // Usetime
    double fee = 0;             // xifei: the fee as charged, after rounding
    double prepaid = 0;         // rufei: what the customer paid in (top-ups included)
    bool limited = false;       // a prepaid amount is set (yufei > 0)
    double left = 0;            // balance: prepaid - fee, never below 0
    double owed = 0;            // fee - prepaid when the fee is more, else 0
    int32_t left_seconds = -1;  // time the unused amount buys at the rate; -1 without limit or rate
};
TBillingStatus BillingStatus(const TLlves& engine);

// "1小时05分" / "5分" for a number of seconds (whole minutes, cut down).
std::string DurationText(int32_t seconds);

class TLlves {
  public:
    // Milliseconds since an arbitrary start, wrapping at 2^32 (the tick count).
    using TickClock = std::function<uint32_t()>;
    // The wall clock, for the session's start and date.
    using WallClock = std::function<std::time_t()>;
    // An event; sender is the engine that raised it.
    using TNotifyEvent = std::function<void(TLlves& sender)>;

    // Create: stores the computer name, clears Enabled and Locked, then
    // setLlvese(). Empty clocks mean plat::tick_count_ms and std::time.
    explicit TLlves(const std::string& mi, TickClock tick = {}, WallClock now = {});

    // Replaces the clocks (empty: the system's). For tests; call between
    // sessions, then setLlvese().
    void SetClocks(TickClock tick, WallClock now);

    // Resets every value for a new session and stops timing; the tick
    // count is taken as the start of the first step.
    void setLlvese();

    // Adds amount (> 0) to the prepaid amount of the running session: rufei
    // and yufei grow by it and the warning may be given again. Returns false
    // (nothing changed) for an amount that is not positive and finite.
    bool TopUp(double amount);

    // The timer call: one step when Enabled, swallowing any fault of the step
    // or of an event handler. Always returns 1.
    int jisunbo();

    // Bills the time since the last step, when the session ends (or its
    // record is written between steps): the step's own rule applied to the
    // part of a step that has passed, so every second is charged and rounded
    // as a whole step would be. Raises no event. Nothing when not Enabled.
    void Settle();

    // Milliseconds since the last call (or reset) plus 13, and restarts the
    // interval. A fault of the clock returns 0.
    int ifeitime();

    // Whole-unit rounding: a fraction above 0.09 counts as one more unit;
    // any fee below one unit counts as one.
    static int32_t Ceil(double x);
    // Half-unit rounding: fraction < 0.09 dropped, up to 0.499 half a unit,
    // above that a whole unit.
    static double Shuzi(double x);

    // Properties (reader, and writer where the engine has one).
    uint32_t Wintime() const { return FWintime; }
    bool Enabled() const { return FEnabled; }
    void setFEnabled(bool v) {
        if (v != FEnabled) FEnabled = v;
    }
    bool Locked() const { return FLocked; }
    double rufei() const { return Frufei; }
    void setrufei(double v) { Frufei = v; }
    const std::string& mi() const { return Fmi; }
    void setmi(const std::string& v) { Fmi = v; }
    TDateTime statime() const { return Fstatime; }
    void setstatime(TDateTime v) { Fstatime = v; }
    double yufei() const { return Fyufei; }
    void setyufei(double v) { Fyufei = v; }
    int32_t yutime() const { return Fyutime; }
    void setyutime(int32_t v) { Fyutime = v; }
    int32_t Usetime() const { return FUsetime; }
    void setUsetime(int32_t v) { FUsetime = v; }
    double usfei() const { return Fusfei; }
    void Setusfei(double v) { Fusfei = v; }
    double xifei() const { return Fxifei; }
    void setxifei(double v) { Fxifei = v; }
    double feilu() const { return Ffeilu; }
    void setfeilu(double v) { Ffeilu = v; }
    const std::string& caho() const { return Fcaho; }
    void setcaho(const std::string& v) { Fcaho = v; }
    const std::string& mima() const { return Fmima; }
    void setmima(const std::string& v) { Fmima = v; }
    TDateTime riji() const { return Friji; }
    void setriji(TDateTime v) { Friji = v; }
    bool tisi() const { return Ftisi; }
    void settisi(bool v) { Ftisi = v; }
    double gamewei() const { return Fgamewei; }
    void setgamewei(double v) { Fgamewei = v; }
    int32_t ustimes() const { return Fustimes; }
    double lagtaozi() const { return Flagtaozi; }
    const TNotifyEvent& OnShenfeiEvent() const { return FShenfeiEvent; }
    void setOnShenfeiEvent(TNotifyEvent e) { FShenfeiEvent = std::move(e); }
    const TNotifyEvent& OnFeiExitEvent() const { return FOnFeiExitEvent; }
    void setOnFeiExitEvent(TNotifyEvent e) { FOnFeiExitEvent = std::move(e); }

    TJiFeifanfa JiFeifanfa;  // charging method; the menu sets zuxx 0, rounddd and intdd on

  private:
    void jisuanfei(bool events = true);  // one step: fee of the elapsed interval, rounding, events
    TDateTime now() const;

    TickClock tick_;  // source of the tick count
    WallClock wall_;  // source of the wall-clock time

    bool FEnabled = false;         // a session is being timed
    bool FLocked = false;          // kept false
    double Frufei = 0;             // prepaid amount entered at the start
    std::string Fmi;               // the PC's computer name
    TDateTime Fstatime = 0;        // start of the session
    double Fyufei = 0;             // amount the fee is checked against; 0 = no limit
    int32_t FYesUsetime = 0;       // kept 0
    int32_t Fyutime = 0;           // kept 0
    int32_t FUsetime = 0;          // seconds used, rounded
    double Fusfei = 0;             // fee accumulated so far
    double Fxifei = 0;             // fee to show: Fusfei after rounding
    double Ffeilu = 100;           // rate multiplier in percent
    int32_t Fcounter3 = 0;         // the third counter, kept 0
    uint32_t FWintime = 0;         // tick count at the last step
    int32_t Fustimes = 0;          // milliseconds accumulated
    double Flagtaozi = 0;          // kept 0
    std::string Fcaho;             // empty after reset
    std::string Fmima;             // empty after reset; never stored or logged
    TDateTime Friji = 0;           // date of the reset
    bool Ftisi = false;            // the warning has been given
    double Fgamewei = 0;           // hourly rate
    TNotifyEvent FShenfeiEvent;    // warning: little of the amount is left
    TNotifyEvent FOnFeiExitEvent;  // the amount is used up
};
