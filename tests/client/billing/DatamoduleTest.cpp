#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "client/billing/Billing.h"
#include "client/billing/Datamodule.h"
#include "platform/error.h"
#include "platform/system.h"
#include "platform/fspath.h"

namespace fs = std::filesystem;

namespace {

// Paths are the programs' UTF-8 texts.
std::string slurp(const std::string& p) {
    std::ifstream in(plat::fs_path(p), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const std::string& p, const std::string& bytes) {
    std::ofstream out(plat::fs_path(p), std::ios::binary);
    out << bytes;
}

// A second, independent connection to look at what the module wrote.
struct Peek {
    sqlite3* db = nullptr;
    bool ok = false;
    Peek(const std::string& path, const std::string& key) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
        std::string pragma = "PRAGMA key = '" + key + "'";
        ok = sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
             sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
                 SQLITE_OK;
    }
    ~Peek() { sqlite3_close_v2(db); }
    // First column of the first row as text ("<none>" when no row).
    std::string text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        std::string out = "<error>";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            out = "<none>";
            if (sqlite3_step(st) == SQLITE_ROW) {
                const unsigned char* t = sqlite3_column_text(st, 0);
                out = t ? reinterpret_cast<const char*>(t) : "<null>";
            }
        }
        sqlite3_finalize(st);
        return out;
    }
    double number(const std::string& sql) { return std::stod(text(sql)); }
};

class DatamoduleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::unset_env("QV_DB_PASSWORD");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() /
                ("qvdb_" + std::string(info->name()) + "_" + std::to_string(plat::tick_count_ms()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        folder_ = plat::fs_text(root_) + "/";
        db_ = folder_ + "data/qvdata.dat";
    }
    void TearDown() override {
        plat::unset_env("QV_DB_PASSWORD");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The one file a failed open kept aside ("" when none).
    std::string AsideFile() const {
        std::string found;
        for (const auto& e : fs::directory_iterator(folder_ + "data"))
            if (e.path().filename().string().rfind("qvdata.dat.bad-", 0) == 0) found = e.path().string();
        return found;
    }
    fs::path root_;
    std::string folder_;
    std::string db_;
};

TEST_F(DatamoduleTest, FirstStartCreatesSecondStartKeeps) {
    {
        TDataModule1 dm;
        ASSERT_EQ(dm.DataModuleCreate(folder_, kDefaultDbPassword), 0) << dm.ErrorText();
        EXPECT_TRUE(dm.Connected());
        EXPECT_EQ(dm.ErrorText(), "");
        EXPECT_FALSE(dm.Version().empty());
        EXPECT_TRUE(dm.JVUibQuexe1("INSERT INTO JILU (caho) VALUES ('kept')", false));
    }
    ASSERT_TRUE(fs::is_regular_file(db_));
    {
        Peek p(db_, kDefaultDbPassword);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.text("SELECT sql FROM sqlite_master WHERE name='JILU'"),
                  CreateTableStatement(false));
        EXPECT_EQ(p.text("SELECT sql FROM sqlite_master WHERE name='JILU_IDX1'"),
                  "CREATE INDEX JILU_IDX1 ON JILU (caho)");
    }
    std::string schema_before;
    {
        Peek p(db_, kDefaultDbPassword);
        schema_before = p.text("SELECT group_concat(sql, '|') FROM sqlite_master");
    }
    {
        TDataModule1 dm;
        ASSERT_EQ(dm.DataModuleCreate(folder_, kDefaultDbPassword), 0) << dm.ErrorText();
    }
    Peek p(db_, kDefaultDbPassword);
    EXPECT_EQ(p.text("SELECT group_concat(sql, '|') FROM sqlite_master"), schema_before);
    EXPECT_EQ(p.text("SELECT caho FROM JILU"), "kept");
    EXPECT_EQ(p.text("SELECT count(*) FROM JILU"), "1");
}

