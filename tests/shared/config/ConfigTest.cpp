#include "shared/config/Config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// An expected path with '/' written as this platform's separator.
std::string native(std::string path) {
    for (char& c : path)
        if (c == '/') c = plat::path_sep();
    return path;
}

// What a drive-letter path whose letter has no mapped folder resolves to:
// itself where the system has drive letters, nothing elsewhere.
std::string unmapped(const std::string& path) { return plat::path_sep() == '\\' ? path : std::string(); }

// A fresh folder per test; the code page back to its default.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SetConfigCodePage("GBK"), 0);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';  // parameterised names hold '/'
        root_ = fs::temp_directory_path() / ("qvcfg_" + name + "_" + std::to_string(plat::tick_count_ms()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
        (void)SetConfigCodePage("GBK");
    }
    // Folder text with a trailing separator, as the programs pass it.
    std::string dir(const std::string& sub = "") {
        fs::path p = sub.empty() ? root_ : root_ / sub;
        fs::create_directories(p);
        return p.string() + plat::path_sep();
    }
    std::string ini(const std::string& sub = "") { return dir(sub) + "qv_game.ini"; }

    fs::path root_;
};

// ---------------------------------------------------------------------------
// Entries

struct DecodeCase {
    const char* line;
    std::vector<std::string> fields;
};

// Shown in test names, where ';' would split a CMake list.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    std::string shown(c.line);
    std::replace(shown.begin(), shown.end(), ';', '|');
    *os << shown;
}

class DecodeEntryTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeEntryTest, SplitsIntoFiveFields) {
    EXPECT_EQ(DecodeEntry(GetParam().line), GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeEntryTest,
    ::testing::Values(
        DecodeCase{"a0=游戏盘;D:\\;1;0;游戏共享;", {"游戏盘", "D:\\", "1", "0", "游戏共享"}},
        // A ';' inside a field shifts every later field by one.
        DecodeCase{"a0=Half;Life;C:\\hl.exe;-x;;FPS;", {"Half", "Life", "C:\\hl.exe", "-x", ""}},
        // Without the final ';' the fifth field is empty.
        DecodeCase{"a0=n;p;a;r;cat", {"n", "p", "a", "r", ""}},
        DecodeCase{"a0=no separators", {"", "", "", "", ""}},
        DecodeCase{"a0=", {"", "", "", "", ""}},
        // Only the first '=' ends the key; text after the fifth ';' is ignored.
        DecodeCase{"a7=n;p;x=1 y=2;;c;tail;more;", {"n", "p", "x=1 y=2", "", "c"}},
        DecodeCase{"n;p;a;r;c;", {"n", "p", "a", "r", "c"}}));

TEST(EntryEncoding, FiveFieldsEachFollowedBySemicolon) {
    EXPECT_EQ(EncodeEntry("游戏盘", "D:\\", "1", "0", "游戏共享"), "游戏盘;D:\\;1;0;游戏共享;");
    EXPECT_EQ(EncodeEntry({"a", "b"}), "a;b;;;;");
    TSharedDiskEntry disk{"游戏盘", "D:\\", true, false, "游戏共享"};
    EXPECT_EQ(EncodeSharedDisk(disk), "游戏盘;D:\\;1;0;游戏共享;");
    TSharedDiskEntry back = DecodeSharedDisk("a0=" + EncodeSharedDisk(disk));
    EXPECT_EQ(back.name, disk.name);
    EXPECT_EQ(back.partition, disk.partition);
    EXPECT_TRUE(back.save_temp);
    EXPECT_FALSE(back.removable);
    EXPECT_EQ(back.remark, disk.remark);
    TGameEntry g{"魔兽", "D:\\war3\\war3.exe", "-window", "D:\\tools\\pre.exe", "对战"};
    TGameEntry gb = DecodeGame("a3=" + EncodeGame(g));
    EXPECT_EQ(EncodeGame(gb), EncodeGame(g));
}

// ---------------------------------------------------------------------------
// Profile semantics

TEST_F(ConfigTest, WritesInPlaceKeepingEverythingElse) {
    std::string p = ini();
    spit(p,
         "; operator notes\r\n"
         "[Sysset]\r\n"
         "Dixian = 0\r\n"
         "; keep me\r\n"
         "Pass=abc\r\n"
         "\r\n"
         "[other]\r\n"
         "x=1\r\n");
    std::string err;
    // Names compare without case; the existing line is replaced where it is.
    ASSERT_EQ(IniWriteString(p, "SYSSET", "dixian", "1", &err), 0);
    ASSERT_EQ(IniWriteString(p, "sysset", "newkey", "v", &err), 0);
    ASSERT_EQ(IniWriteString(p, "added", "k", "w", &err), 0);
    EXPECT_EQ(slurp(p),
              "; operator notes\r\n"
              "[Sysset]\r\n"
              "Dixian=1\r\n"
              "; keep me\r\n"
              "Pass=abc\r\n"
              "newkey=v\r\n"
              "\r\n"
              "[other]\r\n"
              "x=1\r\n"
              "[added]\r\n"
              "k=w\r\n");
    EXPECT_EQ(IniReadString(p, "sYsSeT", "PASS", "def"), "abc");
    EXPECT_EQ(IniReadString(p, "sysset", "missing", "def"), "def");
    EXPECT_EQ(IniReadSection(p, "SYSSET"), (std::vector<std::string>{"Dixian=1", "Pass=abc", "newkey=v"}));
    EXPECT_EQ(IniReadSectionNames(p), (std::vector<std::string>{"Sysset", "other", "added"}));

    ASSERT_EQ(IniEraseSection(p, "Other", &err), 0);
    EXPECT_EQ(IniReadSectionNames(p), (std::vector<std::string>{"Sysset", "added"}));
    EXPECT_EQ(IniReadString(p, "other", "x", "gone"), "gone");
}

TEST_F(ConfigTest, MissingFileIsCreatedByFirstWriteOnly) {
    std::string p = ini();
    std::string err;
    ASSERT_EQ(IniEraseSection(p, "pagea", &err), 0);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(IniReadInt(p, "srvesw", "cahesize", 50), 50);
    ASSERT_EQ(IniWriteInt(p, "srvesw", "cahesize", 512, &err), 0);
    EXPECT_EQ(slurp(p), "[srvesw]\r\ncahesize=512\r\n");
}

TEST_F(ConfigTest, NumbersAndBooleans) {
    std::string p = ini();
    spit(p, "[s]\r\nn=42\r\nneg=-7\r\nbad=12abc\r\nempty=\r\nt=1\r\nt2=5\r\nf=0\r\nword=yes\r\n");
    struct {
        const char* key;
        int as_int;
        bool as_bool;
    } cases[] = {{"n", 42, true},     {"neg", -7, true}, {"bad", 99, true}, {"empty", 99, true},
                 {"t", 1, true},      {"t2", 5, true},   {"f", 0, false},   {"word", 99, true},
                 {"absent", 99, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(IniReadInt(p, "s", c.key, 99), c.as_int);
        EXPECT_EQ(IniReadBool(p, "s", c.key, true), c.as_bool);
    }
    // A non-number reads as the default, whichever it is.
    EXPECT_FALSE(IniReadBool(p, "s", "word", false));
}

TEST_F(ConfigTest, RefusedWriteNamesTheFile) {
    // A folder in the way of the file: the file system refuses the write.
    std::string p = ini();
    fs::create_directories(p);
    std::string err;
    EXPECT_LT(IniWriteString(p, "s", "k", "v", &err), 0);
    EXPECT_EQ(err, "无法写入文件：" + p);

    std::string missing = dir() + "no/such/folder/qv_game.ini";
    EXPECT_LT(IniWriteString(missing, "s", "k", "v", &err), 0);
    EXPECT_EQ(err, "无法写入文件：" + missing);
}

// ---------------------------------------------------------------------------
// Code page

TEST_F(ConfigTest, GbkOnDiskUtf8InMemory) {
    std::string p = ini();
    std::string err;
    ASSERT_EQ(IniWriteString(p, "gamepage", "a0", "游戏盘", &err), 0);
    // 游 D3CE, 戏 CFB7, 盘 C5CC in GBK.
    EXPECT_EQ(slurp(p), "[gamepage]\r\na0=\xD3\xCE\xCF\xB7\xC5\xCC\r\n");
    EXPECT_EQ(IniReadString(p, "gamepage", "a0", ""), "游戏盘");

    // A file the Windows server wrote reads back as the same text.
    spit(p, "[pagea]\r\na0=\xC4\xA7\xCA\xDE;D:\\w.exe;;;\xB6\xD4\xD5\xBD;\r\n");
    TCatalogue c = ReadCatalogue(p);
    ASSERT_EQ(c.games.size(), 1u);
    EXPECT_EQ(c.games[0].name, "魔兽");
    EXPECT_EQ(c.games[0].category, "对战");
}

TEST_F(ConfigTest, UndecodableLinesOfOthersSurviveAWrite) {
    // 0x80 and a lone lead byte are not GBK; the line is not ours to change.
    std::string p = ini();
    std::string foreign = "[vendor]\r\nlogo=\x80\xFF\xD3\r\n";
    spit(p, foreign);
    std::string err;
    ASSERT_EQ(IniWriteString(p, "sysset", "dixian", "1", &err), 0);
    EXPECT_EQ(slurp(p), foreign + "[sysset]\r\ndixian=1\r\n");
}

TEST_F(ConfigTest, Utf8OnRequestAndByteOrderMark) {
    ASSERT_EQ(SetConfigCodePage("utf-8"), 0);
    EXPECT_EQ(ConfigCodePage(), "UTF-8");
    std::string p = ini();
    std::string err;
    ASSERT_EQ(IniWriteString(p, "gamepage", "a0", "游戏盘", &err), 0);
    EXPECT_EQ(slurp(p), "[gamepage]\r\na0=游戏盘\r\n");

    // A marked UTF-8 file is read as UTF-8 under GBK too, and stays UTF-8.
    ASSERT_EQ(SetConfigCodePage("GBK"), 0);
    spit(p, "\xEF\xBB\xBF[gamepage]\r\na0=射击\r\n");
    EXPECT_EQ(IniReadString(p, "gamepage", "a0", ""), "射击");
    ASSERT_EQ(IniWriteString(p, "gamepage", "a1", "角色", &err), 0);
    EXPECT_EQ(slurp(p), "\xEF\xBB\xBF[gamepage]\r\na0=射击\r\na1=角色\r\n");
}

TEST_F(ConfigTest, CodePageChoice) {
    EXPECT_EQ(SetConfigCodePage("latin-1"), -9);  // plat::kErrInvalid
    EXPECT_EQ(ConfigCodePage(), "GBK");
    plat::set_env("QV_CODEPAGE", "UTF-8");
    EXPECT_EQ(InitConfigCodePage(""), 0);
    EXPECT_EQ(ConfigCodePage(), "UTF-8");
    EXPECT_EQ(InitConfigCodePage("cp936"), 0);  // the option wins over the environment
    EXPECT_EQ(ConfigCodePage(), "GBK");
    plat::unset_env("QV_CODEPAGE");
    EXPECT_EQ(InitConfigCodePage(""), 0);
    EXPECT_EQ(ConfigCodePage(), "GBK");
}

// A file an operator edited on Linux: UTF-8 without a mark.
TEST_F(ConfigTest, UnmarkedUtf8FileIsReadAndWrittenAsUtf8) {
    std::string p = ini();
    const std::string text = "[pagea]\r\na0=魔兽;D:\\war3.exe;;;对战;\r\n[vendor]\r\nnote=café\r\n";
    spit(p, text);
    TCatalogue c = ReadCatalogue(p);
    ASSERT_EQ(c.games.size(), 1u);
    EXPECT_EQ(c.games[0].name, "魔兽");
    EXPECT_EQ(IniReadString(p, "vendor", "note", ""), "café");
    std::string err;
    ASSERT_EQ(IniWriteString(p, "gamepage", "a0", "射击", &err), 0);
    EXPECT_EQ(slurp(p), text + "[gamepage]\r\na0=射击\r\n");

    // The other way round: a GBK file (not valid UTF-8) stays GBK when UTF-8
    // is the setting for new files.
    ASSERT_EQ(SetConfigCodePage("UTF-8"), 0);
    spit(p, "[gamepage]\r\na0=\xC9\xE4\xBB\xF7\r\n");
    EXPECT_EQ(IniReadString(p, "gamepage", "a0", ""), "射击");
    ASSERT_EQ(IniWriteString(p, "gamepage", "a1", "魔兽", &err), 0);
    EXPECT_EQ(slurp(p), "[gamepage]\r\na0=\xC9\xE4\xBB\xF7\r\na1=\xC4\xA7\xCA\xDE\r\n");
}

// The server's Linux-only sections and their paths, as the service start and
// the headless server read them.
TEST_F(ConfigTest, LinuxSectionsOfAUtf8FileKeepTheirPaths) {
    if (plat::path_sep() == '\\')
        GTEST_SKIP() << "mount folders in the drive map are the Linux stand-in for drive letters";
    std::string prog = dir("prog");
    std::string mnt = dir("游戏盘");
    spit(ini("prog"), "[iscsi]\r\ntarget_iqn=iqn.2026-01.cafe:网吧\r\n"
                      "[drivemap]\r\nD=/srv/镜像/游戏.img;" + mnt + ";\r\n"
                      "[liptahs]\r\nlipaths=D:\\临时\r\n"
                      "[shuben]\r\na0=游戏盘;D:\\;1;0;游戏共享;\r\n");
    EXPECT_EQ(ReadIscsiConfig(prog).target_iqn, "iqn.2026-01.cafe:网吧");
    TDriveMap map = ReadDriveMap(prog);
    EXPECT_EQ(map['D'].device, "/srv/镜像/游戏.img");
    EXPECT_EQ(map['D'].folder, mnt);
    TServiceStartConfig s;
    ASSERT_EQ(ReadServiceStartConfig(prog, &s), 0);
    EXPECT_EQ(s.temp_folder, mnt + "临时/data/");
    EXPECT_TRUE(fs::is_directory(s.temp_folder));
    EXPECT_EQ(s.drives, (std::vector<std::string>{"D:"}));
}

// Text the code page cannot hold is refused and named; nothing turns into '?'.
TEST_F(ConfigTest, TextOutsideGbkIsReportedNotReplaced) {
    std::string p = ini();
    spit(p, "[srvesw]\r\ncahesize=50\r\n");
    const std::string before = slurp(p);
    struct {
        const char* value;
        const char* named;
    } cases[] = {
        {"赛车🏎;D:\\car.exe;;;竞速;", "赛车🏎"},
        {"n;D:\\카트.exe;;;;", "D:\\카트.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        std::string err;
        EXPECT_LT(IniWriteString(p, "pagea", "a0", c.value, &err), 0);
        EXPECT_EQ(err, std::string("“") + c.named + "”中有GBK编码写不出的字符，没有写入" + p);
        EXPECT_EQ(slurp(p), before);
    }
    // A UTF-8 file holds it.
    ASSERT_EQ(SetConfigCodePage("UTF-8"), 0);
    std::string u = ini("utf8");
    std::string err;
    ASSERT_EQ(IniWriteString(u, "pagea", "a0", cases[0].value, &err), 0);
    EXPECT_EQ(IniReadString(u, "pagea", "a0", ""), cases[0].value);
}

// ---------------------------------------------------------------------------
// Drive letters

TEST_F(ConfigTest, DriveMapAndPathResolution) {
    std::string p = ini();
    spit(p, "[drivemap]\r\nD=/dev/sdb1;/mnt/d;\r\ne:=/srv/e.img;/mnt/e/;\r\nF=/dev/sdc1;;\r\nbad=x;y;\r\n");
    TDriveMap map = ReadDriveMap(dir());
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map['D'].device, "/dev/sdb1");
    EXPECT_EQ(map['E'].folder, "/mnt/e/");
    EXPECT_EQ(DriveDevice(map, "d:"), "/dev/sdb1");
    EXPECT_EQ(DriveDevice(map, "Z:"), "");

    // The mapped folder as written, then the rest with the platform's separator.
    struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"D:\\games\\x.exe", "/mnt/d" + native("/games/x.exe")},
        {"d:\\", "/mnt/d" + native("/")},
        {"D:", "/mnt/d"},
        {"E:\\temp\\data\\", "/mnt/e" + native("/temp/data/")},
        {"F:\\x", unmapped("F:\\x")},  // mapped device without a mounted folder
        {"Z:\\x", unmapped("Z:\\x")},  // not mapped
        {"/opt/qv/x.exe", "/opt/qv/x.exe"},
        {"relative\\x", "relative\\x"},
        {"DX:\\x", "DX:\\x"},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolveDrivePath(map, c.in), c.out) << c.in;

