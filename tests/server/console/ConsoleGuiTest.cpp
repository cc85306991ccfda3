// The main window driven through its real widgets on the offscreen platform:
// client list, service start rules, update files against a live client,
// command channel, traffic view.
#include <QAbstractItemModelTester>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableView>
#include <QTextEdit>
#include <QTimeEdit>
#include <QToolBar>
#include <QtTest>
#include <algorithm>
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
#include "server/console/TrafficChart.h"
#include "server/console/TrafficView.h"
#include "server/target/Mylog.h"
#include "shared/config/Config.h"
#include "shared/gamelist/Dialogs.h"
#include "shared/gamelist/GameListEditor.h"
#include "tests/server/console/ConsoleTestUtil.h"

namespace fs = std::filesystem;

using namespace console_test;

namespace {

// One refresh of a client's counters.
client_stats_row Stats(const char* address, uint64_t read, uint64_t written = 0,
                       uint64_t lookups = 0, uint64_t hits = 0, uint64_t overlay = 0,
                       const char* start = "t") {
    client_stats_row r;
    r.address = address;
    r.start_time_text = start;
    r.bytes_read = read;
    r.bytes_written = written;
    r.cache_lookups = lookups;
    r.cache_hits = hits;
    r.overlay_bytes = overlay;
    return r;
}

}  // namespace

class TestConsole : public QObject, private ScratchHome {
    Q_OBJECT
  private:
    std::string Home() const { return HomeDir(); }
    // What the log held when the case began. Where a removed file keeps its
    // name and contents while open (Wine), init()'s removal leaves the
    // earlier cases' lines as long as the log's handle is open.
    std::string log_before_;
    // What the log gained since the case began.
    QString NewLog() const {
        const std::string log = ReadAll(mylog_path());
        return QString::fromStdString(log.compare(0, log_before_.size(), log_before_) == 0
                                          ? log.substr(log_before_.size())
                                          : log);
    }

  private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void clientListRowsAreKeptAndUpdatedInPlace();
    void clientListCaptionsMatchTheirContents();
    void clientListFitsAndSortsByValue();
    void dailyRestartIsDueOncePerCrossing_data();
    void dailyRestartIsDueOncePerCrossing();
    void dailyRestartRunsUpdateFilesOnlyWhenOnAndRunning();
    void windowComesUpStopped();
    void startRules_data();
    void startRules();
    void portInUseStaysStoppedAndSaysWhy();
    void startFlag_data();
    void startFlag();
    void operatorMessagesAreChinese();
    void liveClientRowGrowsAndUpdateFilesRecreatesOverlays();
    void commandsAnswerOnTheWindowThread();
    void command123EndsTheProgram();
    void aboutAndWebSite();
    void trafficViewTogglesAndKeepsHistory();
    void trafficChartDrawsEachSeriesWhereItsValuesAre();
};

void TestConsole::initTestCase() {
    Create("qv-console-");
    QVERIFY(SetConfigCodePage("UTF-8") == 0);
}

void TestConsole::init() {
    std::error_code ec;
    fs::remove(Ini(), ec);
    fs::remove(mylog_path(), ec);
    log_before_ = ReadAll(mylog_path());
    port_ = FreePort();
}

void TestConsole::cleanupTestCase() { Remove(); }