TEST(DatamoduleStatements, TableTextAndTimestampFlag) {
    std::string t = CreateTableStatement(false);
    EXPECT_EQ(
        t.rfind("CREATE TABLE JILU (ID INTEGER NOT NULL PRIMARY KEY,dates DateTime,timedu DateTime,"
                "ustime  Integer  DEFAULT 0,sofei Numeric(8,2),",
                0),
        0u);
    EXPECT_NE(t.find("lagtaozi Numeric(6,2) default 0,bazu varCHAR(20),mi varCHAR(30),"
                     "yestongjied integer  default 0,yesExited integer default 0)"),
              std::string::npos);
    std::string ts = CreateTableStatement(true);
    EXPECT_NE(ts.find("dates TIMESTAMP,timedu TIMESTAMP,"), std::string::npos);
}

TEST_F(DatamoduleTest, FileIsEncryptedAndKeyed) {
    {
        TDataModule1 dm;
        ASSERT_EQ(dm.DataModuleCreate(folder_, kDefaultDbPassword), 0) << dm.ErrorText();
    }
    std::string before = slurp(db_);
    EXPECT_EQ(before.find("SQLite format 3"), std::string::npos);
    EXPECT_EQ(before.find("JILU"), std::string::npos);

    // Without the key SQLite cannot read it: it is not a database to it.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr),
                  SQLITE_NOTADB);
        sqlite3_close(db);
    }

    // A wrong key cannot read it: the file is kept aside as it is, said
    // without naming a key, and the records go on in a new file.
    TDataModule1 dm;
    EXPECT_EQ(dm.DataModuleCreate(folder_, "1111111"), 0) << dm.ErrorText();
    EXPECT_TRUE(dm.Connected());
    EXPECT_NE(dm.Notice().find("已改名保存为"), std::string::npos) << dm.Notice();
    EXPECT_EQ(dm.Notice().find("1111111"), std::string::npos);
    const std::string aside = AsideFile();
    ASSERT_FALSE(aside.empty());
    EXPECT_NE(dm.Notice().find(aside), std::string::npos) << dm.Notice();
    EXPECT_EQ(slurp(aside), before);
}

// A records file that does not open is never lost and never blocks the
// records: kept aside byte for byte under a name with the time, said at the
// start with what to do, and a new database takes the records from then on.
TEST_F(DatamoduleTest, DamagedOrForeignFileIsKeptAsideAndANewOneStarted) {
    fs::create_directories(folder_ + "data");
    auto plain = [&] {  // no key: a plain SQLite file
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE other(x); INSERT INTO other VALUES (1);", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        EXPECT_EQ(slurp(db_).rfind("SQLite format 3", 0), 0u);
    };
    auto ours_but_not_jilu = [&] {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        std::string sql =
            std::string("PRAGMA key = '") + kDefaultDbPassword + "'; CREATE TABLE other(x);";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"garbage", [&] { spit(db_, std::string(3000, '\x5a')); }},
        {"truncated", [&] { spit(db_, std::string("SQLite format 3\0", 16) + std::string(100, '\0')); }},
        {"encrypted under our key, not ours", ours_but_not_jilu},
        {"a plain SQLite database", plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(folder_ + "data")) fs::remove(e.path());
        c.make();
        const std::string bytes = slurp(db_);
        TDataModule1 dm;
        ASSERT_EQ(dm.DataModuleCreate(folder_, kDefaultDbPassword), 0) << dm.ErrorText();
        EXPECT_TRUE(dm.Connected());
        const std::string aside = AsideFile();
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(slurp(aside), bytes);
        // Named, with what to do about a key that does not match.
        EXPECT_NE(dm.Notice().find(aside), std::string::npos) << dm.Notice();
        EXPECT_NE(dm.Notice().find("新建了一个空的记录数据库"), std::string::npos) << dm.Notice();
        EXPECT_NE(dm.Notice().find("改回 qvdata.dat"), std::string::npos) << dm.Notice();
        TLlves eng("pc");
        int64_t id = 0;
        EXPECT_EQ(dm.RecordStart(eng, &id), 0);
        std::vector<TJiluRow> rows;
        ASSERT_EQ(dm.ReadRecords(&rows), 0);
        EXPECT_EQ(rows.size(), 1u);
    }
}