    std::string err;
    TDriveMap w{{'G', {"/dev/sdd1", "/media/g"}}, {'H', {"/img/h.img", ""}}};
    ASSERT_EQ(WriteDriveMap(dir(), w, &err), 0);
    TDriveMap r = ReadDriveMap(dir());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r['G'].folder, "/media/g");
    EXPECT_EQ(r['H'].device, "/img/h.img");
    EXPECT_EQ(r['H'].folder, "");
}

// A file chosen in a file dialog, as the catalogue stores it for the clients.
TEST_F(ConfigTest, NativePathToDriveLetterForm) {
    if (plat::path_sep() == '\\')
        GTEST_SKIP() << "mount folders and symbolic links in the drive map are the Linux stand-in for drive letters";
    std::string games = dir("mnt/d");
    std::string nested = dir("mnt/d/sub");
    std::string link = root_.string() + "/link-to-d";
    fs::create_directory_symlink(games, link);
    TDriveMap map{{'D', {"/dev/sdb1", games}},            // folder typed with a trailing '/'
                  {'E', {"/srv/e.img", nested.substr(0, nested.size() - 1)}},  // inside D's folder
                  {'F', {"/dev/sdc1", ""}},
                  {'L', {"/dev/sdd1", link}}};
    const std::string r = root_.string();
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {r + "/mnt/d/games/x.exe", "D:\\games\\x.exe"},
        {r + "/mnt/d/", "D:\\"},
        {r + "/mnt/d", "D:\\"},
        {r + "/mnt/d/sub/y.exe", "E:\\y.exe"},      // the deepest mount wins
        {r + "/mnt/d/./a/../b.exe", "D:\\b.exe"},   // lexically normal
        {r + "/mnt/dd/x.exe", ""},                    // a sibling that shares the prefix
        {r + "/elsewhere/x.exe", ""},
        {"relative/x.exe", ""},
        {"D:\\games\\x.exe", "D:\\games\\x.exe"},  // already in drive-letter form
        {"d:/games/x.exe", "D:\\games\\x.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToDrivePath(map, c.in), c.out) << c.in;
    // A mount folder reached through a symbolic link: the file dialog gives the real path.
    TDriveMap only_link{{'L', {"/dev/sdd1", link}}};
    EXPECT_EQ(ToDrivePath(only_link, games + "x.exe"), "L:\\x.exe");
    // Letters of a path in drive-letter form are not checked against the map.
    EXPECT_EQ(ToDrivePath(TDriveMap{}, "Z:\\x.exe"), "Z:\\x.exe");
}

// ---------------------------------------------------------------------------
// Server

struct ServiceStartCase {
    const char* name;
    const char* file;            // ini text, "" for none
    const char* temp_text;       // expected text; "@" stands for the program folder
    const char* temp_native;     // expected path below the test folder, "@" likewise
    int cache_mb;
    std::vector<std::string> drives;
};

void PrintTo(const ServiceStartCase& c, std::ostream* os) { *os << c.name; }

class ServiceStartTest : public ConfigTest, public ::testing::WithParamInterface<ServiceStartCase> {};

TEST_P(ServiceStartTest, DerivesFolderCacheAndDrives) {
    const ServiceStartCase& c = GetParam();
    std::string prog = dir("prog");
    std::string mnt = dir("mnt_e");
    std::string text = std::string("[drivemap]\r\nE=/dev/null;") + mnt + ";\r\n" + c.file;
    spit(ini("prog"), text);
    TServiceStartConfig s;
    ASSERT_EQ(ReadServiceStartConfig(prog, &s), 0);
    auto expand = [&](std::string v, const std::string& at) {
        size_t pos = v.find('@');
        if (pos != std::string::npos) v.replace(pos, 1, at);
        return v;
    };
    EXPECT_EQ(s.temp_folder_text, native(expand(c.temp_text, prog)));
    std::string folder = expand(c.temp_native, prog);
    if (folder.rfind("E/", 0) == 0) folder = mnt + folder.substr(2);
    EXPECT_EQ(s.temp_folder, native(folder));
    EXPECT_TRUE(fs::is_directory(s.temp_folder));
    EXPECT_EQ(s.cache_mb, c.cache_mb);
    EXPECT_EQ(s.drives, c.drives);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceStartTest,
    ::testing::Values(
        ServiceStartCase{"Empty", "", "@data/", "@data/", 50, {}},
        ServiceStartCase{"NoSlash", "[liptahs]\r\nlipaths=E:\\temp\r\n[srvesw]\r\ncahesize=300\r\n",
                         "E:\\temp\\data\\", "E/temp/data/", 300, {}},
        ServiceStartCase{"Slash", "[liptahs]\r\nlipaths=E:\\temp\\\r\n", "E:\\temp\\data\\", "E/temp/data/", 50,
                         {}},
        ServiceStartCase{"NotANumber", "[srvesw]\r\ncahesize=lots\r\n", "@data/", "@data/", 50, {}},
        ServiceStartCase{"Drives",
                         "[shuben]\r\na0=游戏盘;D:\\;1;0;游戏共享;\r\na1=x;D;0;0;;\r\na2=y;e:\\games;0;0;;\r\n",
                         "@data/", "@data/", 50, {"D:", "", "e:"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, LoadServerConfigDefaultsAndValues) {
    std::string prog = dir("prog");
    TServerConfig d = LoadServerConfig(prog);
    EXPECT_EQ(d.lipaths, prog);
    EXPECT_EQ(d.cahesize, static_cast<int>(plat::physical_memory_bytes() / 1000 / 1000 / 4));
    EXPECT_TRUE(d.disks.empty());

    spit(ini("prog"),
         "[liptahs]\r\nlipaths=E:\\temp\r\n[srvesw]\r\ncahesize=256\r\n"
         "[shuben]\r\na0=游戏盘;D:\\;1;0;游戏共享;\r\n[gamepage]\r\na0=X\r\na2=Z\r\n");
    TServerConfig c = LoadServerConfig(prog);
    EXPECT_EQ(c.lipaths, "E:\\temp");
    EXPECT_EQ(c.cahesize, 256);
    ASSERT_EQ(c.disks.size(), 1u);
    EXPECT_EQ(c.disks[0].partition, "D:\\");
    EXPECT_EQ(c.categories, (std::vector<std::string>{"X", "Z"}));
}

TEST_F(ConfigTest, EmptyCategoryKeepsItsPosition) {
    TServerConfig cfg;
    cfg.categories = {"X", "", "Z"};
    std::string err;
    ASSERT_EQ(SaveServerConfig(dir(), cfg, &err), 0);
    EXPECT_EQ(IniReadSection(ini(), "gamepage"), (std::vector<std::string>{"a0=X", "a2=Z"}));
    EXPECT_EQ(ReadCatalogue(ini()).categories, (std::vector<std::string>{"X", "Z"}));
}

// The save of the settings dialog: the program folder and one copy per disk.
class CopiesTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        prog_ = dir("prog");
        d_ = dir("mnt_d");
        e_ = dir("mnt_e");
        spit(ini("prog"),
             "[iscsi]\r\ntarget_iqn=iqn.2024-01.lan.cafe:storage:\r\nchap_secret=s3cret-value\r\n"
             "[drivemap]\r\nD=/dev/sdb1;" + d_ + ";\r\nE=/dev/sdc1;" + e_ + ";\r\n"
             "[gamepage]\r\na5=old\r\n");
        // A copy left on D: by hand, with client settings and a stray secret.
        spit(ini("mnt_d"), "[sysset]\r\ndixian=1\r\npass=#h\r\n[iscsi]\r\nchap_secret=leaked\r\n");
        cfg_.lipaths = "E:\\temp";
        cfg_.cahesize = 400;
        cfg_.disks = {{"游戏盘", "D:\\", true, false, "游戏共享"}, {"网游", "E:\\", false, false, ""}};
        cfg_.games = {{"魔兽", "D:\\war3\\war3.exe", "", "", "对战"}, {"传奇", "E:\\mir\\mir.exe", "-f", "", "网游"}};
        cfg_.categories = {"对战", "网游"};
    }
    std::string prog_, d_, e_;
    TServerConfig cfg_;
};

TEST_F(CopiesTest, WritesThreeFilesDifferingOnlyInDirpami) {
    std::string err;
    ASSERT_EQ(SaveServerConfigCopies(prog_, cfg_, &err), 0) << err;

    std::vector<std::string> files = {ini("prog"), ini("mnt_d"), ini("mnt_e")};
    std::vector<std::string> dirpami = {prog_, "D:\\", "E:\\"};
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(IniReadString(files[i], "gamemi", "dirpami", "?"), dirpami[i]);
        for (const char* s : {"liptahs", "srvesw", "shuben", "pagea", "gamepage"})
            EXPECT_EQ(IniReadSection(files[i], s), IniReadSection(files[0], s)) << s;
    }
    EXPECT_EQ(IniReadSection(files[0], "shuben"),
              (std::vector<std::string>{"a0=游戏盘;D:\\;1;0;游戏共享;", "a1=网游;E:\\;0;0;;"}));
    EXPECT_EQ(IniReadSection(files[0], "gamepage"), (std::vector<std::string>{"a0=对战", "a1=网游"}));

    // Client settings on a copy stay as they were.
    EXPECT_EQ(IniReadSection(files[1], "sysset"), (std::vector<std::string>{"dixian=1", "pass=#h"}));

    // The secrets stay in the program folder and never reach a shared disk.
    EXPECT_EQ(ReadIscsiConfig(prog_).chap_secret, "s3cret-value");
    EXPECT_EQ(IniReadSection(files[0], "drivemap").size(), 2u);
    for (size_t i = 1; i < files.size(); ++i) {
        std::string raw = slurp(files[i]);
        EXPECT_EQ(raw.find("iscsi"), std::string::npos) << files[i];
        EXPECT_EQ(raw.find("secret"), std::string::npos) << files[i];
        EXPECT_EQ(raw.find("leaked"), std::string::npos) << files[i];
    }
}

TEST_F(CopiesTest, ARefusedCopyIsNamedAndTheOthersAreStillWritten) {
    // E:'s file is a folder (refused); D: before it and F: after it are written.
    fs::create_directories(ini("mnt_e"));
    std::string f = dir("mnt_f");
    std::string err;
    ASSERT_EQ(IniWriteString(ini("prog"), "drivemap", "F", "/dev/sdd1;" + f + ";", &err), 0);
    cfg_.disks.push_back({"f", "F:\\", false, false, ""});

    std::vector<TCopyProblem> problems;
    EXPECT_EQ(SaveServerConfigCopies(prog_, cfg_, &err, &problems), 1);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].partition, "E:\\");
    EXPECT_EQ(problems[0].text, "共享盘“网游”（E:\\）的游戏菜单没有写入：无法写入文件：" + e_ +
                                    "qv_game.ini（那里有一个同名的文件夹）");
    EXPECT_EQ(err, problems[0].text);
    EXPECT_EQ(IniReadSection(ini("prog"), "shuben").size(), 3u);
    EXPECT_EQ(IniReadString(ini("mnt_d"), "gamemi", "dirpami", ""), "D:\\");
    EXPECT_EQ(IniReadString(f + "qv_game.ini", "gamemi", "dirpami", ""), "F:\\");
}

