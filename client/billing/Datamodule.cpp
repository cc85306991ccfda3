/*
 * Keeps the billing sessions in an encrypted SQLite database, data/qvdata.dat under the program
 * folder. Its 7-digit key comes from QV_DB_PASSWORD, the first line of data/qvdata.key, or the
 * built-in default. DataModuleCreate takes an exclusive lock file, creates the JILU table on a
 * first start, renames a file the key cannot open and starts a fresh one, and closes rows a
 * previous menu left open. RecordStart inserts one row per session and RecordUpdate rewrites it
 * from the engine; ReadRecords feeds DailyTotals and RecordsCsv. RekeyMain and RekeyDatabase
 * change the key only while no menu holds the lock.
 */
#include "client/billing/Datamodule.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>

#include "client/billing/Billing.h"
#include "platform/error.h"
#include "platform/filelock.h"
#include "platform/fspath.h"
#include "platform/system.h"

namespace {

bool seven_digits(const std::string& s) {
    if (s.size() != 7) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string data_folder(const std::string& program_folder) {
    std::string f = program_folder;
    // Adds a separator only when the folder lacks one, so a folder with or without a trailing
    // separator gives the same data path. An empty folder gives a path relative to the working
    // directory.
    if (!f.empty() && f.back() != '/' && f.back() != '\\') f += plat::path_sep();
    return f + "data" + plat::path_sep();
}

// A prepared statement released on every path.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    // sqlite3_finalize accepts null, so a failed prepare needs no separate case.
    ~Stmt() { sqlite3_finalize(s); }
};

// Binds the engine's values to ?1..?13 of the insert and update statements.
void bind_engine(sqlite3_stmt* s, const TLlves& e, bool exited) {
    // timedu is the wall-clock time of this write, not the engine's clock; the engine's start time
    // and reset date fill dates and wali.
    std::string dates = DateTimeText(e.statime());
    std::string timedu = DateTimeText(DateTimeFromTime(std::time(nullptr)));
    // The rate percent is stored as whole-number text, so 100.0 becomes "100".
    std::string feilu = std::to_string(static_cast<long long>(std::llround(e.feilu())));
    std::string wali = DateTimeText(e.riji(), true);
    // SQLITE_TRANSIENT makes SQLite copy each string, since these locals end before the statement
    // is stepped.
    sqlite3_bind_text(s, 1, dates.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, timedu.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 3, e.Usetime());
    sqlite3_bind_double(s, 4, e.xifei());
    sqlite3_bind_double(s, 5, e.rufei());
    sqlite3_bind_double(s, 6, e.usfei());
    sqlite3_bind_text(s, 7, feilu.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(s, 8, e.gamewei());
    sqlite3_bind_text(s, 9, wali.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 10, e.caho().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(s, 11, e.lagtaozi());
    sqlite3_bind_text(s, 12, e.mi().c_str(), -1, SQLITE_TRANSIENT);
    // 0 means open and 1 means ended; recover_open_rows writes 2 for the rows it closes.
    sqlite3_bind_int(s, 13, exited ? 1 : 0);
}

}  // namespace

int ReadDbPassword(const std::string& program_folder, std::string* password, std::string* error) {
    password->clear();
    std::string value;
    std::string source;
    // The environment takes priority over the key file, and the built-in default applies only when
    // the key file does not exist.
    const char* env = std::getenv("QV_DB_PASSWORD");
    if (env && *env) {
        value = env;
        source = "QV_DB_PASSWORD";
    } else {
        const std::string key_file = data_folder(program_folder) + "qvdata.key";
        std::string bytes;
        const int rc = plat::read_file(key_file, &bytes);
        if (rc == plat::kErrNotFound) {
            value = kDefaultDbPassword;
        } else if (rc < 0) {
            // There is a key setting we cannot see: the built-in key would
            // open (or create) the wrong database.
            if (error) *error = "无法读取数据库密码文件：" + key_file + "（" + plat::last_error_text() + "）";
            return rc;
        } else {
            // Only the first line counts, with trailing CR and spaces removed, so a file saved
            // with CRLF endings still yields seven digits.
            value = bytes.substr(0, bytes.find('\n'));
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
            source = key_file;
        }
    }
    if (!seven_digits(value)) {
        // The value itself is a secret: only its source is named.
        if (error) *error = "数据库密码设置无效（须为7位数字）：" + source;
        return plat::kErrInvalid;
    }
    *password = value;
    return 0;
}

std::string CreateTableStatement(bool timestamp) {
    // Only the declared type of dates and timedu differs; the values bound are text either way.
    // bind_engine never binds bazu or yestongjied, so new rows keep NULL and 0 there.
    const std::string type = timestamp ? "TIMESTAMP" : "DateTime";
    return std::string("CREATE TABLE JILU (ID INTEGER NOT NULL PRIMARY KEY,dates ") + type + "," +
           "timedu " + type + "," + "ustime  Integer  DEFAULT 0," + "sofei Numeric(8,2)," +
           "rufei Numeric(8,2)," + "xiji Numeric(8,2)," + "feilu CHAR(4)," + "sifei Numeric(8,2)," +
           "wali CHAR(16)," + "caho varCHAR(21)," + "lagtaozi Numeric(6,2) default 0," +
           "bazu varCHAR(20)," + "mi varCHAR(30)," + "yestongjied integer  default 0," +
           "yesExited integer default 0" + ")";
}

std::string CreateIndexStatement() { return "CREATE INDEX JILU_IDX1 ON JILU (caho)"; }

TDataModule1::~TDataModule1() {
    // The database is closed before the lock is released, so no other menu can open the file while
    // this handle is still open.
    close();
    plat::file_lock lock = lock_;
    plat::file_lock_release(&lock);
    lock_ = plat::kNoFileLock;
}

void TDataModule1::close() {
    if (BenDataBase) sqlite3_close_v2(BenDataBase);
    BenDataBase = nullptr;
}

// Closing here leaves BenDataBase null after any failure, so later Record calls return kErrGeneric
// instead of writing.
int TDataModule1::fail(int code, const std::string& text) {
    close();
    error_text_ = text;
    return code;
}

// The flag is ignored. Returns false when no database is open or the statement fails.
bool TDataModule1::JVUibQuexe1(const std::string& sql, bool /*flag*/) {
    if (!BenDataBase) return false;
    return sqlite3_exec(BenDataBase, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

int TDataModule1::createtabless(bool timestamp) {
    // Each statement's own result is not needed: the caller checks the table.
    (void)JVUibQuexe1(CreateTableStatement(timestamp), false);
    (void)JVUibQuexe1(CreateIndexStatement(), false);
    return 1;
}

namespace {

// Opens path with the key and proves the key by reading the schema, which
// fails on a file that is not an encrypted database for this key. Nothing is
// written to the file here.
int open_keyed(const std::string& path, const std::string& password, bool create, sqlite3** out) {
    *out = nullptr;
    // SQLCipher's crypto needs no OpenSSL configuration, and reading one
    // would let whoever can write where OpenSSL looks (OPENSSL_CONF, or a
    // folder built into the library: on Windows possibly one any user may
    // create) load code into the menu. Once per process, before the first key.
    static const bool no_config = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    (void)no_config;
    sqlite3* db = nullptr;
    // Creation is allowed only on the fresh-file path; otherwise a path that has vanished fails
    // with kErrAccess instead of becoming an empty database.
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even on failure, so it is closed here.
        sqlite3_close_v2(db);
        return plat::kErrAccess;
    }
    // password is checked to be 7 digits, so it is safe inside the literal.
    std::string pragma = "PRAGMA key = '" + password + "'";
    // Setting the key reads nothing; the schema query is the first read and fails under a wrong
    // key. kErrGeneric (opened but unreadable) and kErrAccess (not openable) lead DataModuleCreate
    // to different actions.
    if (sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
        sqlite3_close_v2(db);
        return plat::kErrGeneric;
    }
    *out = db;
    return 0;
}

bool has_table(sqlite3* db) {
    Stmt st;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='JILU'", -1,
                           &st.s, nullptr) != SQLITE_OK)
        return false;
    // Also returns false when the query cannot be prepared, which callers treat like a missing
    // table.
    return sqlite3_step(st.s) == SQLITE_ROW;
}

// Rows of JILU, or -1 when they cannot be counted.
int64_t count_rows(sqlite3* db) {
    Stmt st;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM JILU", -1, &st.s, nullptr) != SQLITE_OK)
        return -1;
    if (sqlite3_step(st.s) != SQLITE_ROW) return -1;
    return sqlite3_column_int64(st.s, 0);
}

}  // namespace

// Checks both keys, refuses to run while a menu holds the lock, and opens with the old key. It
// then rekeys, reopens with the new key and compares row counts.
int RekeyDatabase(const std::string& program_folder, const std::string& old_password,
                  const std::string& new_password, int64_t* rows, std::string* error) {
    *rows = 0;
    const std::string path = data_folder(program_folder) + "qvdata.dat";
    if (!seven_digits(old_password) || !seven_digits(new_password)) {
        *error = "数据库密码须为7位数字";
        return plat::kErrInvalid;
    }
    if (old_password == new_password) {
        *error = "新密码与旧密码相同，没有更换";
        return plat::kErrInvalid;
    }
    if (!plat::file_exists(path)) {
        *error = "没有找到记录数据库：" + path;
        return plat::kErrNotFound;
    }
    // A menu that has the file open would go on writing under the old key.
    plat::file_lock lock = plat::kNoFileLock;
    const int locked = plat::file_lock_try(data_folder(program_folder) + "qvdata.lock", &lock);
    if (locked == plat::kErrInUse) {
        *error = "游戏菜单正在使用记录数据库，请先退出游戏菜单再更换密码，未作改动：" + path;
        return plat::kErrInUse;
    }
    // Releases the lock on every return below.
    struct Unlock {
        plat::file_lock* l;
        ~Unlock() { plat::file_lock_release(l); }
    } unlock{&lock};
    sqlite3* db = nullptr;
    if (open_keyed(path, old_password, false, &db) < 0 || !has_table(db)) {
        if (db) sqlite3_close_v2(db);
        *error = "记录数据库不能用旧密码打开，未作改动：" + path;
        return plat::kErrGeneric;
    }
    // A count of -1 skips the rekey, so the file stays under the old key.
    const int64_t before = count_rows(db);
    // Both keys are checked to be 7 digits, so they are safe inside the literal.
    const std::string pragma = "PRAGMA rekey = '" + new_password + "'";
    const bool rekeyed =
        before >= 0 && sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    if (!rekeyed) {
        *error = "更换数据库密码失败：" + path;
        return plat::kErrGeneric;
    }
    db = nullptr;
    int64_t after = -1;
    // The new key must open the file and show the same count, for example 120 rows before and
    // after. A failed reopen leaves after at -1, and by then the rekey has already run.
    if (open_keyed(path, new_password, false, &db) == 0) after = count_rows(db);
    if (db) sqlite3_close_v2(db);
    if (after != before) {
        *error = "更换密码后检查记录数据库失败：" + path;
        return plat::kErrGeneric;
    }
    *rows = after;
    return 0;
}

// Returns 0 when done or when there is nothing to do, 1 when the rekey fails, and 2 when the
// settings are missing or invalid. Messages are appended to out and err.
int RekeyMain(const std::string& program_folder, std::string* out, std::string* err) {
    std::string new_password, error;
    if (ReadDbPassword(program_folder, &new_password, &error) != 0) {
        *err += error + "\n";
        return 2;
    }
    const char* old_env = std::getenv("QV_DB_OLD_PASSWORD");
    // Without QV_DB_OLD_PASSWORD the file is taken to be under the built-in default.
    const std::string old_password = old_env && *old_env ? old_env : kDefaultDbPassword;
    const std::string path = data_folder(program_folder) + "qvdata.dat";
    // Equal keys mean no new key was set, for example when neither the variable nor the key file
    // is given.
    if (new_password == old_password) {
        *err += "请先设置新的数据库密码（7位数字）：环境变量 QV_DB_PASSWORD，或文件 " +
                data_folder(program_folder) +
                "qvdata.key 的第一行；原来不是默认密码时，用 QV_DB_OLD_PASSWORD 给出原密码\n";
        return 2;
    }
    sqlite3* db = nullptr;
    // A file already readable under the new key is reported and left alone, so a second run
    // changes nothing.
    if (plat::file_exists(path) && open_keyed(path, new_password, false, &db) == 0 &&
        has_table(db)) {
        const int64_t n = count_rows(db);
        sqlite3_close_v2(db);
        *out += "记录数据库已经使用新密码（" + std::to_string(n) + " 条记录），不用更换：" + path +
                "\n";
        return 0;
    }
    if (db) sqlite3_close_v2(db);
    int64_t rows = 0;
    if (RekeyDatabase(program_folder, old_password, new_password, &rows, &error) != 0) {
        *err += error + "\n";
        return 1;
    }
    *out += "已更换记录数据库的密码，" + std::to_string(rows) + " 条记录全部保留：" + path + "\n";
    return 0;
}

// Keeps only the 14 digits of the current time and puts a dash after the date part. A taken name
// gets -2, -3 and so on. The file is renamed, never copied or deleted.
int TDataModule1::keep_aside(std::string* aside) {
    aside->clear();
    // The time in the name, so every damaged file is kept, none replaced.
    std::string stamp = DateTimeText(DateTimeFromTime(std::time(nullptr)));
    std::string compact;
    for (char c : stamp)
        if (c >= '0' && c <= '9') compact += c;
    if (compact.size() == 14) compact.insert(8, "-");
    std::string name = path_ + ".bad-" + compact;
    for (int n = 2; plat::file_exists(name); ++n) name = path_ + ".bad-" + compact + "-" + std::to_string(n);
    if (plat::rename_file(path_, name) != 0) return plat::kErrGeneric;
    *aside = name;
    return 0;
}

// Rows still marked 0 belong to sessions a previous menu never ended, and the lock file means no
// live menu owns them. Each is set to 2 and listed with its last recorded figures.
void TDataModule1::recover_open_rows() {
    std::vector<TJiluRow> rows;
    if (ReadRecords(&rows) != 0) return;
    std::string lines;
    int closed = 0;
    for (const TJiluRow& r : rows) {
        if (r.exited) continue;
        // As last recorded: its time, fee and prepaid amount stay as they are.
        Stmt st;
        if (sqlite3_prepare_v2(BenDataBase, "UPDATE JILU SET yesExited=2 WHERE ID=?1 AND yesExited=0",
                               -1, &st.s, nullptr) != SQLITE_OK)
            return;
        sqlite3_bind_int64(st.s, 1, r.id);
        if (sqlite3_step(st.s) != SQLITE_DONE) return;
        ++closed;
        // The unused part is prepaid minus fee, never below 0: fee 7.5 and prepaid 10 list 2.50.
        char money[160];
        std::snprintf(money, sizeof money, "费用 %.2f元，预付 %.2f元，未用 %.2f元", r.sofei, r.rufei,
                      std::max(0.0, r.rufei - r.sofei));
        lines += "\n" + r.dates + " 至 " + r.timedu + "（" + r.mi + "）：" + money;
    }
    if (closed == 0) return;
    // Appended after any notice keep_aside left, separated by a blank line.
    if (!notice_.empty()) notice_ += "\n\n";
    notice_ += "上次游戏菜单没有正常退出，已按最后一次记录结束 " + std::to_string(closed) +
               " 条计费记录（未用的预付金额记在记录上，请与顾客结算）：" + lines;
}

// Runs in order: data folder, password check, lock, then at most two attempts to open. The lock is
// taken once and kept across later calls.
int TDataModule1::DataModuleCreate(const std::string& program_folder, const std::string& password) {
    close();
    error_text_.clear();
    notice_.clear();
    std::string folder = data_folder(program_folder);
    path_ = folder + "qvdata.dat";
    if (plat::make_dirs(folder) < 0) return fail(plat::kErrAccess, "无法创建数据文件夹：" + folder);
    if (!seven_digits(password))
        return fail(plat::kErrInvalid, "数据库密码设置无效（须为7位数字）");

    // One menu at a time: a second one must not touch the file, let alone
    // take it for damaged.
    if (lock_ == plat::kNoFileLock) {
        plat::file_lock lock = plat::kNoFileLock;
        const int locked = plat::file_lock_try(folder + "qvdata.lock", &lock);
        if (locked == plat::kErrInUse)
            return fail(plat::kErrInUse, "记录数据库正被另一个游戏菜单使用（或正在更换密码），"
                                         "这次的计费不会记入数据库：" + path_);
        if (locked < 0) return fail(plat::kErrAccess, "无法打开记录数据库的锁文件：" + folder + "qvdata.lock");
        // Held until destruction, so a later DataModuleCreate on this object skips taking the lock
        // again.
        lock_ = lock;
    }

    // A first attempt that finds an unreadable file sets it aside; the second attempt then starts
    // a fresh file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A file of no bytes is what an interrupted first start leaves behind:
        // SQLite writes nothing before the table statement.
        std::error_code ec;
        // file_size with an error code returns -1 on failure, not 0, so an unreadable size does
        // not count as fresh.
        bool fresh = !plat::file_exists(path_) || std::filesystem::file_size(plat::fs_path(path_), ec) == 0;
        if (fresh) {
            sqlite3* db = nullptr;
            if (open_keyed(path_, password, true, &db) < 0)
                return fail(plat::kErrAccess, "无法创建记录数据库：" + path_);
            BenDataBase = db;
            // The new file is given the table and closed, then opened again below the same way as
            // an existing file.
            createtabless(false);
            close();
        }

        sqlite3* db = nullptr;
        int rc = open_keyed(path_, password, false, &db);
        // A file that cannot be opened at all stays where it is.
        if (rc == plat::kErrAccess) return fail(rc, "无法打开记录数据库：" + path_);
        if (rc == 0 && has_table(db)) {
            BenDataBase = db;
            version_ = sqlite3_libversion();
            // Runs only on the successful open, after BenDataBase is set, because ReadRecords
            // needs it.
            recover_open_rows();
            return 0;
        }
        if (db) sqlite3_close_v2(db);
        // A file created just now is never set aside.
        if (fresh) return fail(plat::kErrGeneric, "无法创建记录表 JILU：" + path_);
        // Damaged, or written under another key, or not ours: kept whole
        // under another name, and the records go on in a new file.
        std::string aside;
        if (keep_aside(&aside) != 0)
            return fail(plat::kErrGeneric, "记录数据库已损坏或密码不符，也无法改名保存：" + path_);
        // Replaces any earlier notice; recover_open_rows may append to it on the next attempt.
        notice_ = "记录数据库无法打开（文件已损坏，或数据库密码与它不符），原文件已改名保存为：\n" +
                  aside +
                  "\n并新建了一个空的记录数据库，计费记录照常保存。\n如果是密码不符：退出游戏菜单，"
                  "设置这个文件原来的数据库密码（data\\qvdata.key 或环境变量 QV_DB_PASSWORD），"
                  "再把它改回 qvdata.dat。";
    }
    // Reached when the second attempt also finds a file it cannot open with the key.
    return fail(plat::kErrGeneric, "无法创建记录数据库：" + path_);
}