// A second menu on the same folder is told the file is in use and touches
// nothing; the key change refuses while a menu has it open.
TEST_F(DatamoduleTest, ASecondMenuAndTheKeyChangeWaitForTheFirst) {
    auto first = std::make_unique<TDataModule1>();
    ASSERT_EQ(first->DataModuleCreate(folder_, kDefaultDbPassword), 0) << first->ErrorText();
    const std::string bytes = slurp(db_);
    {
        TDataModule1 second;
        EXPECT_EQ(second.DataModuleCreate(folder_, kDefaultDbPassword), plat::kErrInUse);
        EXPECT_FALSE(second.Connected());
        EXPECT_NE(second.ErrorText().find("正被另一个游戏菜单使用"), std::string::npos)
            << second.ErrorText();
        // The wrong key would have moved the file aside: in use, it is not touched.
        TDataModule1 third;
        EXPECT_EQ(third.DataModuleCreate(folder_, "1111111"), plat::kErrInUse);
    }
    EXPECT_EQ(AsideFile(), "");
    plat::set_env("QV_DB_PASSWORD", "5550123");
    std::string out, err;
    EXPECT_EQ(RekeyMain(folder_, &out, &err), 1);
    EXPECT_NE(err.find("游戏菜单正在使用记录数据库"), std::string::npos) << err;
    int64_t rows = 0;
    std::string e;
    EXPECT_EQ(RekeyDatabase(folder_, kDefaultDbPassword, "5550123", &rows, &e), plat::kErrInUse);
    EXPECT_EQ(slurp(db_), bytes);
    TLlves eng("pc");
    int64_t id = 0;
    EXPECT_EQ(first->RecordStart(eng, &id), 0);  // the first goes on as before
    first.reset();
    err.clear();
    EXPECT_EQ(RekeyMain(folder_, &out, &err), 0) << err;
}

// The menu was killed mid-session (the row still open): the next start
// closes the row as it was last recorded -- its time, fee and prepaid money
// kept -- and says so; rows already ended are left alone.
TEST_F(DatamoduleTest, SessionOfAKilledMenuIsClosedAtTheNextStart) {
    plat::set_env("TZ", "UTC0");
    uint32_t tick = 1000;
    std::time_t wall = 1781000000;  // 2026-06-09 10:13:20 UTC
    TLlves eng("PC-05", [&] { return tick; }, [&] { return wall; });
    eng.JiFeifanfa.rounddd = true;
    eng.JiFeifanfa.intdd = true;
    int64_t ended = 0, open = 0;
    {
        auto dm = std::make_unique<TDataModule1>();
        ASSERT_EQ(dm->DataModuleCreate(folder_, kDefaultDbPassword), 0) << dm->ErrorText();
        eng.setLlvese();
        eng.setgamewei(2);
        eng.setrufei(3);
        eng.setyufei(3);
        eng.setFEnabled(true);
        ASSERT_EQ(dm->RecordStart(eng, &ended), 0);
        ASSERT_EQ(dm->RecordUpdate(ended, eng, true), 0);
        eng.setLlvese();
        eng.setgamewei(60);
        eng.setrufei(5);
        eng.setyufei(5);
        eng.setFEnabled(true);
        ASSERT_EQ(dm->RecordStart(eng, &open), 0);
        tick += 30000;
        wall += 30;
        eng.jisunbo();
        ASSERT_EQ(dm->RecordUpdate(open, eng, false), 0);
        // The last write before the kill: 20 seconds into the next step.
        tick += 20000;
        wall += 20;
        TLlves last = eng;
        last.Settle();
        ASSERT_EQ(dm->RecordUpdate(open, last, false), 0);
        // Killed: nothing more is written; the system drops the lock.
    }
    std::string last_recorded;
    {
        Peek p(db_, kDefaultDbPassword);
        ASSERT_TRUE(p.ok);
        last_recorded = p.text("SELECT timedu FROM JILU WHERE ID=" + std::to_string(open));
    }
    auto dm = std::make_unique<TDataModule1>();
    ASSERT_EQ(dm->DataModuleCreate(folder_, kDefaultDbPassword), 0) << dm->ErrorText();
    std::vector<TJiluRow> rows;
    ASSERT_EQ(dm->ReadRecords(&rows), 0);
    ASSERT_EQ(rows.size(), 2u);
    const TJiluRow& r = rows[1];
    EXPECT_EQ(r.id, open);
    EXPECT_TRUE(r.exited);
    EXPECT_TRUE(r.recovered);
    EXPECT_FALSE(rows[0].recovered);
    // 50 seconds at a yuan a minute: 0.83, charged as 1; the 5 paid in kept.
    EXPECT_EQ(r.sofei, 1);
    EXPECT_EQ(r.rufei, 5);
    EXPECT_EQ(r.ustime, 51);
    EXPECT_EQ(r.timedu, last_recorded);  // the time it last recorded, not the restart's
    const std::string notice = dm->Notice();
    EXPECT_NE(notice.find("没有正常退出"), std::string::npos) << notice;
    EXPECT_NE(notice.find("1 条计费记录"), std::string::npos) << notice;
    EXPECT_NE(notice.find("费用 1.00元，预付 5.00元，未用 4.00元"), std::string::npos) << notice;
    EXPECT_NE(RecordsCsv(rows).find("菜单意外退出"), std::string::npos);

    // Nothing left open: the start after says nothing.
    dm.reset();
    TDataModule1 again;
    ASSERT_EQ(again.DataModuleCreate(folder_, kDefaultDbPassword), 0) << again.ErrorText();
    EXPECT_EQ(again.Notice(), "");
    plat::unset_env("TZ");
}