TEST_F(CopiesTest, RefusedProgramFolderFileStopsBeforeAnyCopy) {
    fs::remove(ini("prog"));
    fs::create_directories(ini("prog"));
    std::string err;
    std::vector<TCopyProblem> problems;
    EXPECT_LT(SaveServerConfigCopies(prog_, cfg_, &err, &problems), 0);
    EXPECT_EQ(err, "无法写入文件：" + prog_ + "qv_game.ini");
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(IniReadString(ini("mnt_d"), "gamemi", "dirpami", "none"), "none");
}

TEST_F(CopiesTest, PartitionHoldingTheProgramFolderKeepsTheSecrets) {
    // D: mounted where the server itself lives: the copy is the server's own file.
    std::string err;
    ASSERT_EQ(IniWriteString(ini("prog"), "drivemap", "D", "/dev/sdb1;" + prog_ + ";", &err), 0);
    ASSERT_EQ(SaveServerConfigCopies(prog_, cfg_, &err), 0) << err;
    EXPECT_EQ(ReadIscsiConfig(prog_).chap_secret, "s3cret-value");
    EXPECT_EQ(IniReadString(ini("prog"), "gamemi", "dirpami", ""), "D:\\");
}

TEST_F(CopiesTest, DiskWithoutMountFolderGetsNoCopyAndIsNamedOnce) {
    if (plat::path_sep() == '\\')
        GTEST_SKIP() << "an unmapped drive letter is a POSIX notion: on Windows X: is the machine's own drive";
    // X: is not mapped, G: is mapped to a device with no mount folder; two
    // disks on X: give one line.
    std::string err;
    ASSERT_EQ(IniWriteString(ini("prog"), "drivemap", "G", "/dev/sdg1;;", &err), 0);
    cfg_.disks.push_back({"x", "X:\\", false, false, ""});
    cfg_.disks.push_back({"", "G:\\", false, false, ""});
    cfg_.disks.push_back({"x2", "x:\\", false, false, ""});
    std::vector<TCopyProblem> problems;
    EXPECT_EQ(SaveServerConfigCopies(prog_, cfg_, &err, &problems), 2);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].text, "共享盘“x”（X:\\）的游戏菜单没有写入：该盘没有挂载目录");
    EXPECT_EQ(problems[1].text, "共享盘 G:\\ 的游戏菜单没有写入：该盘没有挂载目录");
    EXPECT_EQ(err, problems[0].text + "\n" + problems[1].text);
    EXPECT_FALSE(fs::exists("X:\\qv_game.ini"));
    // Everything else is saved.
    EXPECT_EQ(IniReadSection(ini("prog"), "shuben").size(), 5u);
    EXPECT_EQ(IniReadString(ini("mnt_e"), "gamemi", "dirpami", ""), "E:\\");
}

