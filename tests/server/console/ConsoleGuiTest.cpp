// The console driven through its real widgets on the offscreen platform:
// client list, service start rules, update files against a live client,
// command channel, settings and add-disk dialogs, traffic view.
#include <QAbstractItemModelTester>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableView>
#include <QTextEdit>
#include <QTimeEdit>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "platform/cmdchannel.h"
#include "platform/net.h"
#include "platform/system.h"
#include "server/console/AddDiskForm.h"
#include "server/console/ClientList.h"
#include "server/console/Console.h"
#include "server/console/ConsoleSettings.h"
#include "server/console/MainForm.h"
#include "server/console/SetForm.h"
#include "server/console/TrafficView.h"
#include "server/target/Mylog.h"
#include "shared/config/Config.h"
#include "shared/gamelist/Dialogs.h"
#include "shared/gamelist/GameListEditor.h"

namespace fs = std::filesystem;

namespace {

const char kIqn[] = "iqn.2026-12.test.qvshare:console";

std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A port of 127.0.0.1 that was free a moment ago.
int FreePort() {
    int s = plat::net_socket_tcp4();
    if (s < 0) return 0;
    uint32_t addr = 0;
    uint16_t port = 0;
    if (plat::net_bind4(s, "127.0.0.1", 0) != 0 || plat::net_local_addr4(s, &addr, &port) != 0)
        port = 0;
    plat::net_close(s);
    return port;
}

bool HaveTool(const char* name) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

// Runs a tool to its end (bounded) and returns its output.
QString Run(const QString& program, const QStringList& args, int* exit_code) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(5000);
        *exit_code = -1;
        return QString::fromLocal8Bit(p.readAll());
    }
    *exit_code = p.exitCode();
    return QString::fromLocal8Bit(p.readAll());
}

QString Cell(QAbstractItemModel* m, int row, int col) {
    return m->index(row, col).data().toString();
}

}  // namespace

class TestConsole : public QObject {
    Q_OBJECT
  private:
    fs::path home_;
    fs::path image_;
    int port_ = 0;

    fs::path Ini() const { return home_ / "qv_game.ini"; }
    std::string Home() const { return home_.string() + "/"; }
    // qv_game.ini with n shared disks on drive D (the image) and the port.
    void WriteServiceConfig(int disks) {
        std::ostringstream f;
        f << "[shuben]\r\n";
        for (int i = 0; i < disks; ++i) f << "a" << i << "=d" << i << ";D:\\;1;0;x;\r\n";
        f << "[liptahs]\r\nlipaths=" << (home_ / "tmp").string() << "\r\n";
        f << "[drivemap]\r\nD=" << image_.string() << ";;\r\n";
        f << "[iscsi]\r\ntarget_iqn=" << kIqn << "\r\nlisten=127.0.0.1\r\nport=" << port_ << "\r\n";
        WriteFile(Ini(), f.str());
        fs::permissions(Ini(), fs::perms::owner_read | fs::perms::owner_write);
    }
    QString Url() const {
        return QStringLiteral("iscsi://127.0.0.1:%1/%2/0")
            .arg(port_)
            .arg(QString::fromLatin1(kIqn));
    }

  private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void clientListRowsAreKeptAndUpdatedInPlace();
    void dailyRestartIsDueOncePerCrossing_data();
    void dailyRestartIsDueOncePerCrossing();
    void dailyRestartRunsUpdateFilesOnlyWhenOnAndRunning();
    void windowComesUpStopped();
    void startRules_data();
    void startRules();
    void portInUseStaysStoppedAndSaysWhy();
    void startFlag_data();
    void startFlag();
    void liveClientRowGrowsAndUpdateFilesRecreatesOverlays();
    void commandsAnswerOnTheWindowThread();
    void command123EndsTheProgram();
    void aboutAndWebSite();
    void trafficViewTogglesAndKeepsHistory();

    void settingsLoadsMemoryAndDefaults();
    void settingsRoundTripEveryField();
    void addAndModifyDiskRows();
    void saveWritesTheCopiesThroughTheDriveMap();
    void refusedCopyKeepsTheDialogOpen();
    void cancelWritesNothing();
};

void TestConsole::initTestCase() {
    std::random_device rd;
    home_ = fs::temp_directory_path() / ("qv-console-" + std::to_string(rd()));
    fs::create_directories(home_);
    plat::set_program_dir(Home());
    // Start-with-session entries go to a folder of the test, never the user's.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home_ / "xdg").string()));
    image_ = home_ / "disk.img";
    WriteFile(image_, std::string(8 << 20, '\0'));
    QVERIFY(SetConfigCodePage("UTF-8") == 0);
}