TEST_F(DatamoduleTest, EmptyFileFromAnInterruptedStartIsCompleted) {
    fs::create_directories(folder_ + "data");
    spit(db_, "");
    TDataModule1 dm;
    ASSERT_EQ(dm.DataModuleCreate(folder_, kDefaultDbPassword), 0) << dm.ErrorText();
    Peek p(db_, kDefaultDbPassword);
    EXPECT_EQ(p.text("SELECT count(*) FROM sqlite_master WHERE name IN ('JILU','JILU_IDX1')"), "2");
}

TEST_F(DatamoduleTest, UnusableFolderIsReported) {
    spit(folder_ + "data", "a file where the folder belongs");
    TDataModule1 dm;
    EXPECT_LT(dm.DataModuleCreate(folder_, kDefaultDbPassword), 0);
    EXPECT_NE(dm.ErrorText(), "");
    int64_t id = 0;
    TLlves eng("pc");
    EXPECT_LT(dm.RecordStart(eng, &id), 0);
    EXPECT_FALSE(dm.JVUibQuexe1("SELECT 1", false));
}

TEST_F(DatamoduleTest, SessionRowFollowsTheEngine) {
    TDataModule1 dm;
    ASSERT_EQ(dm.DataModuleCreate(folder_, kDefaultDbPassword), 0) << dm.ErrorText();
    uint32_t tick = 1000;
    std::time_t wall = 1700000000;
    TLlves eng(
        "网吧-PC12", [&] { return tick; }, [&] { return wall; });
    eng.JiFeifanfa.rounddd = true;
    eng.JiFeifanfa.intdd = true;
    eng.setLlvese();
    eng.setgamewei(2);
    eng.setrufei(5);
    eng.setyufei(5);
    eng.setFEnabled(true);

    int64_t id = 0;
    ASSERT_EQ(dm.RecordStart(eng, &id), 0);
    Peek p(db_, kDefaultDbPassword);
    ASSERT_TRUE(p.ok);
    std::string where = " FROM JILU WHERE ID=" + std::to_string(id);
    EXPECT_EQ(p.text("SELECT yesExited" + where), "0");
    EXPECT_EQ(p.number("SELECT rufei" + where), 5);

    for (int i = 0; i < 4; ++i) {
        tick += 30000;
        wall += 30;
        eng.jisunbo();
        ASSERT_EQ(dm.RecordUpdate(id, eng, false), 0);
        // Each step is on disk before the next one.
        EXPECT_EQ(p.text("SELECT ustime" + where), std::to_string(eng.Usetime()));
    }
    ASSERT_EQ(dm.RecordUpdate(id, eng, true), 0);

    EXPECT_EQ(p.text("SELECT count(*) FROM JILU"), "1");
    EXPECT_EQ(p.text("SELECT dates" + where), DateTimeText(eng.statime()));
    EXPECT_EQ(p.text("SELECT ustime" + where), std::to_string(eng.Usetime()));
    EXPECT_DOUBLE_EQ(p.number("SELECT sofei" + where), eng.xifei());
    EXPECT_DOUBLE_EQ(p.number("SELECT xiji" + where), eng.usfei());
    EXPECT_DOUBLE_EQ(p.number("SELECT sifei" + where), 2);
    EXPECT_EQ(p.text("SELECT feilu" + where), "100");
    EXPECT_EQ(p.text("SELECT wali" + where), DateTimeText(eng.riji(), true));
    EXPECT_EQ(p.text("SELECT mi" + where), "网吧-PC12");
    EXPECT_EQ(p.text("SELECT bazu" + where), "<null>");
    EXPECT_EQ(p.text("SELECT yesExited" + where), "1");

    EXPECT_LT(dm.RecordUpdate(id + 100, eng, false), 0);  // no such row
}

