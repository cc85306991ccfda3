/*
 * Tests how a game record becomes a launch and how that launch runs. `PlanLaunch` turns a record
 * and `TLaunchSettings` into a `TLaunchPlan` holding the launcher arguments, the pre-run arguments
 * and any skipped .reg file. `StartGame` then starts that plan, `RunPreRun` waits a bounded time
 * for the pre-run helper, and `LaunchMessage` turns a result code into the text the user sees. The
 * fixture maps drive letter G to a scratch folder and makes the opener a recorder script. Recorder
 * scripts write each argument and their working folder to a file, so a test can check exactly what
 * a started program was given. Tests that start shell scripts skip themselves where the path
 * separator is not '/'.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "client/menu/Launch.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tests/client/menu/MenuTestUtil.h"

namespace {

using menu::TGameRecord;
using menu::TLaunchPlan;
using menu::TLaunchSettings;
using menutest::ReadText;
using menutest::WriteExecutable;

// The stand-in programs below are shell scripts.
bool ScriptsRun() { return plat::path_sep() == '/'; }
// Skip message shared by every test that starts one of the shell-script programs.
constexpr char kNoScripts[] =
    "the stand-in programs are shell scripts; on Windows, starting and waiting for real programs "
    "is checked by platform.Process";

// Waits (bounded) until path exists; the started programs run detached.
bool WaitForFile(const std::string& path) {
    // 500 polls 10 ms apart bound the wait to about five seconds, which is well beyond the
    // two-second sleep of the slow pre-run helper below.
    for (int i = 0; i < 500; ++i) {
        if (std::filesystem::exists(path)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the writer finish
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A program that writes its arguments, one per line, and its working folder.
std::string RecorderScript(const std::string& out) {
    // The script writes to out.tmp and then renames it, so the watched file only appears once it
    // is complete. Called with "a" and "b" in /x, it yields "a\nb\ncwd=/x\n".
    return "#!/bin/sh\n{ for a in \"$@\"; do echo \"$a\"; done; echo \"cwd=$(pwd)\"; } > '" + out +
           ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n";
}

// The launcher path names qvclienc.exe in the menu folder, but no file is written there unless a
// test does it, so by default the launcher is missing.
class MenuLaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        menu_ = dirs_.Folder("menu");
        drive_ = dirs_.Folder("drive_G");
        s_.menu_folder = menu_;
        s_.launcher = {menu_ + "qvclienc.exe"};
        s_.opener = menu_ + "opener";
        // Folder returns paths with a trailing separator, so the last character is dropped before
        // the path is stored as the root of drive G.
        s_.map['G'] = {"", drive_.substr(0, drive_.size() - 1)};
        // The opener records to opened.txt, which lets a test tell a start through the shell from
        // a start through the launcher.
        WriteExecutable(menu_ + "opener", RecorderScript(menu_ + "opened.txt"));
    }

    menutest::ScratchDir dirs_;
    std::string menu_, drive_;
    TLaunchSettings s_;
};

struct RouteCase {
    const char* path;
    bool launcher;
};

TEST_F(MenuLaunchTest, ExtensionDecidesLauncherOrShell) {
    // The checks go by the final extension, and case is ignored (run.BAT), so Game.exe.lnk counts
    // as .lnk and is not routed to the launcher.
    const RouteCase cases[] = {
        {"G:\\Games\\Game.exe", true},  {"G:\\Games\\run.BAT", true},
        {"G:\\old\\x.com", true},       {"G:\\Games\\Game.exe.lnk", false},
        {"G:\\Games\\Game.lnk", false}, {"G:\\Games\\readme.txt", false},
        {"G:\\a.exe.d\\b.exe", false},
    };
    for (const RouteCase& c : cases) {
        TLaunchPlan p = menu::PlanLaunch(TGameRecord{"n", c.path, "", "", "cat", "D:\\"}, s_);
        EXPECT_EQ(p.use_launcher, c.launcher) << c.path;
        // With an empty command-line field, the launcher gets exactly two words: its own path and
        // the game path.
        if (c.launcher) {
            ASSERT_EQ(p.launcher_argv.size(), 2u);
            EXPECT_EQ(p.launcher_argv[0], menu_ + "qvclienc.exe");
        }
    }
}

TEST_F(MenuLaunchTest, PreRunProgramAndRegistryFiles) {
    if (!ScriptsRun()) GTEST_SKIP() << kNoScripts;
    TGameRecord g{"n", "G:\\Games\\x.exe", "", "G:\\fix\\Patch.Reg", "c", "D:\\"};
    TLaunchPlan p = menu::PlanLaunch(g, s_);
    // The .reg path is still mapped through drive G, for example G:\fix\Patch.Reg becomes drive_ +
    // "fix/Patch.Reg".
    EXPECT_TRUE(p.prerun_argv.empty());  // no importer configured: skipped and noted
    EXPECT_EQ(p.skipped_reg, drive_ + "fix/Patch.Reg");

    // SplitCommand keeps "my file" as one word, and the plan then appends the mapped .reg path as
    // the last word.
    s_.reg_import = menu::SplitCommand("regimp --silent \"my file\"");
    EXPECT_EQ(s_.reg_import, (std::vector<std::string>{"regimp", "--silent", "my file"}));
    p = menu::PlanLaunch(g, s_);
    EXPECT_EQ(p.prerun_argv, (std::vector<std::string>{"regimp", "--silent", "my file",
                                                       drive_ + "fix/Patch.Reg"}));

    // A path without a drive letter stays relative and gets a "./" prefix; the game path in the
    // launcher arguments follows the same rule.
    g.prerun = "-rf.exe";  // never an option of the program it is given to
    EXPECT_EQ(menu::PlanLaunch(g, s_).prerun_argv, std::vector<std::string>{"./-rf.exe"});
    g.path = "--help.exe";
    EXPECT_EQ(menu::PlanLaunch(g, s_).launcher_argv.back(), "./--help.exe");

    // A pre-run file that is not a .reg file is run by itself, mapped through the drive map with
    // no importer in front.
    g.prerun = "G:\\tools\\prep.exe";
    p = menu::PlanLaunch(g, s_);
    EXPECT_EQ(p.prerun_argv, std::vector<std::string>{drive_ + "tools/prep.exe"});
}

TEST_F(MenuLaunchTest, LauncherGetsTheGamePathAsOneArgument) {
    if (!ScriptsRun()) GTEST_SKIP() << kNoScripts;
    // The semicolon, the dollar sign and the brackets must reach the recorder as one unchanged
    // argument, which shows that no shell parses the path.
    menutest::WriteText(drive_ + "My Games/a;b $(x).exe", "");
    WriteExecutable(menu_ + "qvclienc.exe", RecorderScript(menu_ + "launched.txt"));
    TGameRecord g{"n", "G:\\My Games\\a;b $(x).exe", "", "", "c", "D:\\"};
    TLaunchPlan p = menu::PlanLaunch(g, s_);
    EXPECT_EQ(menu::StartGame(p, s_), menu::kLaunchStarted);
    ASSERT_TRUE(WaitForFile(menu_ + "launched.txt"));
    // The launcher runs in the menu folder, and pwd prints that folder without the trailing
    // separator.
    EXPECT_EQ(ReadText(menu_ + "launched.txt"),
              drive_ + "My Games/a;b $(x).exe\ncwd=" + menu_.substr(0, menu_.size() - 1) + "\n");
    // The opener was not used because the launcher started.
    EXPECT_FALSE(std::filesystem::exists(menu_ + "opened.txt"));
}

TEST_F(MenuLaunchTest, MissingLauncherFallsBackToTheDefaultApplication) {
    if (!ScriptsRun()) GTEST_SKIP() << kNoScripts;
    menutest::WriteText(drive_ + "Games/x.bat", "");
    TLaunchPlan p = menu::PlanLaunch(TGameRecord{"n", "G:\\Games\\x.bat", "", "", "c", "D:\\"}, s_);
    EXPECT_EQ(menu::StartGame(p, s_), menu::kLaunchStarted);
    ASSERT_TRUE(WaitForFile(menu_ + "opened.txt"));
    // drive_.size() + 11 covers the mapped path exactly, since "Games/x.bat" is 11 characters
    // long, and drops the cwd line after it.
    EXPECT_EQ(ReadText(menu_ + "opened.txt").substr(0, drive_.size() + 11), drive_ + "Games/x.bat");
}

struct ShellCase {
    const char* path;
    int result;
    const char* message;
};

TEST_F(MenuLaunchTest, ShellFailuresGiveTheirMessages) {
    std::filesystem::create_directories(drive_ + "Games");
    // A missing file in a folder that exists gives FileNotFound. A missing folder, or a drive
    // letter that is not in the map such as Q, gives PathNotFound.
    const ShellCase cases[] = {
        {"G:\\Games\\gone.lnk", menu::kLaunchFileNotFound, "文件没找到！"},
        {"G:\\NoFolder\\gone.lnk", menu::kLaunchPathNotFound, "路径没找到！"},
        {"Q:\\unmapped\\x.lnk", menu::kLaunchPathNotFound, "路径没找到！"},
    };
    for (const ShellCase& c : cases) {
        TLaunchPlan p = menu::PlanLaunch(TGameRecord{"n", c.path, "", "", "c", ""}, s_);
        int r = menu::StartGame(p, s_);
        EXPECT_EQ(r, c.result) << c.path;
        EXPECT_EQ(menu::LaunchMessage(r), c.message) << c.path;
    }
    EXPECT_EQ(menu::LaunchMessage(menu::kLaunchBadExecutable), "非法的可执行文件！");
    EXPECT_EQ(menu::LaunchMessage(menu::kLaunchStarted), "");

    // The game file exists here, so the only failure left is the missing opener.
    s_.opener = menu_ + "no-such-opener";
    menutest::WriteText(drive_ + "Games/here.lnk", "");
    TLaunchPlan p = menu::PlanLaunch(TGameRecord{"n", "G:\\Games\\here.lnk", "", "", "c", ""}, s_);
    EXPECT_EQ(menu::StartGame(p, s_), menu::kLaunchNoOpener);
}

TEST_F(MenuLaunchTest, PreRunIsWaitedForButNotBeyondTheLimit) {
    if (!ScriptsRun()) GTEST_SKIP() << kNoScripts;
    std::filesystem::create_directories(drive_ + "Games");
    // Quick helper: done before the wait returns, run in the game's folder.
    WriteExecutable(drive_ + "quick.sh", RecorderScript(menu_ + "quick.txt"));
    TLaunchPlan p =
        menu::PlanLaunch(TGameRecord{"n", "G:\\Games\\x.exe", "", "G:\\quick.sh", "c", ""}, s_);
    // The quick helper finishes within the 10000 ms limit and runs in the game's folder, not in
    // the menu folder.
    EXPECT_EQ(menu::RunPreRun(p, 10000), 0);
    ASSERT_TRUE(std::filesystem::exists(menu_ + "quick.txt"));
    EXPECT_EQ(ReadText(menu_ + "quick.txt"), "cwd=" + drive_ + "Games\n");

    // Slow helper: still running when the wait gives up; it ends by itself.
    WriteExecutable(drive_ + "slow.sh", "#!/bin/sh\nsleep 2\ntouch '" + menu_ + "slow.done'\n");
    p = menu::PlanLaunch(TGameRecord{"n", "G:\\Games\\x.exe", "", "G:\\slow.sh", "c", ""}, s_);
    // The 100 ms limit runs out while the helper is still sleeping, yet the result is still 0 and
    // the helper is left to finish on its own.
    EXPECT_EQ(menu::RunPreRun(p, 100), 0);
    EXPECT_FALSE(std::filesystem::exists(menu_ + "slow.done"));
    EXPECT_TRUE(WaitForFile(menu_ + "slow.done"));

    p = menu::PlanLaunch(TGameRecord{"n", "G:\\Games\\x.exe", "", "G:\\missing.exe", "c", ""}, s_);
    // A pre-run program that does not exist gives a negative result.
    EXPECT_LT(menu::RunPreRun(p, 100), 0);
}

// The command line field splits as a Windows program's own start-up code
// splits its command line (the examples of the C run-time's documentation).
TEST(MenuLaunchArgs, SplitLikeAWindowsCommandLine) {
    // Backslashes are literal unless a quote follows them: 2n backslashes before a quote give n
    // backslashes and the quote opens or closes a string, while 2n+1 backslashes give n and a
    // literal quote. Shell characters are plain text. "" gives one empty word, and empty text
    // gives no words.
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {R"("a b c" d e)", {"a b c", "d", "e"}},
        {R"("ab\"c" "\\" d)", {"ab\"c", "\\", "d"}},
        {R"(a\\\b d"e f"g h)", {R"(a\\\b)", "de fg", "h"}},
        {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
        {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
        {R"(a"b"" c d)", {R"(ab")", "c", "d"}},
        {"  -w\t -h 600  ", {"-w", "-h", "600"}},
        {R"(+connect "1.2.3.4:27015")", {"+connect", "1.2.3.4:27015"}},
        {R"("")", {""}},
        {R"("unterminated quote)", {"unterminated quote"}},
        {R"(C:\Games\x.cfg ; rm -rf / $(id) `id` | x)",
         {R"(C:\Games\x.cfg)", ";", "rm", "-rf", "/", "$(id)", "`id`", "|", "x"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(menu::SplitWindowsCommandLine(c.text), c.words) << c.text;
}

TEST_F(MenuLaunchTest, CommandLineFieldFollowsTheGamePath) {
    if (!ScriptsRun()) GTEST_SKIP() << kNoScripts;
    menutest::WriteText(drive_ + "Games/x.exe", "");
    WriteExecutable(menu_ + "qvclienc.exe", RecorderScript(menu_ + "launched.txt"));
    // The command-line words follow the game path. $(touch pwned) splits into two plain words and
    // is never run, which the checks for a file named pwned confirm.
    TGameRecord g{"n", "G:\\Games\\x.exe", R"(-window "My Save" $(touch pwned))", "", "c", "D:\\"};
    TLaunchPlan p = menu::PlanLaunch(g, s_);
    EXPECT_EQ(p.launcher_argv,
              (std::vector<std::string>{menu_ + "qvclienc.exe", drive_ + "Games/x.exe", "-window",
                                        "My Save", "$(touch", "pwned)"}));
    EXPECT_EQ(menu::StartGame(p, s_), menu::kLaunchStarted);
    ASSERT_TRUE(WaitForFile(menu_ + "launched.txt"));
    EXPECT_EQ(ReadText(menu_ + "launched.txt"),
              drive_ + "Games/x.exe\n-window\nMy Save\n$(touch\npwned)\ncwd=" +
                  menu_.substr(0, menu_.size() - 1) + "\n");
    EXPECT_FALSE(std::filesystem::exists(menu_ + "pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// Without its launcher a program game is started itself, with its
// arguments and in its own folder (the default application would drop the
// arguments); the missing launcher is still named.
TEST_F(MenuLaunchTest, WithoutTheLauncherAProgramGameKeepsItsArguments) {
    if (!ScriptsRun()) GTEST_SKIP() << kNoScripts;
    std::filesystem::create_directories(drive_ + "Games");
    WriteExecutable(drive_ + "Games/run.exe", RecorderScript(menu_ + "game.txt"));
    // No file is written at this path, so the launcher cannot run.
    s_.launcher = {menu_ + "qvclienc.exe"};  // not there
    s_.opener = menu_ + "opener";
    TLaunchPlan p = menu::PlanLaunch(TGameRecord{"n", "G:\\Games\\run.exe", "--fast \"My Save\"", "", "c", ""}, s_);
    std::vector<std::string> problems;
    // StartGame fills in the handle for the started program's group; the test closes it once it
    // has checked it.
    plat::program_group group = plat::kNoProgramGroup;
    EXPECT_EQ(menu::StartGame(p, s_, &problems, &group), menu::kLaunchStarted);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("游戏启动程序无法运行"), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("已直接启动游戏"), std::string::npos) << problems[0];
    EXPECT_NE(group, plat::kNoProgramGroup);  // held like a launched game when the money runs out
    plat::program_group_close(&group);
    ASSERT_TRUE(WaitForFile(menu_ + "game.txt"));
    // The game ran in its own folder with both of its arguments, and the quoted "My Save" arrived
    // as one word.
    EXPECT_EQ(ReadText(menu_ + "game.txt"), "--fast\nMy Save\ncwd=" + drive_ + "Games\n");
    EXPECT_FALSE(std::filesystem::exists(menu_ + "opened.txt"));
}

// Every way a start can go wrong is named in words for the user; the game
// still starts through the shell when only the launcher failed.
TEST_F(MenuLaunchTest, FailuresAreNamed) {
    if (!ScriptsRun()) GTEST_SKIP() << kNoScripts;
    std::filesystem::create_directories(drive_ + "Games");
    menutest::WriteText(drive_ + "Games/here.exe", "");
    menutest::WriteText(menu_ + "not-executable", "");
    const struct {
        const char* name;
        const char* game;
        std::string launcher;  // "" = missing
        std::string opener;
        int result;
        const char* problem;  // expected in the problems besides the result ("" = none)
        bool launcher_ran;
    } cases[] = {
        {"game file missing", "G:\\Games\\gone.exe", "recorder", "opener",
         menu::kLaunchFileNotFound, "", false},
        {"game folder missing", "G:\\Nowhere\\x.exe", "recorder", "opener",
         menu::kLaunchPathNotFound, "", false},
        {"launcher missing", "G:\\Games\\here.exe", "", "opener", menu::kLaunchStarted,
         "游戏启动程序无法运行", false},
        {"launcher not executable", "G:\\Games\\here.exe", "not-executable", "opener",
         menu::kLaunchStarted, "没有权限", false},
        {"launcher and opener missing", "G:\\Games\\here.exe", "", "no-such-opener",
         menu::kLaunchNoOpener, "游戏启动程序无法运行", false},
        {"all well", "G:\\Games\\here.exe", "recorder", "opener", menu::kLaunchStarted, "", true},
    };
    WriteExecutable(menu_ + "recorder", RecorderScript(menu_ + "launched.txt"));
    // launched.txt is deleted on every pass, so output from an earlier case cannot satisfy the
    // check for this one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(menu_ + "launched.txt");
        // An empty launcher name falls back to qvclienc.exe, which is never written, so the
        // launcher is missing.
        s_.launcher = {c.launcher.empty() ? menu_ + "qvclienc.exe" : menu_ + c.launcher};
        s_.opener = menu_ + c.opener;
        TLaunchPlan p = menu::PlanLaunch(TGameRecord{"n", c.game, "", "", "c", ""}, s_);
        std::vector<std::string> problems;
        EXPECT_EQ(menu::StartGame(p, s_, &problems), c.result);
        if (*c.problem) {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
        } else {
            // gtest builds the message only when the check fails, so problems[0] is only read when
            // the list is not empty.
            EXPECT_TRUE(problems.empty()) << problems[0];
        }
        if (c.launcher_ran)
            EXPECT_TRUE(WaitForFile(menu_ + "launched.txt"));
        else
            EXPECT_FALSE(std::filesystem::exists(menu_ + "launched.txt"));
    }
    EXPECT_EQ(menu::LaunchMessage(menu::kLaunchNoOpener), "无法打开游戏：找不到打开程序");
}

}  // namespace