void TestConsole::init() {
    std::error_code ec;
    fs::remove(Ini(), ec);
    fs::remove(mylog_path(), ec);
    port_ = FreePort();
}

void TestConsole::cleanupTestCase() {
    std::error_code ec;
    fs::remove_all(home_, ec);
}

void TestConsole::clientListRowsAreKeptAndUpdatedInPlace() {
    TClientListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    client_stats_row a{"10.0.0.2", "2026-12-14 06:00:00", 100, 200, 7, 5};
    client_stats_row b{"10.0.0.3", "2026-12-14 06:00:01", 1, 2, 3, 4};
    QCOMPARE(model.Upsert(a, 4096), 0);
    QCOMPARE(model.Upsert(b, 4096), 1);
    // The same address again (a reconnect): updated in place, first start time kept.
    client_stats_row a2{"10.0.0.2", "2026-12-14 07:00:00", 150, 260, 9, 6};
    QCOMPARE(model.Upsert(a2, 8192), 0);
    QCOMPARE(model.rowCount(), 2);
    const QStringList expect{
        "10.0.0.2", "2026-12-14 06:00:00", "10.0.0.2", "150", "260", "150", "9", "6", "8192"};
    for (int c = 0; c < 9; ++c) QCOMPARE(Cell(&model, 0, c), expect[c]);
    const QStringList captions{"计算机名",   "开始时间",   "IP地址", "读（MB）", "写（MB）",
                               "临时文件夹", "共享盘大小", "共享盘", "缓存命中"};
    for (int c = 0; c < 9; ++c)
        QCOMPARE(model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), captions[c]);
}

void TestConsole::dailyRestartIsDueOncePerCrossing_data() {
    QTest::addColumn<QString>("previous");
    QTest::addColumn<QString>("now");
    QTest::addColumn<bool>("due");
    QTest::newRow("crossed") << "2026-12-14T21:31:44"
                             << "2026-12-14T21:31:45" << true;
    QTest::newRow("already past") << "2026-12-14T21:31:45"
                                  << "2026-12-14T21:31:46" << false;
    QTest::newRow("before") << "2026-12-14T20:00:00"
                            << "2026-12-14T21:00:00" << false;
    QTest::newRow("over midnight") << "2026-12-14T23:59:59"
                                   << "2026-12-15T00:00:01" << false;
    QTest::newRow("asleep past it") << "2026-12-14T20:00:00"
                                    << "2026-12-15T08:00:00" << true;
}

void TestConsole::dailyRestartIsDueOncePerCrossing() {
    QFETCH(QString, previous);
    QFETCH(QString, now);
    QFETCH(bool, due);
    QCOMPARE(DailyTimeDue(QTime(21, 31, 45), QDateTime::fromString(previous, Qt::ISODate),
                          QDateTime::fromString(now, Qt::ISODate)),
             due);
}

void TestConsole::dailyRestartRunsUpdateFilesOnlyWhenOnAndRunning() {
    WriteServiceConfig(1);
    Service svc;
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    Tu_utgtsForm1 w(&svc, &dialogs, false);
    const QDateTime before(QDate(2026, 12, 14), QTime(3, 59, 59));
    const QDateTime at(QDate(2026, 12, 14), QTime(4, 0, 0));
    auto starts = [] {
        return QString::fromStdString(ReadAll(mylog_path())).count(QStringLiteral("启动服务!!"));
    };
    TConsoleSettings s;
    s.restart_time = "04:00:00";
    std::string err;
    // Off: nothing happens at the time.
    QCOMPARE(SaveConsoleSettings(Home(), s, &err), 0);
    w.StartService();
    QCOMPARE(starts(), 1);
    w.DailyRestartCheck(before);
    w.DailyRestartCheck(at);
    QCOMPARE(starts(), 1);
    // On and running: one update at the crossing, none on the next check.
    s.daily_restart = true;
    QCOMPARE(SaveConsoleSettings(Home(), s, &err), 0);
    w.DailyRestartCheck(before);
    w.DailyRestartCheck(at);
    QCOMPARE(starts(), 2);
    QVERIFY(w.update_action()->isEnabled());
    w.DailyRestartCheck(at.addSecs(1));
    QCOMPARE(starts(), 2);
    // Stopped: the restart does not start the service.
    w.StopService();
    w.DailyRestartCheck(before);
    w.DailyRestartCheck(at);
    QCOMPARE(starts(), 2);
    QVERIFY(w.start_action()->isEnabled());
}