TEST_F(DatamoduleTest, PasswordSetting) {
    std::string pw, err;
    ASSERT_EQ(ReadDbPassword(folder_, &pw, &err), 0);
    EXPECT_EQ(pw, kDefaultDbPassword);

    fs::create_directories(folder_ + "data");
    spit(folder_ + "data/qvdata.key", "2468013\r\n");
    ASSERT_EQ(ReadDbPassword(folder_, &pw, &err), 0);
    EXPECT_EQ(pw, "2468013");

    plat::set_env("QV_DB_PASSWORD", "1357924");
    ASSERT_EQ(ReadDbPassword(folder_, &pw, &err), 0);
    EXPECT_EQ(pw, "1357924");

    for (const char* bad : {"123456", "12345678", "12a4567", "1234567'"}) {
        plat::set_env("QV_DB_PASSWORD", bad);
        EXPECT_LT(ReadDbPassword(folder_, &pw, &err), 0) << bad;
        EXPECT_EQ(pw, "");
        EXPECT_EQ(err.find(bad), std::string::npos);  // never shown
    }
    TDataModule1 dm;
    EXPECT_LT(dm.DataModuleCreate(folder_, "1234567'"), 0);
    EXPECT_FALSE(fs::exists(db_));
}

// The key file of a menu in a folder named in Chinese is found; one that is
// there but cannot be read is an error, never the built-in key (which would
// open, or create, a database under the wrong key).
TEST_F(DatamoduleTest, KeyFileInAChineseFolderAndAnUnreadableOne) {
    const std::string cafe = folder_ + "网吧 客户机/";
    ASSERT_EQ(plat::make_dirs(cafe + "data"), 0);
    spit(cafe + "data/qvdata.key", "4827160\r\n");
    std::string pw, err;
    ASSERT_EQ(ReadDbPassword(cafe, &pw, &err), 0) << err;
    EXPECT_EQ(pw, "4827160");

    // A key "file" that is a folder: there, but nothing can be read from it.
    fs::remove(plat::fs_path(cafe + "data/qvdata.key"));
    ASSERT_EQ(plat::make_dirs(cafe + "data/qvdata.key"), 0);
    pw = "untouched";
    EXPECT_LT(ReadDbPassword(cafe, &pw, &err), 0);
    EXPECT_EQ(pw, "");
    EXPECT_EQ(err.rfind("无法读取数据库密码文件：", 0), 0u) << err;
    EXPECT_NE(err.find("qvdata.key"), std::string::npos) << err;
}