// The program folder's file keeps the encoding it has; the copies on the
// disks are written for the Windows clients, in GBK.
TEST_F(CopiesTest, Utf8ProgramFileStaysUtf8AndCopiesAreGbk) {
    std::string own = slurp(ini("prog"));
    spit(ini("prog"), own + "[console]\r\nwebsite=http://网吧.example/\r\n");
    spit(ini("mnt_e"), "[sysset]\r\nbordbmp=背景.jpg\r\n");  // a UTF-8 copy left by hand
    std::string err;
    ASSERT_EQ(SaveServerConfigCopies(prog_, cfg_, &err), 0) << err;
    std::string utf8 = slurp(ini("prog"));
    EXPECT_NE(utf8.find("a0=游戏盘;D:\\;1;0;游戏共享;"), std::string::npos) << utf8;
    EXPECT_NE(utf8.find("website=http://网吧.example/"), std::string::npos);
    // 游戏盘 in GBK: D3CE CFB7 C5CC.
    for (const char* copy : {"mnt_d", "mnt_e"}) {
        SCOPED_TRACE(copy);
        std::string gbk = slurp(ini(copy));
        EXPECT_NE(gbk.find("a0=\xD3\xCE\xCF\xB7\xC5\xCC;D:\\;1;0;"), std::string::npos);
        EXPECT_EQ(IniReadSection(ini(copy), "shuben"), IniReadSection(ini("prog"), "shuben"));
    }
    EXPECT_EQ(IniReadString(ini("mnt_e"), "sysset", "bordbmp", ""), "背景.jpg");
    EXPECT_NE(slurp(ini("mnt_e")).find("bordbmp=\xB1\xB3\xBE\xB0.jpg"), std::string::npos);

    // A game name GBK cannot hold: the UTF-8 file takes it, each copy is named.
    cfg_.games[0].name = "赛车🏎";
    std::vector<TCopyProblem> problems;
    EXPECT_EQ(SaveServerConfigCopies(prog_, cfg_, &err, &problems), 2);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].text, "共享盘“游戏盘”（D:\\）的游戏菜单没有写入：“赛车🏎”中有GBK编码写不出的字符");
    EXPECT_EQ(ReadCatalogue(ini("prog")).games[0].name, "赛车🏎");
    EXPECT_EQ(ReadCatalogue(ini("mnt_d")).games[0].name, "魔兽");
}