void TestConsole::windowComesUpStopped() {
    Service svc;
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    Tu_utgtsForm1 w(&svc, &dialogs, false);
    w.show();
    QCOMPARE(w.windowTitle(), QStringLiteral("澄川极速游戏共享：V 1.60.20110416"));
    QVERIFY(w.start_action()->isEnabled());
    QVERIFY(!w.update_action()->isEnabled());
    QVERIFY(!w.stop_action()->isEnabled());
    QVERIFY(w.traffic()->isHidden());
    QCOMPARE(w.findChild<QTabWidget*>("leftPages")->currentIndex(), 0);
    QVERIFY(w.info_box()->toPlainText().isEmpty());
    QCOMPARE(w.findChild<QTableView*>("clientList")->columnWidth(8), 70);
}

void TestConsole::startRules_data() {
    QTest::addColumn<int>("disks");
    QTest::addColumn<QStringList>("logLines");
    QTest::addColumn<bool>("startEnabledAfter");
    QTest::newRow("no shared disk: nothing logged") << 0 << QStringList{} << true;
    QTest::newRow("nine disks refused")
        << 9
        << QStringList{QString(50, QLatin1Char('-')), "启动服务!!",
                       "所设置的共享盘不能大于8个!!，启动服务失败!!"}
        << true;
    QTest::newRow("one disk starts")
        << 1 << QStringList{QString(50, QLatin1Char('-')), "启动服务!!", "共享盘为：D:"} << false;
}

void TestConsole::startRules() {
    QFETCH(int, disks);
    QFETCH(QStringList, logLines);
    QFETCH(bool, startEnabledAfter);
    WriteServiceConfig(disks);
    Service svc;
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    Tu_utgtsForm1 w(&svc, &dialogs, false);
    w.StartService();
    QCOMPARE(w.start_action()->isEnabled(), startEnabledAfter);
    QCOMPARE(w.update_action()->isEnabled(), !startEnabledAfter);
    const QString log = QString::fromStdString(ReadAll(mylog_path()));
    if (logLines.isEmpty()) QVERIFY2(log.isEmpty(), qPrintable(log));
    qsizetype at = 0;
    for (const QString& line : logLines) {
        const qsizetype found = log.indexOf(line, at);
        QVERIFY2(found >= 0, qPrintable("missing or out of order: " + line + "\n" + log));
        at = found + line.size();
    }
    if (!startEnabledAfter) {
        w.StopService();
        QVERIFY(w.start_action()->isEnabled());
        QVERIFY(!w.update_action()->isEnabled());
    }
}

void TestConsole::portInUseStaysStoppedAndSaysWhy() {
    const int s = plat::net_socket_tcp4();
    QVERIFY(s >= 0);
    uint32_t addr = 0;
    uint16_t port = 0;
    QVERIFY(plat::net_bind4(s, "127.0.0.1", 0) == 0 && plat::net_listen(s, 1) == 0);
    QVERIFY(plat::net_local_addr4(s, &addr, &port) == 0);
    port_ = port;
    WriteServiceConfig(1);
    Service svc;
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    Tu_utgtsForm1 w(&svc, &dialogs, false);
    w.StartService();
    plat::net_close(s);
    QVERIFY(w.start_action()->isEnabled());
    QVERIFY(!w.update_action()->isEnabled());
    QVERIFY2(w.info_box()->toPlainText().contains(
                 QStringLiteral("网络初始化失败，可能端口被占用！！！")),
             qPrintable(w.info_box()->toPlainText()));
}

void TestConsole::startFlag_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("starts");
    QTest::newRow("-F") << QStringList{"-F"} << true;
    QTest::newRow("-f after --home") << QStringList{"--home", "/x", "-f"} << true;
    QTest::newRow("-x") << QStringList{"-x"} << false;
    QTest::newRow("-F not first") << QStringList{"-x", "-F"} << false;
    QTest::newRow("none") << QStringList{} << false;
}

