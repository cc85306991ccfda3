// The billing records database: data/qvdata.dat under the menu's program
// folder, an SQLCipher (keyed, encrypted SQLite) file with the table JILU.
//
// The key. A setting of 7 decimal digits, looked up by ReadDbPassword in
// this order: the environment variable QV_DB_PASSWORD; the first line of
// the file data/qvdata.key beside the database (keep it readable by its
// owner only); else kDefaultDbPassword. It must stay the same for an
// existing database. It is never logged or shown.
//
// Records. A timing session has one row in JILU, written when it starts,
// updated after every step of the engine and when the program ends, so a
// crash loses at most one step. Columns:
//   ID          row id (assigned by the database)
//   dates       start of the session (TLlves::statime), "YYYY-MM-DD HH:MM:SS"
//   timedu      time of the last update (the end, once yesExited is 1)
//   ustime      seconds used (TLlves::Usetime)
//   sofei       fee charged, after rounding (TLlves::xifei)
//   rufei       prepaid amount (TLlves::rufei)
//   xiji        fee before rounding (TLlves::usfei)
//   feilu       rate multiplier in percent as text (TLlves::feilu), e.g. "100"
//   sifei       hourly rate (TLlves::gamewei)
//   wali        date of the session (TLlves::riji), "YYYY-MM-DD"
//   caho        TLlves::caho (empty in this version)
//   lagtaozi    TLlves::lagtaozi (0)
//   bazu        NULL (the engine's mima is a secret and is not stored)
//   mi          computer name (TLlves::mi)
//   yestongjied 0: not yet tallied
//   yesExited   0 while the session runs, 1 once the program has ended it,
//               2 when the menu ended without closing it (killed, crashed,
//               the PC switched off) and the next start closed it as it
//               was last recorded (timedu, fee, prepaid amount all kept)
//
// Between steps the menu writes the row as if the session ended that moment
// (TLlves::Settle on a copy), every few seconds, so a menu that dies bills
// up to the last of those writes.
//
// The menu holds data/qvdata.lock (plat::file_lock_try) while it has the
// database open: a second menu, and --rekey, see the file is in use.
//
// Not thread-safe: the menu uses it from its window thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TLlves;
struct sqlite3;

inline constexpr char kDefaultDbPassword[] = "7306185";

// Fills *password with the key setting (see top). Returns 0, or
// plat::kErrInvalid with *error set when the value found is not exactly
// 7 decimal digits (*password is then empty).
[[nodiscard]] int ReadDbPassword(const std::string& program_folder, std::string* password,
                                 std::string* error);

// Changes the key of the records database program_folder + data/qvdata.dat
// from old_password to new_password in place (SQLCipher's PRAGMA rekey), so
// every row stays; then proves the file opens with the new key and holds as
// many JILU rows as before. *rows receives that count. Returns 0, or a
// negative code with *error set (Chinese, never naming a key): kErrNotFound
// (no file), kErrInvalid (a key that is not 7 digits, or the two are equal),
// kErrGeneric (the file does not open with the old key — it is then left as
// it is — or the rekey or the check failed), kErrInUse (a menu has the file
// open: data/qvdata.lock is held; nothing is changed).
[[nodiscard]] int RekeyDatabase(const std::string& program_folder, const std::string& old_password,
                                const std::string& new_password, int64_t* rows, std::string* error);

// "gamemenu --rekey": moves the database from the old key to the key
// setting. The new key is ReadDbPassword's; the old one QV_DB_OLD_PASSWORD,
// else kDefaultDbPassword (what every file starts with). A file that already
// opens with the new key is left alone. Messages go to out and err (Chinese).
// Returns the exit code: 0 done or nothing to do, 1 failed, 2 the key
// setting is missing or unusable.
int RekeyMain(const std::string& program_folder, std::string* out, std::string* err);

// The table statement: "DateTime" columns, or "TIMESTAMP" when timestamp.
std::string CreateTableStatement(bool timestamp);
// "CREATE INDEX JILU_IDX1 ON JILU (caho)".
std::string CreateIndexStatement();