TEST_F(ConfigTest, IscsiSectionDefaultsAndValues) {
    TIscsiConfig d = ReadIscsiConfig(dir());
    EXPECT_EQ(d.listen, "0.0.0.0");
    EXPECT_EQ(d.port, 3260);
    EXPECT_EQ(d.chap_user, "");
    EXPECT_EQ(d.ms_cmd_window, 1);

    spit(ini(),
         "[ISCSI]\r\ntarget_iqn=iqn.2024-01.lan.cafe:storage:\r\nlisten=127.0.0.1\r\nport=3261\r\n"
         "chap_user=u\r\nchap_secret=s1\r\nchap_target_user=t\r\nchap_target_secret=s2\r\n");
    TIscsiConfig c = ReadIscsiConfig(dir());
    EXPECT_EQ(c.target_iqn, "iqn.2024-01.lan.cafe:storage:");
    EXPECT_EQ(c.listen, "127.0.0.1");
    EXPECT_EQ(c.port, 3261);
    EXPECT_EQ(c.chap_user, "u");
    EXPECT_EQ(c.chap_secret, "s1");
    EXPECT_EQ(c.chap_target_user, "t");
    EXPECT_EQ(c.chap_target_secret, "s2");

    for (const char* bad : {"0", "70000", "http"}) {
        std::string err;
        ASSERT_EQ(IniWriteString(ini(), "iscsi", "port", bad, &err), 0);
        EXPECT_EQ(ReadIscsiConfig(dir()).port, 3260) << bad;
    }
    struct {
        const char* text;
        int window;
    } windows[] = {{"8", 8}, {"63", 63}, {"1", 1}, {"0", 1}, {"64", 1}, {"-3", 1}, {"many", 1}};
    for (const auto& w : windows) {
        std::string err;
        ASSERT_EQ(IniWriteString(ini(), "iscsi", "ms_cmd_window", w.text, &err), 0);
        EXPECT_EQ(ReadIscsiConfig(dir()).ms_cmd_window, w.window) << w.text;
    }
}