int TDataModule1::RecordStart(const TLlves& engine, int64_t* id) {
    if (!BenDataBase) return plat::kErrGeneric;
    Stmt st;
    const char* sql =
        "INSERT INTO JILU "
        "(dates,timedu,ustime,sofei,rufei,xiji,feilu,sifei,wali,caho,lagtaozi,mi,yesExited) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)";
    if (sqlite3_prepare_v2(BenDataBase, sql, -1, &st.s, nullptr) != SQLITE_OK)
        return plat::kErrGeneric;
    bind_engine(st.s, engine, false);
    // The new row starts with yesExited 0; the returned row id is what RecordUpdate needs.
    if (sqlite3_step(st.s) != SQLITE_DONE) return plat::kErrGeneric;
    *id = sqlite3_last_insert_rowid(BenDataBase);
    return 0;
}

int TDataModule1::RecordUpdate(int64_t id, const TLlves& engine, bool exited) {
    if (!BenDataBase) return plat::kErrGeneric;
    Stmt st;
    const char* sql =
        "UPDATE JILU SET "
        "dates=?1,timedu=?2,ustime=?3,sofei=?4,rufei=?5,xiji=?6,feilu=?7,sifei=?8,wali=?9,"
        "caho=?10,lagtaozi=?11,mi=?12,yesExited=?13 WHERE ID=?14";
    if (sqlite3_prepare_v2(BenDataBase, sql, -1, &st.s, nullptr) != SQLITE_OK)
        return plat::kErrGeneric;
    bind_engine(st.s, engine, exited);
    sqlite3_bind_int64(st.s, 14, id);
    // Exactly one row must change, so an unknown id fails.
    if (sqlite3_step(st.s) != SQLITE_DONE || sqlite3_changes(BenDataBase) != 1)
        return plat::kErrGeneric;
    return 0;
}