// Three sessions over two days, written and read back as the records view does.
TEST_F(DatamoduleTest, RecordsReadBackByDayWithTotals) {
    (void)plat::set_env("TZ", "UTC0");
    TDataModule1 dm;
    ASSERT_EQ(dm.DataModuleCreate(folder_, kDefaultDbPassword), 0) << dm.ErrorText();
    uint32_t tick = 0;
    std::time_t wall = 1781000000;  // 2026-06-09 10:13:20 UTC
    TLlves eng(
        "PC-01", [&] { return tick; }, [&] { return wall; });
    eng.JiFeifanfa.rounddd = true;
    eng.JiFeifanfa.intdd = true;
    struct Session {
        std::time_t start;
        int steps;
        bool end;
    } sessions[] = {
        {1781000000, 20, true}, {1781086400 + 600, 130, true}, {1781000000 + 3600, 3, false}};
    for (const Session& ss : sessions) {
        wall = ss.start;
        eng.setLlvese();
        eng.setgamewei(2);
        eng.setrufei(10);
        eng.setyufei(10);
        eng.setFEnabled(true);
        int64_t id = 0;
        ASSERT_EQ(dm.RecordStart(eng, &id), 0);
        for (int i = 0; i < ss.steps; ++i) {
            tick += 30000;
            wall += 30;
            eng.jisunbo();
        }
        ASSERT_EQ(dm.RecordUpdate(id, eng, ss.end), 0);
    }
    std::vector<TJiluRow> rows;
    ASSERT_EQ(dm.ReadRecords(&rows), 0);
    ASSERT_EQ(rows.size(), 3u);
    // By start time: the third session (same day as the first) comes second.
    EXPECT_EQ(rows[0].dates, "2026-06-09 10:13:20");
    EXPECT_EQ(rows[1].dates, "2026-06-09 11:13:20");
    EXPECT_EQ(rows[2].dates, "2026-06-10 10:23:20");
    EXPECT_EQ(rows[1].exited, false);
    EXPECT_EQ(rows[2].ustime, 3903);  // 130 steps of 30013 ms
    EXPECT_DOUBLE_EQ(rows[2].sofei, 3);
    EXPECT_DOUBLE_EQ(rows[0].rufei, 10);
    EXPECT_EQ(rows[0].mi, "PC-01");

    std::vector<TDayTotal> days = DailyTotals(rows);
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[0].day, "2026-06-09");
    EXPECT_EQ(days[0].sessions, 2);
    EXPECT_EQ(days[0].seconds, rows[0].ustime + rows[1].ustime);
    EXPECT_DOUBLE_EQ(days[0].fees, rows[0].sofei + rows[1].sofei);
    EXPECT_EQ(days[1].day, "2026-06-10");
    EXPECT_EQ(days[1].sessions, 1);
    EXPECT_EQ(days[2].day, "合计");
    EXPECT_EQ(days[2].sessions, 3);
    EXPECT_EQ(days[2].seconds, rows[0].ustime + rows[1].ustime + rows[2].ustime);
    EXPECT_DOUBLE_EQ(days[2].fees, rows[0].sofei + rows[1].sofei + rows[2].sofei);
    (void)plat::unset_env("TZ");

    TDataModule1 closed;
    EXPECT_LT(closed.ReadRecords(&rows), 0);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(DailyTotals({}).size(), 1u);  // only the grand total
}

TEST(RecordsCsv, QuotedHeaderedAndSafeForSpreadsheets) {
    TJiluRow a;
    a.id = 7;
    a.dates = "2026-06-09 10:13:20";
    a.timedu = "2026-06-09 10:43:20";
    a.ustime = 1801;
    a.sofei = 1;
    a.rufei = 5;
    a.xiji = 1.00048;
    a.feilu = "100";
    a.sifei = 2;
    a.wali = "2026-06-09";
    a.mi = "网吧,\"7\"号";
    a.exited = true;
    TJiluRow b = a;
    b.id = 8;
    b.mi = "=HYPERLINK(\"x\")";
    b.exited = false;
    const std::string csv = RecordsCsv({a, b});
    const std::string bom = "\xEF\xBB\xBF";
    ASSERT_EQ(csv.compare(0, 3, bom), 0);
    std::vector<std::string> lines;
    size_t pos = 3;
    while (pos < csv.size()) {
        size_t end = csv.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
        lines.push_back(csv.substr(pos, end - pos));
        pos = end + 2;
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("编号,日期,开始时间,", 0), 0u);
    EXPECT_EQ(lines[1],
              "7,2026-06-09,2026-06-09 10:13:20,2026-06-09 10:43:20,1801,1.00,5.00,1.00,100,2.00,"
              "\"网吧,\"\"7\"\"号\",是");
    EXPECT_EQ(lines[2],
              "8,2026-06-09,2026-06-09 10:13:20,2026-06-09 10:43:20,1801,1.00,5.00,1.00,100,2.00,"
              "\"'=HYPERLINK(\"\"x\"\")\",否");
    EXPECT_EQ(RecordsCsv({}).size(), lines[0].size() + 5);  // BOM, header, CR LF
}