// One row of JILU as the records view reads it.
struct TJiluRow {
    int64_t id = 0;       // ID
    std::string dates;    // session start, "YYYY-MM-DD HH:MM:SS"
    std::string timedu;   // last update (the end once exited)
    int32_t ustime = 0;   // seconds used
    double sofei = 0;     // fee charged
    double rufei = 0;     // prepaid amount
    double xiji = 0;      // fee before rounding
    std::string feilu;    // rate multiplier in percent, as stored
    double sifei = 0;     // hourly rate
    std::string wali;     // session date, "YYYY-MM-DD"
    std::string mi;       // computer name
    bool exited = false;  // yesExited: the session has ended
    bool recovered = false;  // ended by the next start after the menu died (yesExited 2)
};

// Sessions, time and fees of one day (wali).
struct TDayTotal {
    std::string day;      // "YYYY-MM-DD"
    int sessions = 0;     // rows of that day
    int64_t seconds = 0;  // sum of ustime
    double fees = 0;      // sum of sofei
};

// Totals per day of rows, days in ascending order; a last entry with day
// "合计" sums them all (present also when rows is empty). Pure function.
std::vector<TDayTotal> DailyTotals(const std::vector<TJiluRow>& rows);

// The rows as CSV (RFC 4180: CR LF line ends, fields with a comma, quote or
// line break quoted, quotes doubled), UTF-8 with a byte order mark so
// spreadsheet programs on Chinese Windows read it, a Chinese header line
// first. A text field that a spreadsheet would take for a formula (starting
// with = + - @) is prefixed with '. Pure function.
std::string RecordsCsv(const std::vector<TJiluRow>& rows);

class TDataModule1 {
  public:
    TDataModule1() = default;
    ~TDataModule1();
    TDataModule1(const TDataModule1&) = delete;
    TDataModule1& operator=(const TDataModule1&) = delete;

    // Opens program_folder + "data/qvdata.dat" with password, creating the
    // folder, and the file with its table and index when the file is
    // missing, and holds the lock data/qvdata.lock until destroyed. An
    // existing file that does not open with this key (damaged, foreign,
    // another key) is renamed aside unchanged (qvdata.dat.bad-DATE-TIME) and
    // a new database started; Notice() says so and what to do. Rows a menu
    // that died left open are closed as last recorded (yesExited 2) and
    // listed in Notice(). Returns 0, or a negative code with ErrorText()
    // set: kErrInUse (another menu has the database), kErrAccess (folder or
    // file), kErrInvalid (bad key setting), kErrGeneric (table creation or
    // the renaming failed). Call once; billing works without it.
    [[nodiscard]] int DataModuleCreate(const std::string& program_folder,
                                       const std::string& password);

    // Runs one statement on the open connection; false on any error
    // (also when not connected).
    bool JVUibQuexe1(const std::string& sql, bool flag);
    // Runs the table and the index statement. Returns 1.
    int createtabless(bool timestamp);

    bool Connected() const { return BenDataBase != nullptr; }
    // The start-up failure to show once ("" when none).
    const std::string& ErrorText() const { return error_text_; }
    // What the operator should know although the database opened ("" when
    // nothing): a file kept aside, sessions closed after the menu died.
    const std::string& Notice() const { return notice_; }
    // SQLite library version text read at connect (kept, not shown).
    const std::string& Version() const { return version_; }
    // Full path of the database file.
    const std::string& DatabasePath() const { return path_; }

    // Inserts the row of the session that engine is timing; *id receives
    // its ID. 0, or kErrGeneric when not connected or the insert failed.
    [[nodiscard]] int RecordStart(const TLlves& engine, int64_t* id);
    // Updates row id from the engine; exited marks the session ended.
    // 0, or kErrGeneric when not connected or the update failed.
    [[nodiscard]] int RecordUpdate(int64_t id, const TLlves& engine, bool exited);
    // Reads every row of JILU into *rows (replaced), by start time then ID.
    // 0, or kErrGeneric when not connected or the query failed.
    [[nodiscard]] int ReadRecords(std::vector<TJiluRow>* rows);

  private:
    void close();
    int fail(int code, const std::string& text);
    // Renames a file that does not open aside; 0, or kErrGeneric with *aside empty.
    int keep_aside(std::string* aside);
    // Closes the rows left open (yesExited 0) as recorded; appends them to notice_.
    void recover_open_rows();

    sqlite3* BenDataBase = nullptr;  // the connection; null when not connected
    std::string path_;               // database file path
    std::string error_text_;         // start-up failure text
    std::string version_;            // SQLite library version
    std::string notice_;             // start-up notice for the operator
    intptr_t lock_ = -1;             // data/qvdata.lock while held (plat::file_lock)
};
