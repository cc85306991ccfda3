// gamemenu's command line run as the operator runs it: the real program, no
// display; for --rekey a real encrypted database.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <string>
#include <utility>
#include <vector>

#include "client/billing/Billing.h"
#include "client/billing/Datamodule.h"
#include "platform/error.h"
#include "qv_version.h"
#include "tests/client/menu/MenuTestUtil.h"

namespace {

using Env = std::vector<std::pair<const char*, const char*>>;

// Runs gamemenu with args, without a display of any kind (the command must
// not need one) and with env's variables set; returns its exit code and
// fills *output with its standard output and error.
int RunGamemenu(const Env& env, const QStringList& args, std::string* output) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QV_DB_PASSWORD"})
        e.remove(name);
    for (const auto& [name, value] : env) e.insert(name, QString::fromUtf8(value));
    QProcess p;
    p.setProcessEnvironment(e);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QString::fromUtf8(QV_GAMEMENU), args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    *output = p.readAll().toStdString();
    return p.exitCode();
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
    const QStringList rekey = {"--home", QString::fromStdString(home), "--rekey"};
    std::string output;
    // Without a key of the operator's own it says how to set one.
    EXPECT_EQ(RunGamemenu({}, rekey, &output), 2);
    EXPECT_NE(output.find("QV_DB_PASSWORD"), std::string::npos) << output;

    EXPECT_EQ(RunGamemenu({{"QV_DB_PASSWORD", "8642097"}}, rekey, &output), 0) << output;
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
    EXPECT_EQ(RunGamemenu({{"QV_DB_PASSWORD", "2468024"}, {"QV_DB_OLD_PASSWORD", "8642097"}},
                          rekey, &output),
              1)
        << output;
    EXPECT_NE(output.find("游戏菜单正在使用记录数据库"), std::string::npos) << output;
    EXPECT_EQ(menutest::ReadText(home + "data/qvdata.dat"), bytes);
}

// What needs no window works where there is no display to show one.
TEST(GamemenuCli, HelpVersionAndBadOptionsNeedNoDisplay) {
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
        EXPECT_EQ(RunGamemenu({}, {QString::fromUtf8(c.args)}, &output), c.rc) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
}

}  // namespace