int TDataModule1::ReadRecords(std::vector<TJiluRow>* rows) {
    rows->clear();
    if (!BenDataBase) return plat::kErrGeneric;
    Stmt st;
    const char* sql =
        "SELECT ID,dates,timedu,ustime,sofei,rufei,xiji,feilu,sifei,wali,mi,yesExited FROM JILU "
        "ORDER BY dates,ID";
    // dates is text of the form YYYY-MM-DD HH:MM:SS, so sorting it as text sorts by time; ID
    // orders rows with equal start times.
    if (sqlite3_prepare_v2(BenDataBase, sql, -1, &st.s, nullptr) != SQLITE_OK)
        return plat::kErrGeneric;
    // A NULL column reads as an empty string.
    auto text = [&](int col) {
        const unsigned char* t = sqlite3_column_text(st.s, col);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        TJiluRow r;
        r.id = sqlite3_column_int64(st.s, 0);
        r.dates = text(1);
        r.timedu = text(2);
        r.ustime = sqlite3_column_int(st.s, 3);
        r.sofei = sqlite3_column_double(st.s, 4);
        r.rufei = sqlite3_column_double(st.s, 5);
        r.xiji = sqlite3_column_double(st.s, 6);
        r.feilu = text(7);
        r.sifei = sqlite3_column_double(st.s, 8);
        r.wali = text(9);
        r.mi = text(10);
        const int exited = sqlite3_column_int(st.s, 11);
        r.exited = exited != 0;
        // 2 means the row was closed by recover_open_rows; it still counts as exited.
        r.recovered = exited == 2;
        rows->push_back(std::move(r));
    }
    // A step error drops the rows read so far, so a caller gets all rows or none.
    if (rc != SQLITE_DONE) {
        rows->clear();
        return plat::kErrGeneric;
    }
    return 0;
}

