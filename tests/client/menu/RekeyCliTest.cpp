// gamemenu's command line run as the operator runs it: the real program, no
// display; for --rekey a real encrypted database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "client/billing/Billing.h"
#include "client/billing/Datamodule.h"
#include "platform/error.h"
#include "qv_version.h"
#include "tests/client/menu/MenuTestUtil.h"

namespace {

// Runs command through the shell; returns its exit code and fills *output
// with its standard output and error.
int RunCommand(const std::string& command, std::string* output) {
    // Names of this call's own: the tests of this file run side by side.
    static const std::string tag = std::to_string(std::random_device{}());
    static int calls = 0;
    const std::string base = ::testing::TempDir() + "rekey-cli-" + tag + "-" + std::to_string(++calls);
    const std::string out = base + ".out", rc = base + ".rc";
    const std::string line = "{ " + command + "; } > '" + out + "' 2>&1; echo $? > '" + rc + "'";
    if (std::system(line.c_str()) != 0) return -1;
    *output = menutest::ReadText(out);
    return std::atoi(menutest::ReadText(rc).c_str());
}

TEST(GamemenuRekey, RunsWithoutADisplayAndKeepsEveryRow) {
    menutest::ScratchDir dirs;
    const std::string home = dirs.Folder("menu");
    {
        TDataModule1 dm;
        ASSERT_EQ(dm.DataModuleCreate(home, kDefaultDbPassword), 0) << dm.ErrorText();
        TLlves eng("PC-09");
        for (int i = 0; i < 7; ++i) {
            int64_t id = 0;
            ASSERT_EQ(dm.RecordStart(eng, &id), 0);
        }
    }
    // No display of any kind: the command must not need one.
    const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ";
    const std::string program = std::string(QV_GAMEMENU) + " --home '" + home + "' --rekey";
    std::string output;
    // Without a key of the operator's own it says how to set one.
    EXPECT_EQ(RunCommand(env + "-u QV_DB_PASSWORD " + program, &output), 2);
    EXPECT_NE(output.find("QV_DB_PASSWORD"), std::string::npos) << output;

    EXPECT_EQ(RunCommand(env + "QV_DB_PASSWORD=8642097 " + program, &output), 0) << output;
    EXPECT_NE(output.find("7 条记录全部保留"), std::string::npos) << output;
    EXPECT_EQ(output.find("8642097"), std::string::npos);

    int64_t count = 0;
    std::string why;
    EXPECT_EQ(RekeyDatabase(home, kDefaultDbPassword, "1357913", &count, &why), plat::kErrGeneric)
        << "the old key still opens it";
    TDataModule1 dm;
    ASSERT_EQ(dm.DataModuleCreate(home, "8642097"), 0) << dm.ErrorText();
    std::vector<TJiluRow> rows;
    ASSERT_EQ(dm.ReadRecords(&rows), 0);
    EXPECT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0].mi, "PC-09");

    // While a menu has the file open the change is refused and nothing is
    // touched: the menu would go on writing under the old key.
    const std::string bytes = menutest::ReadText(home + "data/qvdata.dat");
    EXPECT_EQ(RunCommand(env + "QV_DB_PASSWORD=2468024 QV_DB_OLD_PASSWORD=8642097 " + program,
                         &output),
              1)
        << output;
    EXPECT_NE(output.find("游戏菜单正在使用记录数据库"), std::string::npos) << output;
    EXPECT_EQ(menutest::ReadText(home + "data/qvdata.dat"), bytes);
}

// What needs no window works where there is no display to show one.
TEST(GamemenuCli, HelpVersionAndBadOptionsNeedNoDisplay) {
    const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ";
    struct Case {
        const char* args;
        int rc;
        const char* says;
    } cases[] = {
        {"--help", 0, "usage: gamemenu"},
        {"--help", 0, "--rekey"},
        {"--version", 0, "gamemenu " QV_VERSION},
        {"--bogus", 2, "unknown option '--bogus'"},
        {"--home", 2, "'--home' needs an argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string output;
        EXPECT_EQ(RunCommand(env + QV_GAMEMENU + " " + c.args, &output), c.rc) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
}

}  // namespace