void TestConsole::clientListRowsAreKeptAndUpdatedInPlace() {
    TClientListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    client_stats_row a = Stats("10.0.0.2", 100, 200, 7, 5, 0, "2026-12-14 06:00:00");
    client_stats_row b = Stats("10.0.0.3", 1, 2, 3, 4, 0, "2026-12-14 06:00:01");
    QCOMPARE(model.Upsert(a, 4096), 0);
    QCOMPARE(model.Upsert(b, 4096), 1);
    // The same address again (a reconnect): updated in place, first start time kept.
    client_stats_row a2 =
        Stats("10.0.0.2", 150'000'000, 2'600'000'000, 9, 6, 64'000'000, "2026-12-14 07:00:00");
    QCOMPARE(model.Upsert(a2, 8192), 0);
    QCOMPARE(model.rowCount(), 2);
    const QStringList expect{
        "10.0.0.2", "2026-12-14 06:00:00", "10.0.0.2", "150.0 MB", "2.6 GB", "64.0 MB", "9", "6",
        "0.0 MB"};
    for (int c = 0; c < 9; ++c) QCOMPARE(Cell(&model, 0, c), expect[c]);
}

// Each caption says what its column holds; sizes read as MB or GB.
void TestConsole::clientListCaptionsMatchTheirContents() {
    TClientListModel model;
    const QStringList captions{"计算机名", "开始时间", "IP地址",   "读取",    "写入",
                               "临时文件", "缓存查找", "缓存命中", "缓存总占用"};
    for (int c = 0; c < 9; ++c)
        QCOMPARE(model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), captions[c]);
    // The cache column is the whole shared cache, the same on every row, and says so.
    QVERIFY(model.headerData(8, Qt::Horizontal, Qt::ToolTipRole).toString().contains("所有客户机"));
    struct {
        uint64_t bytes;
        const char* shown;
    } sizes[] = {{0, "0.0 MB"},           {49'999, "0.0 MB"},
                 {1'500'000, "1.5 MB"},   {999'949'999, "999.9 MB"},
                 {999'950'000, "1.0 GB"}, {12'340'000'000, "12.3 GB"}};
    for (const auto& c : sizes) QCOMPARE(FormatBytes(c.bytes), QString::fromLatin1(c.shown));
    // Cache columns: lookups and hits as counts, the hit share in the tooltip.
    model.Upsert(Stats("10.0.0.9", 0, 0, 200, 150), 3'000'000);
    QCOMPARE(Cell(&model, 0, 6), QStringLiteral("200"));
    QCOMPARE(Cell(&model, 0, 7), QStringLiteral("150"));
    QCOMPARE(model.index(0, 7).data(Qt::ToolTipRole).toString(), QStringLiteral("命中率 75.0%"));
    QCOMPARE(Cell(&model, 0, 8), QStringLiteral("3.0 MB"));
    // 计算机名: the PC's name once the network gives it, its address until then.
    QCOMPARE(Cell(&model, 0, 0), QStringLiteral("10.0.0.9"));
    model.SetHostName("10.0.0.9", QStringLiteral("pc-07.lan"));
    QCOMPARE(Cell(&model, 0, 0), QStringLiteral("pc-07.lan"));
    QCOMPARE(Cell(&model, 0, 2), QStringLiteral("10.0.0.9"));
    // A Windows initiator carries the computer's own name, which wins.
    client_stats_row logged_in = Stats("10.0.0.9", 0);
    logged_in.initiator = "iqn.1991-05.com.microsoft:pc-08.cafe.lan";
    model.Upsert(logged_in, 0);
    QCOMPARE(Cell(&model, 0, 0), QStringLiteral("pc-08"));
    logged_in.initiator = "iqn.2007-10.com.example:initiator";
    model.Upsert(logged_in, 0);
    QCOMPARE(Cell(&model, 0, 0), QStringLiteral("pc-07.lan"));
}

// At the default size the columns fill the list exactly; a click on a
// header sorts by the numbers, not by their text.
void TestConsole::clientListFitsAndSortsByValue() {
    Service svc;
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    Tu_utgtsForm1 w(&svc, &dialogs, false);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.size(), QSize(1010, 545));
    auto* view = w.findChild<QTableView*>("clientList");
    QHeaderView* header = view->horizontalHeader();
    auto fits = [&] {
        // The list sits right beside the 216-pixel left pane: no dead strip between them.
        auto* left = w.findChild<QTabWidget*>("leftPages");
        QCOMPARE(left->width(), 216);
        const int gap =
            view->mapTo(&w, QPoint(0, 0)).x() - (left->mapTo(&w, QPoint(0, 0)).x() + left->width());
        QVERIFY2(gap <= 8,
                 qPrintable(QStringLiteral("%1 pixels between the pane and the list").arg(gap)));
        QTRY_COMPARE(header->length(), view->viewport()->width());
        QVERIFY(!view->horizontalScrollBar()->isVisible());
        for (int c = 0; c < header->count(); ++c)
            QVERIFY2(header->sectionSize(c) >= header->sectionSizeHint(c),
                     qPrintable(QStringLiteral("column %1: %2 < %3")
                                    .arg(c)
                                    .arg(header->sectionSize(c))
                                    .arg(header->sectionSizeHint(c))));
    };
    fits();
    w.resize(1400, 700);  // a larger window leaves no gap either
    fits();
    w.resize(1010, 545);
    fits();
    // Narrower, so that every column gives some of its width (the last one
    // too) but none goes below its caption: still no dead strip, no overflow.
    int need = 0;
    for (int c = 0; c < header->count(); ++c) need += header->sectionSizeHint(c);
    need += std::max(0, view->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) +
                            12 - header->sectionSizeHint(1));
    const int narrower = w.width() - view->viewport()->width() + need + 10;
    if (narrower < 1010 && narrower >= w.minimumWidth()) {
        w.resize(narrower, 545);
        fits();
        w.resize(1010, 545);
    }

    // Whole values on one line: the start time neither wraps nor is cut.
    w.clients()->Upsert(Stats("10.0.0.2", 900'000, 0, 0, 0, 0, "2026-12-14 12:14:22"), 0);
    QVERIFY(!view->wordWrap());
    QVERIFY2(header->sectionSize(1) >=
                 view->fontMetrics().horizontalAdvance(QStringLiteral("2026-12-14 12:14:22")),
             qPrintable(QString::number(header->sectionSize(1))));  // 0.9 MB
    w.clients()->Upsert(Stats("10.0.0.3", 1'200'000'000), 0);       // 1.2 GB
    w.clients()->Upsert(Stats("10.0.0.10", 25'000'000), 0);         // 25.0 MB
    auto order = [&](int column) {
        QStringList l;
        for (int r = 0; r < view->model()->rowCount(); ++r) l << Cell(view->model(), r, column);
        return l;
    };
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(3) + header->sectionSize(3) / 2, 5));
    const QStringList first = order(3);
    QVERIFY(first == (QStringList{"0.9 MB", "25.0 MB", "1.2 GB"}) ||
            first == (QStringList{"1.2 GB", "25.0 MB", "0.9 MB"}));
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(3) + header->sectionSize(3) / 2, 5));
    QStringList reversed = first;
    std::reverse(reversed.begin(), reversed.end());
    QCOMPARE(order(3), reversed);
    // A row refreshed while sorted is found by its address, not its position.
    w.clients()->Upsert(Stats("10.0.0.2", 5'000'000'000), 0);
    QCOMPARE(w.clients()->rowCount(), 3);
    QVERIFY(order(3).contains(QStringLiteral("5.0 GB")));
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
    auto starts = [this] {
        return NewLog().count(QStringLiteral("启动服务!!"));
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
    QTRY_COMPARE(starts(), 2);  // the update's stop runs off the window's thread
    QTRY_VERIFY(w.update_action()->isEnabled());
    w.DailyRestartCheck(at.addSecs(1));
    QCOMPARE(starts(), 2);
    // Stopped: the restart does not start the service.
    w.StopService();
    QTRY_VERIFY(!w.busy());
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
    const QString log = NewLog();
    if (logLines.isEmpty()) QVERIFY2(log.isEmpty(), qPrintable(log));
    qsizetype at = 0;
    for (const QString& line : logLines) {
        const qsizetype found = log.indexOf(line, at);
        QVERIFY2(found >= 0, qPrintable("missing or out of order: " + line + "\n" + log));
        at = found + line.size();
    }
    if (!startEnabledAfter) {
        w.StopService();
        QTRY_VERIFY(w.start_action()->isEnabled());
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
    const QString info = w.info_box()->toPlainText();
    QVERIFY2(info.contains(QStringLiteral("网络初始化失败，可能端口被占用！！！")) &&
                 info.contains(QStringLiteral("无法在 127.0.0.1 的端口 %1 上监听：端口已被其他程序占用")
                                   .arg(port_)),
             qPrintable(info));
    // No English: the system's reason is said in Chinese too.
    QVERIFY2(!info.contains(QRegularExpression(QStringLiteral("[A-Za-z]{3,}"))), qPrintable(info));
    QCOMPARE(InfoText(QStringLiteral("cannot listen on [::1]:3260: Cannot assign requested address")),
             QStringLiteral("无法在 [::1] 的端口 3260 上监听：本机没有这个地址"));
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

// Warnings about the CHAP settings reach the operator through 信息.
void TestConsole::operatorMessagesAreChinese() {
    WriteServiceConfig(1);
    WriteFile(Ini(), ReadAll(Ini()) +
                         "chap_user=u\r\nchap_secret=short\r\nchap_target_user=t\r\n"
                         "chap_target_secret=\r\n");
    fs::permissions(Ini(), fs::perms::others_read, fs::perm_options::add);
    Service svc;
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    Tu_utgtsForm1 w(&svc, &dialogs, false);
    w.StartService();
    const QStringList lines =
        w.info_box()->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(lines.size() >= 3, qPrintable(lines.join('\n')));
    // Each line with the moment it was said, then the text.
    static const QRegularExpression stamped(
        QStringLiteral("^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)$"));
    for (const QString& line : lines) {
        const QRegularExpressionMatch m = stamped.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        QVERIFY2(m.captured(1).startsWith(QStringLiteral("警告：")), qPrintable(line));
    }
    QCOMPARE(w.findChild<QToolBar*>("toolBar")->windowTitle(), QStringLiteral("工具栏"));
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

    Tool perf;
    QVERIFY(perf.Start(ToolPath("iscsi-perf"), {"-t", "4", Url()}, 20));
    TClientListModel* m = w.clients();
    auto num = [&](int col) {
        return m->index(0, col).data(TClientListModel::kSortRole).toULongLong();
    };
    QTRY_VERIFY_WITH_TIMEOUT(m->rowCount() == 1 && num(3) > 0, 15000);
    QCOMPARE(Cell(m, 0, 2), QStringLiteral("127.0.0.1"));
    // 计算机名: the name the network gives the address, else the address.
    const QString name = QHostInfo::fromName(QStringLiteral("127.0.0.1")).hostName();
    QTRY_COMPARE_WITH_TIMEOUT(Cell(m, 0, 0), name.isEmpty() ? QStringLiteral("127.0.0.1") : name,
                              10000);
    const QString start_time = Cell(m, 0, 1);
    const qulonglong first = num(3);
    QTRY_VERIFY_WITH_TIMEOUT(num(3) > first, 15000);
    QCOMPARE(Cell(m, 0, 3), FormatBytes(num(3)));
    perf.WaitFinished();

    // The write's connection stays a few seconds, so the list sees it:
    // 临时文件 shows the client's overlay holding the write.
    Tool writer;
    QVERIFY(writer.Start(ToolPath("qemu-io"),
                         {"-f", "raw", "-c", "write -P 0xab 1M 64k", "-c", "sleep 4000", Url()}, 30));
    QTRY_VERIFY_WITH_TIMEOUT(num(5) >= 64 * 1024, 15000);
    QCOMPARE(Cell(m, 0, 5), FormatBytes(num(5)));
    QTRY_VERIFY_WITH_TIMEOUT(writer.Finished(), 40000);
    QString out = writer.Output();
    QVERIFY2(writer.ExitCode() == 0 && out.contains("wrote"), qPrintable(out));
    int rc = 0;
    out = Run(ToolPath("qemu-io"), {"-f", "raw", "-c", "read -P 0xab 1M 64k", Url()}, &rc);
    QVERIFY2(rc == 0 && !out.contains("Pattern verification failed"),
             qPrintable("own write not kept: " + out));
    QTRY_COMPARE_WITH_TIMEOUT(service_client_count(svc), 0, 15000);

    w.update_action()->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), 30000);
    QVERIFY2(w.update_action()->isEnabled(),
             qPrintable(w.info_box()->toPlainText() + "\n" +
                        NewLog()));
    QVERIFY(!w.start_action()->isEnabled());
    out = Run(ToolPath("qemu-io"), {"-f", "raw", "-c", "read -P 0xab 1M 64k", Url()}, &rc);
    QVERIFY2(out.contains("Pattern verification failed"),
             qPrintable("overlay kept across update files: " + out));

    // The same address on the new run: its row is updated in place and keeps
    // the first connection's start time.
    const qulonglong last_read = num(3);
    QVERIFY(perf.Start(ToolPath("iscsi-perf"), {"-t", "3", Url()}, 20));
    QTRY_VERIFY_WITH_TIMEOUT(num(3) != last_read, 15000);
    QCOMPARE(m->rowCount(), 1);
    QCOMPARE(Cell(m, 0, 1), start_time);
    perf.WaitFinished();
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
    TTrafficChart* chart = view.chart();
    QCOMPARE(chart->Title(), QStringLiteral("网络速度（Bit）"));
    QCOMPARE(chart->SeriesCount(), 3);
    for (int i = 0; i < 3; ++i) QCOMPARE(chart->Count(i), 120);
    QCOMPARE(chart->Name(0), QStringLiteral("接收速度"));
    QCOMPARE(chart->Name(1), QStringLiteral("发送速度   "));
    QCOMPARE(chart->Name(2), QStringLiteral("平均发送速度   "));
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
    QCOMPARE(chart->Y(1, 119), 30000.0);
    QVERIFY(chart->AxisHigh() >= 30000.0);
    QCOMPARE(view.findChild<QLabel*>("maxSpeedLabel")->text(), QStringLiteral("30.000 MB"));
}

// The chart as the operator sees it: each series' point marks land where
// its values are, in its own colour, also below zero (a wrapped counter),
// and the axis grows with the data instead of cutting it off.
void TestConsole::trafficChartDrawsEachSeriesWhereItsValuesAre() {
    TTrafficChart chart;
    chart.resize(640, 260);
    const int rx = chart.AddSeries(QStringLiteral("接收速度"), Qt::red, Qt::red);
    const int tx = chart.AddSeries(QStringLiteral("发送速度   "), Qt::blue, Qt::blue);
    const int avg = chart.AddSeries(QStringLiteral("平均发送速度   "), QColor(0, 128, 0), QColor(0, 255, 0));
    QVector<double> received(120, 0.0), sent(120, 0.0);
    received[30] = 800;
    sent[90] = 5000;
    sent[60] = -1200;
    chart.SetValues(rx, received);
    chart.SetValues(tx, sent);
    chart.SetValues(avg, QVector<double>(120, 2500.0));
    QVERIFY(chart.AxisLow() <= -1200);
    QVERIFY(chart.AxisHigh() >= 5000);
    QVERIFY(chart.AxisHigh() < 2 * 5000);  // not so high that the lines flatten

    const QImage image = chart.grab().toImage();
    const QRect plot = chart.PlotRect();
    QVERIFY(plot.width() > 400 && plot.height() > 100);
    auto at = [&](int i, double v) {
        const double x = plot.left() + i / 119.0 * plot.width();
        const double y = plot.bottom() - (v - chart.AxisLow()) / (chart.AxisHigh() - chart.AxisLow()) * plot.height();
        return image.pixelColor(QPoint(qRound(x), qRound(y)));
    };
    // A colour "is" red, blue or lime when that channel dominates.
    auto is = [](QColor c, int r, int g, int b) {
        return qAbs(c.red() - r) < 60 && qAbs(c.green() - g) < 60 && qAbs(c.blue() - b) < 60;
    };
    QVERIFY2(is(at(30, 800), 255, 0, 0), "received point 30");
    QVERIFY2(is(at(90, 5000), 0, 0, 255), "sent point 90");
    QVERIFY2(is(at(60, -1200), 0, 0, 255), "sent point 60, below zero");
    QVERIFY2(is(at(10, 2500), 0, 255, 0), "average point 10");
    // Nothing is drawn at a value no series has.
    QVERIFY(!is(at(45, 4000), 0, 0, 255) && !is(at(45, 4000), 255, 0, 0));
}

QTEST_MAIN(TestConsole)
#include "ConsoleGuiTest.moc"