TEST_F(ConfigTest, ReadableByOthersFollowsThePermissions) {
    if (plat::path_sep() == '\\')
        GTEST_SKIP() << "POSIX permission bits; a Windows file's readers are its access list, which "
                        "Wine neither keeps nor enforces";
    spit(ini(), "[iscsi]\r\nchap_secret=x\r\n");
    fs::permissions(ini(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(ConfigReadableByOthers(dir()));
    fs::permissions(ini(), fs::perms::others_read, fs::perm_options::add);
    EXPECT_TRUE(ConfigReadableByOthers(dir()));

    // A save keeps the owner-only permission of the program folder's file.
    fs::permissions(ini(), fs::perms::owner_read | fs::perms::owner_write);
    std::string err;
    ASSERT_EQ(SaveServerConfig(dir(), TServerConfig{}, &err), 0);
    EXPECT_FALSE(ConfigReadableByOthers(dir()));
}

// ---------------------------------------------------------------------------
// Client

TEST_F(ConfigTest, ClientConfigRoundTripKeepsServerKeys) {
    spit(ini(), "[gamemi]\r\ndirpami=C:\\\r\n[sysset]\r\nbordbmp=old.bmp\r\n");
    TClientConfig c;
    c.yesjisi = true;
    c.yespass = true;
    c.pass = "$h$00ff";
    c.games = {{"扫雷", "C:\\mine.exe", "", "", "休闲"}};
    c.categories = {"", "休闲"};
    std::string err;
    ASSERT_EQ(SaveClientConfig(dir(), c, &err), 0);
    EXPECT_EQ(IniReadSection(ini(), "sysset"),
              (std::vector<std::string>{"bordbmp=", "yesjisi=1", "dixian=0", "autoexec=0", "yespass=1",
                                        "pass=$h$00ff"}));
    EXPECT_EQ(IniReadString(ini(), "gamemi", "dirpami", ""), "C:\\");
    EXPECT_EQ(IniReadSection(ini(), "gamepage"), (std::vector<std::string>{"a1=休闲"}));

    TClientConfig r = LoadClientConfig(dir());
    EXPECT_TRUE(r.yesjisi);
    EXPECT_FALSE(r.dixian);
    EXPECT_TRUE(r.yespass);
    EXPECT_EQ(r.pass, "$h$00ff");
    EXPECT_EQ(r.bordbmp, "");
    ASSERT_EQ(r.games.size(), 1u);
    EXPECT_EQ(r.games[0].path, "C:\\mine.exe");
    EXPECT_EQ(r.categories, (std::vector<std::string>{"休闲"}));
}

TEST_F(ConfigTest, AutostartEntries) {
    if (plat::path_sep() == '\\')
        GTEST_SKIP() << "XDG desktop entries; the Windows Run-key values are checked in Wine's registry "
                        "by platform.Autostart";
    std::string xdg = dir("xdg");
    plat::set_env("XDG_CONFIG_HOME", xdg.c_str());
    std::string menu = dir("menu");
    std::string err;

    ASSERT_EQ(SetClientAutoRun(menu, true, &err), 0);
    std::string entry = slurp(xdg + "autostart/qvshar.desktop");
    EXPECT_NE(entry.find("Exec=" + plat::program_path() + "\n"), std::string::npos) << entry;
    EXPECT_TRUE(IniReadBool(menu + "qv_game.ini", "sysset", "autoexec", false));

    ASSERT_EQ(SetClientAutoRun(menu, false, &err), 0);
    EXPECT_FALSE(fs::exists(xdg + "autostart/qvshar.desktop"));
    EXPECT_FALSE(IniReadBool(menu + "qv_game.ini", "sysset", "autoexec", true));
    plat::unset_env("XDG_CONFIG_HOME");
}

// After a reboot the server must start with the program folder it runs with
// now, and the settings box must show whether that entry is really there.
TEST_F(ConfigTest, ServerAutostartCarriesTheProgramFolder) {
    if (plat::path_sep() == '\\')
        GTEST_SKIP() << "XDG desktop entries; the Windows Run-key values are checked in Wine's registry "
                        "by platform.Autostart";
    std::string xdg = root_.string() + "/fresh-xdg/";  // no autostart folder yet
    plat::set_env("XDG_CONFIG_HOME", xdg.c_str());
    const std::string home = dir("程序 目录");
    EXPECT_FALSE(ServerAutoRunInstalled(home));

    ASSERT_EQ(SetServerAutoRun(true, home), 0);
    std::string entry = slurp(xdg + "autostart/qviscsp.desktop");
    EXPECT_NE(entry.find("Exec=" + plat::program_path() + " --home \"" + home + "\" -F\n"), std::string::npos)
        << entry;
    EXPECT_TRUE(ServerAutoRunInstalled(home));
    EXPECT_FALSE(ServerAutoRunInstalled(dir("other")));  // an entry for another folder

    ASSERT_EQ(SetServerAutoRun(false, home), 0);
    EXPECT_FALSE(fs::exists(xdg + "autostart/qviscsp.desktop"));
    EXPECT_FALSE(ServerAutoRunInstalled(home));
    EXPECT_EQ(SetServerAutoRun(false, home), 0);  // nothing to remove is fine

    // A folder that cannot be created is reported.
    spit(root_ / "blocked", "x");
    plat::set_env("XDG_CONFIG_HOME", (root_.string() + "/blocked").c_str());
    EXPECT_LT(SetServerAutoRun(true, home), 0);
    plat::unset_env("XDG_CONFIG_HOME");
}

}  // namespace