// The operator moves an existing file from the shipped key to their own:
// every row stays, the old key no longer opens it, the menu opens it with
// the new setting.
TEST_F(DatamoduleTest, RekeyKeepsEveryRow) {
    {
        TDataModule1 dm;
        ASSERT_EQ(dm.DataModuleCreate(folder_, kDefaultDbPassword), 0) << dm.ErrorText();
        TLlves eng("PC-03");
        eng.setLlvese();
        eng.setgamewei(2);
        for (int i = 0; i < 25; ++i) {
            int64_t id = 0;
            ASSERT_EQ(dm.RecordStart(eng, &id), 0);
        }
        EXPECT_TRUE(dm.JVUibQuexe1("UPDATE JILU SET caho = '网吧-' || ID", false));
    }
    std::string before_rows;
    {
        Peek p(db_, kDefaultDbPassword);
        before_rows = p.text("SELECT group_concat(ID || caho || mi, ',') FROM JILU");
    }

    fs::create_directories(folder_ + "data");
    spit(folder_ + "data/qvdata.key", "5550123\n");
    std::string out, err;
    ASSERT_EQ(RekeyMain(folder_, &out, &err), 0) << err;
    EXPECT_NE(out.find("25 条记录全部保留"), std::string::npos) << out;
    EXPECT_EQ(out.find("5550123"), std::string::npos);  // keys are never shown
    EXPECT_EQ(out.find(kDefaultDbPassword), std::string::npos);

    EXPECT_FALSE(Peek(db_, kDefaultDbPassword).ok);
    Peek p(db_, "5550123");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.text("SELECT group_concat(ID || caho || mi, ',') FROM JILU"), before_rows);
    std::string pw, e;
    ASSERT_EQ(ReadDbPassword(folder_, &pw, &e), 0);
    TDataModule1 dm;
    ASSERT_EQ(dm.DataModuleCreate(folder_, pw), 0) << dm.ErrorText();
    std::vector<TJiluRow> rows;
    ASSERT_EQ(dm.ReadRecords(&rows), 0);
    EXPECT_EQ(rows.size(), 25u);

    // Run again: already on the new key, nothing to do.
    out.clear();
    EXPECT_EQ(RekeyMain(folder_, &out, &err), 0);
    EXPECT_NE(out.find("已经使用新密码"), std::string::npos) << out;
}

TEST_F(DatamoduleTest, RekeyRefusesWhatItCannotDoAndChangesNothing) {
    std::string out, err;
    int64_t rows = -1;
    // No key setting of the operator's own: told how to set one.
    EXPECT_EQ(RekeyMain(folder_, &out, &err), 2);
    EXPECT_NE(err.find("QV_DB_PASSWORD"), std::string::npos) << err;
    EXPECT_NE(err.find("qvdata.key"), std::string::npos) << err;

    std::string e;
    EXPECT_EQ(RekeyDatabase(folder_, kDefaultDbPassword, "5550123", &rows, &e), plat::kErrNotFound);
    EXPECT_EQ(RekeyDatabase(folder_, kDefaultDbPassword, "55501", &rows, &e), plat::kErrInvalid);
    EXPECT_EQ(RekeyDatabase(folder_, "5550123", "5550123", &rows, &e), plat::kErrInvalid);

    {
        TDataModule1 dm;
        ASSERT_EQ(dm.DataModuleCreate(folder_, "2468013"), 0) << dm.ErrorText();
    }
    const std::string bytes = slurp(db_);
    // The old key is not the default and QV_DB_OLD_PASSWORD is not given.
    (void)plat::set_env("QV_DB_PASSWORD", "5550123");
    err.clear();
    EXPECT_EQ(RekeyMain(folder_, &out, &err), 1);
    EXPECT_NE(err.find("不能用旧密码打开"), std::string::npos) << err;
    EXPECT_EQ(slurp(db_), bytes);
    // With it, the change goes through.
    (void)plat::set_env("QV_DB_OLD_PASSWORD", "2468013");
    EXPECT_EQ(RekeyMain(folder_, &out, &err), 0) << err;
    (void)plat::unset_env("QV_DB_OLD_PASSWORD");
    EXPECT_TRUE(Peek(db_, "5550123").ok);
}

}  // namespace