void TestConsole::startFlag() {
    QFETCH(QStringList, args);
    QFETCH(bool, starts);
    std::vector<QByteArray> bytes{"sharetgt"};
    for (const QString& a : args) bytes.push_back(a.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& b : bytes) argv.push_back(b.data());
    const TConsoleArgs parsed = ParseConsoleArgs(static_cast<int>(argv.size()), argv.data());
    QCOMPARE(parsed.start_flag, starts);

    WriteServiceConfig(1);
    Service svc;
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    Tu_utgtsForm1 w(&svc, &dialogs, parsed.start_flag);
    w.show();
    QCOMPARE(service_running(svc), starts);
    QCOMPARE(w.isMinimized(), starts);
    QCOMPARE(w.start_action()->isEnabled(), !starts);
    w.StopService();
}

void TestConsole::liveClientRowGrowsAndUpdateFilesRecreatesOverlays() {
    if (!HaveTool("iscsi-perf") || !HaveTool("qemu-io"))
        QSKIP("iscsi-perf or qemu-io (libiscsi-bin, qemu-utils) missing");
    WriteServiceConfig(1);
    Service svc;
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    Tu_utgtsForm1 w(&svc, &dialogs, false);
    w.show();
    w.StartService();
    if (w.start_action()->isEnabled())
        QSKIP(qPrintable("the target did not start: " + w.info_box()->toPlainText()));

    QProcess perf;
    perf.start(QStringLiteral("iscsi-perf"), {"-t", "4", Url()});
    QVERIFY(perf.waitForStarted(10000));
    TClientListModel* m = w.clients();
    QTRY_VERIFY_WITH_TIMEOUT(m->rowCount() == 1 && Cell(m, 0, 3).toULongLong() > 0, 15000);
    QCOMPARE(Cell(m, 0, 0), QStringLiteral("127.0.0.1"));
    QCOMPARE(Cell(m, 0, 2), QStringLiteral("127.0.0.1"));
    const QString start_time = Cell(m, 0, 1);
    const qulonglong first = Cell(m, 0, 3).toULongLong();
    QTRY_VERIFY_WITH_TIMEOUT(Cell(m, 0, 3).toULongLong() > first, 15000);
    QCOMPARE(Cell(m, 0, 5), Cell(m, 0, 3));
    if (!perf.waitForFinished(20000)) {
        perf.kill();
        perf.waitForFinished(5000);
    }

    int rc = 0;
    QString out =
        Run(QStringLiteral("qemu-io"), {"-f", "raw", "-c", "write -P 0xab 1M 64k", Url()}, &rc);
    QVERIFY2(rc == 0 && out.contains("wrote"), qPrintable(out));
    out = Run(QStringLiteral("qemu-io"), {"-f", "raw", "-c", "read -P 0xab 1M 64k", Url()}, &rc);
    QVERIFY2(rc == 0 && !out.contains("Pattern verification failed"),
             qPrintable("own write not kept: " + out));

    w.update_action()->trigger();
    QVERIFY2(w.update_action()->isEnabled(),
             qPrintable(w.info_box()->toPlainText() + "\n" +
                        QString::fromStdString(ReadAll(mylog_path()))));
    QVERIFY(!w.start_action()->isEnabled());
    out = Run(QStringLiteral("qemu-io"), {"-f", "raw", "-c", "read -P 0xab 1M 64k", Url()}, &rc);
    QVERIFY2(out.contains("Pattern verification failed"),
             qPrintable("overlay kept across update files: " + out));

    // The same address on the new run: its row is updated in place and keeps
    // the first connection's start time.
    const QString last_read = Cell(m, 0, 3);
    perf.start(QStringLiteral("iscsi-perf"), {"-t", "3", Url()});
    QVERIFY(perf.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(Cell(m, 0, 3) != last_read, 15000);
    QCOMPARE(m->rowCount(), 1);
    QCOMPARE(Cell(m, 0, 1), start_time);
    if (!perf.waitForFinished(20000)) {
        perf.kill();
        perf.waitForFinished(5000);
    }
    w.StopService();
}

void TestConsole::commandsAnswerOnTheWindowThread() {
    Service svc;
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    Tu_utgtsForm1 w(&svc, &dialogs, false);
    int ended = -1;
    w.end_program = [&](int code) { ended = code; };
    const std::string key = Home() + "channel-a";
    QCOMPARE(w.OpenCommandChannel(key), 0);

    struct Case {
        int cmd;
        const char* text;
        int rc;
        int number;
        const char* reply;
    };
    const Case cases[] = {
        {126, "", 1, 126, "OK"},
        {128, "10.9.9.9", 1, 128, "OK"},  // not connected: nothing happens, still OK
        {125, "", 1, 123, "OK"},
        {999, "", 0, 0, ""},
    };
    for (const Case& c : cases) {
        auto reply = std::async(std::launch::async, [&] {
            int number = 0;
            std::string text;
            const int rc = plat::cmdchannel_send(key, c.cmd, c.text, 10000, &number, &text);
            return std::make_tuple(rc, number, text);
        });
        QTRY_VERIFY_WITH_TIMEOUT(
            reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 15000);
        const auto [rc, number, text] = reply.get();
        QCOMPARE(rc, c.rc);
        if (rc == 1) {
            QCOMPARE(number, c.number);
            QCOMPARE(text, std::string(c.reply));
        }
    }
    QCOMPARE(w.palette().color(QPalette::Window), QColor(Qt::red));
    QCOMPARE(ended, -1);
    QVERIFY(!w.closing());
}

void TestConsole::command123EndsTheProgram() {
    WriteServiceConfig(1);
    Service svc;
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    Tu_utgtsForm1 w(&svc, &dialogs, false);
    int ended = -1;
    w.end_program = [&](int code) { ended = code; };
    const std::string key = Home() + "channel-b";
    QCOMPARE(w.OpenCommandChannel(key), 0);
    w.StartService();
    auto reply = std::async(std::launch::async, [&] {
        int number = 0;
        std::string text;
        const int rc = plat::cmdchannel_send(key, 123, "", 10000, &number, &text);
        return std::make_tuple(rc, number, text);
    });
    QTRY_VERIFY_WITH_TIMEOUT(reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             15000);
    const auto [rc, number, text] = reply.get();
    QCOMPARE(rc, 1);
    QCOMPARE(number, 124);
    QCOMPARE(text, std::string("yes close"));
    QTRY_COMPARE_WITH_TIMEOUT(ended, 0, 5000);
    QVERIFY(w.closing());
    QVERIFY(!service_running(svc));
}

void TestConsole::aboutAndWebSite() {
    Service svc;
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    Tu_utgtsForm1 w(&svc, &dialogs, false);
    std::vector<std::string> opened;
    w.open_url = [&](const std::string& url) {
        opened.push_back(url);
        return 0;
    };
    w.ShowAbout();
    QCOMPARE(dialogs.shown().back().text, QStringLiteral("V 1.60"));
    w.VisitWebSite();  // no address set: says so, opens nothing
    QVERIFY(opened.empty());
    QCOMPARE(dialogs.shown().size(), size_t(2));
    TConsoleSettings s;
    s.web_address = "http://127.0.0.1:1/vendor";
    std::string err;
    QCOMPARE(SaveConsoleSettings(Home(), s, &err), 0);
    w.VisitWebSite();
    QCOMPARE(opened, std::vector<std::string>{"http://127.0.0.1:1/vendor"});
}

void TestConsole::trafficViewTogglesAndKeepsHistory() {
    TTrafficView view;
    uint64_t rx = 1'000'000, tx = 2'000'000;
    view.SetTotalsSource([&](plat::net_totals* t) {
        t->received = rx;
        t->sent = tx;
        return 0;
    });
    view.PrepareChart();
    for (int i = 0; i < 3; ++i) QCOMPARE(view.series(i)->count(), 120);
    QCOMPARE(view.series(1)->name(), QStringLiteral("发送速度   "));
    QCOMPARE(view.findChild<QLabel*>("currentSpeedLabel")->text(), QStringLiteral("0KB"));
    view.Toggle();
    QVERIFY(view.Sampling());
    QVERIFY(view.isVisible() || !view.isHidden());
    view.Tick();  // first tick: 25 bytes
    tx += 1'500'000;
    view.Tick();
    QCOMPARE(view.findChild<QLabel*>("currentSpeedLabel")->text(), QStringLiteral("1.500 MB"));
    view.Toggle();
    QVERIFY(!view.Sampling());
    QVERIFY(view.isHidden());
    tx += 30'000'000;  // while hidden
    view.Toggle();
    view.Tick();
    QCOMPARE(view.findChild<QLabel*>("currentSpeedLabel")->text(), QStringLiteral("30.000 MB"));
    view.Tick();
    QCOMPARE(view.series(1)->at(119).y(), 30000.0);
    QCOMPARE(view.findChild<QLabel*>("maxSpeedLabel")->text(), QStringLiteral("30.000 MB"));
}

// ---------------------------------------------------------------------------
// Settings dialog

void TestConsole::settingsLoadsMemoryAndDefaults() {
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    TsetForm1 f(Home(), 2147483648ULL, &dialogs);
    QCOMPARE(f.windowTitle(), QStringLiteral("设置系统："));
    QCOMPARE(f.findChild<QLabel*>("memoryLabel")->text(), QStringLiteral("2147 MB"));
    QCOMPARE(f.findChild<QLabel*>("recommendedLabel")->text(), QStringLiteral("536 MB"));
    QCOMPARE(f.findChild<QSpinBox*>("cacheSpin")->value(), 536);
    QCOMPARE(f.findChild<QLineEdit*>("tempFolderEdit")->text(), QString::fromStdString(Home()));
    QCOMPARE(f.findChild<QTabWidget*>("setPages")->currentIndex(), 0);
    QCOMPARE(f.findChild<QTabWidget*>("setPages")->tabText(2), QStringLiteral("游戏菜单"));
    QCOMPARE(f.findChild<QTimeEdit*>("restartTime")->time(), QTime(21, 31, 45));
    for (const char* box : {"restartCheck", "checkClientsCheck", "autorunCheck"})
        QVERIFY(!f.findChild<QCheckBox*>(box)->isChecked());
    QCOMPARE(f.disks()->rowCount(), 0);
    // A cache size out of the box's range is held within it.
    WriteFile(Ini(), "[srvesw]\r\ncahesize=20000\r\n");
    TsetForm1 g(Home(), 2147483648ULL, &dialogs);
    QCOMPARE(g.findChild<QSpinBox*>("cacheSpin")->value(), 10000);
}

void TestConsole::settingsRoundTripEveryField() {
    const fs::path dD = home_ / "rt-d";
    fs::create_directories(dD);
    WriteFile(Ini(),
              "[liptahs]\r\nlipaths=/srv/tmp\r\n[srvesw]\r\ncahesize=300\r\n[drivemap]\r\nD=" +
                  image_.string() + ";" + dD.string() +
                  ";\r\n[shuben]\r\na0=游戏盘;D:\\;1;0;备注一;\r\na1=二;D:\\;0;0;;\r\n"
                  "[pagea]\r\na0=魔兽;D:\\war3.exe;-w;D:\\pre.bat;网游;\r\n[gamepage]\r\na0="
                  "网游\r\na1=单机\r\n"
                  "[console]\r\nrestart=1\r\nrestarttime=03:04:05\r\ncheckclient=1\r\nwebsite=http:"
                  "//127.0.0.1/x\r\n"
                  "[sysset]\r\nyesjisi=1\r\n");
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    {
        TsetForm1 f(Home(), 8'000'000'000ULL, &dialogs);
        QCOMPARE(f.findChild<QLineEdit*>("tempFolderEdit")->text(), QStringLiteral("/srv/tmp"));
        QCOMPARE(f.findChild<QSpinBox*>("cacheSpin")->value(), 300);
        QCOMPARE(f.disks()->rowCount(), 2);
        QCOMPARE(Cell(f.disks(), 0, 4), QStringLiteral("备注一"));
        QCOMPARE(Cell(f.disks(), 1, 2), QStringLiteral("0"));
        QVERIFY(f.findChild<QCheckBox*>("restartCheck")->isChecked());
        QCOMPARE(f.findChild<QTimeEdit*>("restartTime")->time(), QTime(3, 4, 5));
        QVERIFY(f.findChild<QCheckBox*>("checkClientsCheck")->isChecked());
        QCOMPARE(f.findChild<QLineEdit*>("webAddressEdit")->text(),
                 QStringLiteral("http://127.0.0.1/x"));
        // Change every field, then save.
        f.findChild<QLineEdit*>("tempFolderEdit")->setText("/srv/other");
        f.findChild<QSpinBox*>("cacheSpin")->setValue(512);
        f.findChild<QCheckBox*>("restartCheck")->setChecked(false);
        f.findChild<QTimeEdit*>("restartTime")->setTime(QTime(1, 2, 3));
        f.findChild<QCheckBox*>("checkClientsCheck")->setChecked(false);
        f.findChild<QCheckBox*>("autorunCheck")->setChecked(true);
        f.findChild<QLineEdit*>("webAddressEdit")->setText("http://127.0.0.1/y");
        f.findChild<QTableView*>("diskList")->selectRow(0);
        f.DeleteDisk();
        f.editor()->findChild<QLineEdit*>("categoryEdit")->setText("休闲");
        f.editor()->AddCategory();
        QTest::mouseClick(f.findChild<QPushButton*>("saveButton"), Qt::LeftButton);
        QCOMPARE(f.result(), int(QDialog::Accepted));
    }
    TsetForm1 g(Home(), 8'000'000'000ULL, &dialogs);
    QCOMPARE(g.findChild<QLineEdit*>("tempFolderEdit")->text(), QStringLiteral("/srv/other"));
    QCOMPARE(g.findChild<QSpinBox*>("cacheSpin")->value(), 512);
    QVERIFY(!g.findChild<QCheckBox*>("restartCheck")->isChecked());
    QCOMPARE(g.findChild<QTimeEdit*>("restartTime")->time(), QTime(1, 2, 3));
    QVERIFY(!g.findChild<QCheckBox*>("checkClientsCheck")->isChecked());
    QVERIFY(g.findChild<QCheckBox*>("autorunCheck")->isChecked());
    QCOMPARE(g.findChild<QLineEdit*>("webAddressEdit")->text(),
             QStringLiteral("http://127.0.0.1/y"));
    QCOMPARE(g.disks()->rowCount(), 1);
    QCOMPARE(Cell(g.disks(), 0, 0), QStringLiteral("二"));
    std::vector<TGameEntry> games;
    std::vector<std::string> cats;
    g.editor()->Collect(&games, &cats);
    QCOMPARE(games.size(), size_t(1));
    QCOMPARE(games[0].prerun, std::string("D:\\pre.bat"));
    QCOMPARE(cats, (std::vector<std::string>{"网游", "单机", "休闲"}));
    QCOMPARE(g.drive_map().at('D').folder, dD.string());
    QCOMPARE(IniReadString(Ini().string(), "sysset", "yesjisi", ""), std::string("1"));
}

void TestConsole::addAndModifyDiskRows() {
    WriteFile(Ini(), "[drivemap]\r\nD=" + image_.string() + ";;\r\n");
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
    QAbstractItemModelTester tester(f.disks(),
                                    QAbstractItemModelTester::FailureReportingMode::QtTest);
    bool saw_untick = false;
    QString title;
    char drive = 0;
    // Add: keep the small dialog's defaults, map E to a new image and pick it.
    f.run_add_disk = [&](TAddDiskForm1& d) {
        title = d.windowTitle();
        d.findChild<QComboBox*>("mapLetterCombo")->setCurrentText("E:");
        d.findChild<QLineEdit*>("mapDeviceEdit")->setText("/dev/loop-test");
        d.MapLetter();
        if (d.Drive() != 'E') return int(QDialog::Rejected);
        return int(QDialog::Accepted);
    };
    f.AddDisk();
    QCOMPARE(title, QStringLiteral("增加："));
    QCOMPARE(f.disks()->rowCount(), 1);
    const QStringList row{"", "E:\\", "1", "0", "游戏共享"};
    for (int c = 0; c < 5; ++c) QCOMPARE(Cell(f.disks(), 0, c), row[c]);
    QCOMPARE(f.drive_map().at('E').device, std::string("/dev/loop-test"));

    // Modify with nothing selected does nothing; with a row whose column 3 is "0"
    // the box comes up unticked and OK writes the same row back.
    f.run_add_disk = [&](TAddDiskForm1& d) {
        saw_untick = !d.findChild<QCheckBox*>("saveTempCheck")->isChecked();
        return int(QDialog::Accepted);
    };
    f.ModifyDisk();
    QVERIFY(!saw_untick);
    f.findChild<QTableView*>("diskList")->selectRow(0);
    f.run_add_disk = [&](TAddDiskForm1& d) {
        d.findChild<QCheckBox*>("saveTempCheck")->setChecked(false);
        d.findChild<QLineEdit*>("diskNameEdit")->setText("盘");
        return int(QDialog::Accepted);
    };
    f.ModifyDisk();
    f.run_add_disk = [&](TAddDiskForm1& d) {
        saw_untick = !d.findChild<QCheckBox*>("saveTempCheck")->isChecked();
        drive = d.Drive();
        return int(QDialog::Accepted);
    };
    f.ModifyDisk();
    QVERIFY(saw_untick);
    QCOMPARE(drive, 'E');
    const QStringList same{"盘", "E:\\", "0", "0", "游戏共享"};
    for (int c = 0; c < 5; ++c) QCOMPARE(Cell(f.disks(), 0, c), same[c]);
    // A cancelled modify leaves the row.
    f.run_add_disk = [&](TAddDiskForm1& d) {
        d.findChild<QLineEdit*>("diskNameEdit")->setText("changed");
        return int(QDialog::Rejected);
    };
    f.ModifyDisk();
    QCOMPARE(Cell(f.disks(), 0, 0), QStringLiteral("盘"));
    // The add dialog refuses OK without any drive to pick.
    TAddDiskForm1 empty(TDriveMap{}, &dialogs);
    empty.Confirm();
    QCOMPARE(empty.result(), int(QDialog::Rejected));
    QCOMPARE(dialogs.shown().size(), size_t(1));
}

void TestConsole::saveWritesTheCopiesThroughTheDriveMap() {
    const fs::path dD = home_ / "part-d", dE = home_ / "part-e";
    fs::create_directories(dD);
    fs::create_directories(dE);
    WriteFile(dD / "qv_game.ini", "[sysset]\r\nbordbmp=x.jpg\r\n");
    WriteFile(Ini(), "[drivemap]\r\nD=" + image_.string() + ";" + dD.string() +
                         ";\r\nE=/dev/null;" + dE.string() +
                         ";\r\n[iscsi]\r\nchap_secret=do-not-copy-me\r\n");
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
    char next = 'D';
    f.run_add_disk = [&](TAddDiskForm1& d) {
        d.SetValues("disk", next, true, "r");
        return int(QDialog::Accepted);
    };
    f.AddDisk();
    next = 'E';
    f.AddDisk();
    QVERIFY(f.Save());
    QCOMPARE(IniReadString(Ini().string(), "gamemi", "dirpami", ""), Home());
    QCOMPARE(IniReadString((dD / "qv_game.ini").string(), "gamemi", "dirpami", ""),
             std::string("D:\\"));
    QCOMPARE(IniReadString((dE / "qv_game.ini").string(), "gamemi", "dirpami", ""),
             std::string("E:\\"));
    QCOMPARE(IniReadString((dD / "qv_game.ini").string(), "sysset", "bordbmp", ""),
             std::string("x.jpg"));
    QCOMPARE(IniReadSection((dE / "qv_game.ini").string(), "shuben").size(), size_t(2));
    for (const fs::path& copy : {dD / "qv_game.ini", dE / "qv_game.ini"}) {
        QVERIFY(ReadAll(copy).find("do-not-copy-me") == std::string::npos);
        QVERIFY(ReadAll(copy).find("[console]") == std::string::npos);
    }
}

void TestConsole::refusedCopyKeepsTheDialogOpen() {
    const fs::path not_a_folder = home_ / "plain-file";
    WriteFile(not_a_folder, "x");
    WriteFile(Ini(), "[drivemap]\r\nF=/dev/null;" + not_a_folder.string() + ";\r\n");
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
    f.run_add_disk = [&](TAddDiskForm1& d) {
        d.SetValues("f", 'F', true, "");
        return int(QDialog::Accepted);
    };
    f.AddDisk();
    f.open();
    QVERIFY(!f.Save());
    QVERIFY(f.isVisible());
    QCOMPARE(dialogs.shown().size(), size_t(1));
    QVERIFY2(dialogs.shown().front().text.startsWith("Unable to write to "),
             qPrintable(dialogs.shown().front().text));
    // The program folder's copy, written before, stays.
    QCOMPARE(IniReadSection(Ini().string(), "shuben").size(), size_t(1));
    f.reject();
}

void TestConsole::cancelWritesNothing() {
    const std::string before =
        "[liptahs]\r\nlipaths=/a\r\n[drivemap]\r\nD=" + image_.string() + ";;\r\n";
    WriteFile(Ini(), before);
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
    f.findChild<QLineEdit*>("tempFolderEdit")->setText("/b");
    f.findChild<QSpinBox*>("cacheSpin")->setValue(1);
    f.findChild<QCheckBox*>("autorunCheck")->setChecked(true);
    f.run_add_disk = [&](TAddDiskForm1& d) {
        d.findChild<QLineEdit*>("mapDeviceEdit")->setText("/dev/zero");
        d.MapLetter();
        return int(QDialog::Accepted);
    };
    f.AddDisk();
    f.editor()->AddGame();
    f.open();
    QTest::mouseClick(f.findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    QCOMPARE(f.result(), int(QDialog::Rejected));
    QCOMPARE(ReadAll(Ini()), before);
    QVERIFY(!fs::exists(home_ / "xdg" / "autostart"));
}

QTEST_MAIN(TestConsole)
#include "ConsoleGuiTest.moc"