// Groups by wali, the engine's reset date, and sums the charged fee sofei. std::map keeps the days
// in ascending text order. The grand total always comes last and is the only entry for empty
// input.
std::vector<TDayTotal> DailyTotals(const std::vector<TJiluRow>& rows) {
    std::map<std::string, TDayTotal> days;
    TDayTotal all;
    all.day = "合计";
    for (const TJiluRow& r : rows) {
        TDayTotal& d = days[r.wali];
        d.day = r.wali;
        ++d.sessions;
        d.seconds += r.ustime;
        d.fees += r.sofei;
        ++all.sessions;
        all.seconds += r.ustime;
        all.fees += r.sofei;
    }
    std::vector<TDayTotal> out;
    for (auto& [day, total] : days) out.push_back(total);
    out.push_back(all);
    return out;
}

namespace {

std::string csv_text(const std::string& v) {
    std::string f = v;
    // Prefixes a leading =, +, - or @ with an apostrophe so a spreadsheet shows the cell as text;
    // this includes a value such as -5.
    if (!f.empty() && (f[0] == '=' || f[0] == '+' || f[0] == '-' || f[0] == '@')) f = "'" + f;
    // Quotes only when needed, doubling inner quotes: a"b,c becomes "a""b,c".
    if (f.find_first_of(",\"\r\n") == std::string::npos) return f;
    std::string q = "\"";
    for (char c : f) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

std::string csv_money(double v) {
    char buf[64];
    // Always two decimals, so 2.5 becomes 2.50.
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

}  // namespace

std::string RecordsCsv(const std::vector<TJiluRow>& rows) {
    std::string out = "\xEF\xBB\xBF";
    out +=
        "编号,日期,开始时间,最后记录时间,用时(秒),费用,预付金额,未取整费用,费率(%),每小时价格,"
        "计算机,已结束\r\n";
    // One CRLF-ended line per row, in the given order. Numbers are written bare and text goes
    // through csv_text. The last column separates recovered, ended and open rows.
    for (const TJiluRow& r : rows) {
        out += std::to_string(r.id) + "," + csv_text(r.wali) + "," + csv_text(r.dates) + "," +
               csv_text(r.timedu) + "," + std::to_string(r.ustime) + "," + csv_money(r.sofei) +
               "," + csv_money(r.rufei) + "," + csv_money(r.xiji) + "," + csv_text(r.feilu) + "," +
               csv_money(r.sifei) + "," + csv_text(r.mi) + "," + (r.recovered ? "菜单意外退出" : r.exited ? "是" : "否") + "\r\n";
    }
    return out;
}
