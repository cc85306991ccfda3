// The main window while the service changes state, through its real widgets
// on the offscreen platform: a stop that waits on a hung disk never freezes
// it, failures show where the operator looks, disruptive actions ask first,
// and the tray icon tells the state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTextEdit>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "platform/cmdchannel.h"
#include "platform/net.h"
#include "server/console/Console.h"
#include "server/console/MainForm.h"
#include "server/target/Mylog.h"
#include "server/target/Service.h"
#include "server/target/Sockthread.h"
#include "shared/config/Config.h"
#include "shared/gamelist/Dialogs.h"
#include "tests/server/console/ConsoleTestUtil.h"

using namespace console_test;

namespace {

// Sanitized builds run slower; their scripts stretch every time limit.
int Scaled(int ms) {
    const char* s = std::getenv("QV_TEST_TIME_SCALE");
    const int scale = s ? std::atoi(s) : 1;
    return ms * (scale > 1 ? scale : 1);
}

// Keeps the questions the window asks, answered from the queue.
struct RecordingDialogs : TDialogs {
    QStringList questions;
    bool Question(QWidget* parent, const QString& caption, const QString& text) override {
        questions << text;
        return TDialogs::Question(parent, caption, text);
    }
};

// A client PC: a TCP connection to the target from its own loopback address.
struct RawClient {
    int sock = -1;
    RawClient(const char* from, int port) {
        sock = plat::net_socket_tcp4();
        if (sock < 0) return;
        if (plat::net_bind4(sock, from, 0) != 0 ||
            plat::net_connect4(sock, "127.0.0.1", port) != 0) {
            plat::net_close(sock);
            sock = -1;
        }
    }
    ~RawClient() {
        if (sock >= 0) plat::net_close(sock);
    }
};

QString Label(const QWidget& w, const char* name) {
    const auto* l = w.findChild<QLabel*>(name);
    return l ? l->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

}  // namespace

class TestServiceControl : public QObject, private ScratchHome {
    Q_OBJECT
  private:
    fs::path fifo_;
    int fifo_writer_ = -1;

    // Shared disk D is a FIFO: opening it for reading waits until someone
    // opens it for writing, as a stuck device does.
    void WriteHungDiskConfig() {
        fifo_ = home_ / ("hung-" + std::to_string(port_) + ".fifo");
        fs::remove(fifo_);
        QCOMPARE(::mkfifo(fifo_.c_str(), 0600), 0);
        WriteServiceConfig(1);
        std::string text = ReadAll(Ini());
        const std::string img = "D=" + image_.string() + ";;";
        text.replace(text.find(img), img.size(), "D=" + fifo_.string() + ";;");
        WriteFile(Ini(), text);
    }
    // Lets every reader of the FIFO through: a writer that stays open.
    void ReleaseHungDisk() {
        QElapsedTimer t;
        t.start();
        while ((fifo_writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
               t.elapsed() < 10000)
            QTest::qWait(20);
        QVERIFY2(fifo_writer_ >= 0, "nobody waits on the hung disk");
    }
    // The window's event loop runs a queued call within ms.
    static bool Answers(int ms) {
        QElapsedTimer t;
        t.start();
        bool ran = false;
        QTimer::singleShot(0, [&] { ran = true; });
        while (!ran && t.elapsed() < ms * 10)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return ran && t.elapsed() <= ms;
    }

  private slots:
    void initTestCase() {
        Create("qv-svcctl-");
        QVERIFY(SetConfigCodePage("UTF-8") == 0);
    }
    void init() {
        std::error_code ec;
        fs::remove(Ini(), ec);
        fs::remove(mylog_path(), ec);
        port_ = FreePort();
        fifo_writer_ = -1;
    }
    void cleanup() {
        if (fifo_writer_ >= 0) ::close(fifo_writer_);
        fifo_writer_ = -1;
    }
    void cleanupTestCase() { Remove(); }

    void windowAnswersWhileAHungDiskStops_data();
    void windowAnswersWhileAHungDiskStops();
    void startFailuresAreVisible();
    void disruptiveActionsAskFirst_data();
    void disruptiveActionsAskFirst();
    void commandHighlightEnds();
    void trayTellsTheStateAndTakesTheStartFlag();
    void closingTheWindowKeepsSharing();
    void secondConsoleBringsTheFirstForward();
};

void TestServiceControl::windowAnswersWhileAHungDiskStops_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("停止服务") << "stop";
    QTest::newRow("更新文件") << "update";
    QTest::newRow("退出") << "exit";
    QTest::newRow("close box") << "close";
    QTest::newRow("command 123") << "123";
}

void TestServiceControl::windowAnswersWhileAHungDiskStops() {
    QFETCH(QString, action);
    WriteHungDiskConfig();
    Service svc;
    RecordingDialogs dialogs;
    dialogs.SetNonInteractive(true);
    Tu_utgtsForm1 w(&svc, &dialogs, false);
    int ended = -1;
    w.end_program = [&](int code) { ended = code; };
    const std::string key = HomeDir() + "channel-hung-" + std::to_string(port_);
    QCOMPARE(w.OpenCommandChannel(key), 0);
    w.show();
    w.StartService();
    QVERIFY(service_running(svc));

    // Exit and the close box (no tray here) ask even with no client connected.
    const bool asks = action == "exit" || action == "close";
    if (asks) dialogs.SetNextAnswer("yes");
    QElapsedTimer t;
    t.start();
    std::future<std::tuple<int, int, std::string>> close_reply;
    if (action == "stop") w.stop_action()->trigger();
    if (action == "update") w.update_action()->trigger();
    if (action == "exit") w.ExitProgram();
    if (action == "close") w.close();
    if (action == "123")
        close_reply = std::async(std::launch::async, [&] {
            int number = 0;
            std::string text;
            const int rc = plat::cmdchannel_send(key, 123, "", 10000, &number, &text);
            return std::make_tuple(rc, number, text);
        });
    else
        QVERIFY2(t.elapsed() <= Scaled(200), qPrintable(QString::number(t.elapsed()) + " ms"));
    QTRY_VERIFY_WITH_TIMEOUT(w.busy(), 5000);
    if (asks) {
        QCOMPARE(dialogs.questions.size(), 1);
        QVERIFY2(dialogs.questions[0].contains(QStringLiteral("停止共享，0 台客户机将断开")),
                 qPrintable(dialogs.questions[0]));
    } else {
        QVERIFY(dialogs.questions.isEmpty());  // no client connected: nothing to ask
    }

    // While the stop waits on the disk: the window answers, says what it is
    // doing, keeps its buttons off and the companion gets its replies.
    QVERIFY(Answers(Scaled(200)));
    QVERIFY2(Label(w, "statusState")
                 .contains(action == "update" ? QStringLiteral("正在更新文件")
                                              : QStringLiteral("正在停止服务")),
             qPrintable(Label(w, "statusState")));
    for (QAction* a : {w.start_action(), w.stop_action(), w.update_action(), w.exit_action()})
        QVERIFY2(!a->isEnabled(), qPrintable(a->text()));
    auto ping = std::async(std::launch::async, [&] {
        int number = 0;
        std::string text;
        const int rc = plat::cmdchannel_send(key, 126, "", 10000, &number, &text);
        return std::make_tuple(rc, number, text);
    });
    QTRY_VERIFY_WITH_TIMEOUT(ping.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             5000);
    QCOMPARE(std::get<1>(ping.get()), 126);
    QVERIFY(w.busy());
    QCOMPARE(ended, -1);

    ReleaseHungDisk();
    QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), 40000);
    if (action == "stop") {
        QVERIFY(w.start_action()->isEnabled());
        QCOMPARE(Label(w, "statusState"), QStringLiteral("服务已停止"));
    }
    if (action == "update") {
        QVERIFY(service_running(svc));
        QVERIFY(!w.start_action()->isEnabled());
        QVERIFY(w.update_action()->isEnabled());
        QVERIFY(Label(w, "statusState").startsWith(QStringLiteral("服务运行中")));
    }
    if (action == "exit" || action == "123") QTRY_COMPARE(ended, 0);
    if (action == "close") QTRY_VERIFY(!w.isVisible());
    if (action == "123") {
        const auto [rc, number, text] = close_reply.get();
        QCOMPARE(number, 124);
        QCOMPARE(text, std::string("yes close"));
    }
    QVERIFY(!service_running(svc) || action == "update");
}

void TestServiceControl::startFailuresAreVisible() {
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    auto pages = [](Tu_utgtsForm1& w) { return w.findChild<QTabWidget*>("leftPages"); };
    {
        // No shared disk: said in 信息, which comes forward, and the status bar.
        Service svc;
        Tu_utgtsForm1 w(&svc, &dialogs, false);
        w.show();
        w.StartService();
        QVERIFY(w.start_action()->isEnabled());
        QVERIFY2(w.info_box()->toPlainText().contains(QStringLiteral("没有设置共享盘")),
                 qPrintable(w.info_box()->toPlainText()));
        QCOMPARE(pages(w)->currentWidget(), static_cast<QWidget*>(w.info_box()));
        QCOMPARE(Label(w, "statusState"), QStringLiteral("服务已停止"));
    }
    // D serves; E's image is missing; F comes after it and is not loaded.
    WriteServiceConfig(3);
    std::string text = ReadAll(Ini());
    for (const char* disk : {"a1=d1;D:", "a2=d2;D:"}) {
        const size_t at = text.find(disk);
        text[at + 6] = disk[1] == '1' ? 'E' : 'F';
    }
    text.replace(text.find("[drivemap]\r\n"), 12,
                 "[drivemap]\r\nE=" + (home_ / "missing.img").string() +
                     ";;\r\nF=" + image_.string() + ";;\r\n");
    WriteFile(Ini(), text);
    {
        Service svc;
        Tu_utgtsForm1 w(&svc, &dialogs, false);
        w.show();
        QCOMPARE(pages(w)->currentIndex(), 0);
        w.StartService();
        QTRY_COMPARE_WITH_TIMEOUT(Label(w, "statusState"),
                                  QStringLiteral("服务运行中：1/3个共享盘"), 10000);
        const QString info = w.info_box()->toPlainText();
        const QStringList lines = info.split(QLatin1Char('\n'));
        QVERIFY2(lines.filter(QStringLiteral("共享盘 E: 无法打开")).size() == 1, qPrintable(info));
        QVERIFY2(lines.filter(QStringLiteral("missing.img")).size() == 1, qPrintable(info));
        QVERIFY2(lines.filter(QStringLiteral("共享盘 F: 没有加载")).size() == 1, qPrintable(info));
        QVERIFY(!info.contains(QStringLiteral("共享盘 D:")));
        QVERIFY2(Label(w, "statusDisks").contains(QStringLiteral("E:")),
                 qPrintable(Label(w, "statusDisks")));
        QCOMPARE(pages(w)->currentWidget(), static_cast<QWidget*>(w.info_box()));
        // The log keeps the service's own lines; the window's texts are its own.
        const QString log = QString::fromStdString(ReadAll(mylog_path()));
        QVERIFY2(log.contains(QStringLiteral("update_dev_size:Open")), qPrintable(log));
        QVERIFY(!log.contains(QStringLiteral("没有加载")));
        w.StopService();
        QTRY_VERIFY(!w.busy());
    }
    // Every disk served: the count says so and 信息 stays where it was.
    WriteServiceConfig(1);
    {
        Service svc;
        Tu_utgtsForm1 w(&svc, &dialogs, false);
        w.show();
        w.StartService();
        QTRY_COMPARE_WITH_TIMEOUT(Label(w, "statusState"),
                                  QStringLiteral("服务运行中：1/1个共享盘"), 10000);
        QCOMPARE(pages(w)->currentIndex(), 0);
        QCOMPARE(Label(w, "statusDisks"), QString());
        w.StopService();
        QTRY_VERIFY(!w.busy());
    }
}

void TestServiceControl::disruptiveActionsAskFirst_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("停止服务") << "stop";
    QTest::newRow("更新文件") << "update";
    QTest::newRow("退出") << "exit";
}

void TestServiceControl::disruptiveActionsAskFirst() {
    QFETCH(QString, action);
    WriteServiceConfig(1);
    Service svc;
    RecordingDialogs dialogs;
    Tu_utgtsForm1 w(&svc, &dialogs, false);
    int ended = -1;
    w.end_program = [&](int code) { ended = code; };
    w.show();
    w.StartService();
    RawClient a("127.0.0.2", port_), b("127.0.0.3", port_);
    QVERIFY(a.sock >= 0 && b.sock >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(service_client_count(svc), 2, 10000);
    auto act = [&] {
        if (action == "stop") w.stop_action()->trigger();
        if (action == "update") w.update_action()->trigger();
        if (action == "exit") w.exit_action()->trigger();
    };
    const QString before = QString::fromStdString(ReadAll(mylog_path()));
    dialogs.SetNextAnswer("no");
    act();
    QCOMPARE(dialogs.questions.size(), 1);
    QVERIFY2(dialogs.questions[0].contains(action == "exit"
                                               ? QStringLiteral("停止共享，2 台客户机将断开")
                                               : QStringLiteral("2台")),
             qPrintable(dialogs.questions[0]));
    QVERIFY(!w.busy());
    QVERIFY(service_running(svc));
    QCOMPARE(service_client_count(svc), 2);
    QCOMPARE(QString::fromStdString(ReadAll(mylog_path())), before);
    QCOMPARE(ended, -1);

    dialogs.SetNextAnswer("yes");
    act();
    QCOMPARE(dialogs.questions.size(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), 30000);
    if (action == "stop") QVERIFY(!service_running(svc));
    if (action == "update")
        QVERIFY(service_running(svc) && svc.listener->recreate_overlays.load() == 1);
    if (action == "exit") QCOMPARE(ended, 0);
}

// The companion's red background goes once its command has been seen.
void TestServiceControl::commandHighlightEnds() {
    Service svc;
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    Tu_utgtsForm1 w(&svc, &dialogs, false);
    w.show();
    const QColor normal = w.palette().color(QPalette::Window);
    w.command_highlight_ms = 100;
    std::string reply;
    int number = 0;
    QVERIFY(w.HandleCommand(126, "", &reply, &number));
    QCOMPARE(w.palette().color(QPalette::Window), QColor(Qt::red));
    QTRY_COMPARE_WITH_TIMEOUT(w.palette().color(QPalette::Window), normal, 5000);
    QVERIFY(!w.autoFillBackground());
}

void TestServiceControl::trayTellsTheStateAndTakesTheStartFlag() {
    WriteServiceConfig(1);
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    {
        Service svc;
        Tu_utgtsForm1 w(&svc, &dialogs, false);
        QSystemTrayIcon* tray = w.tray();
        QVERIFY(tray);
        QVERIFY(!tray->icon().isNull());
        QVERIFY2(tray->toolTip().contains(QStringLiteral("服务已停止")),
                 qPrintable(tray->toolTip()));
        w.show();
        w.StartService();
        RawClient a("127.0.0.2", port_);
        QTRY_VERIFY_WITH_TIMEOUT(
            tray->toolTip().contains(QStringLiteral("服务运行中：1/1个共享盘")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(tray->toolTip().contains(QStringLiteral("客户机：1台")), 10000);
        QCOMPARE(Label(w, "statusClients"), QStringLiteral("客户机：1台"));
        w.StopService();
        QTRY_VERIFY(!w.busy());
    }
    {
        // -F with a tray: the window stays hidden, the service runs, the icon shows.
        Service svc;
        Tu_utgtsForm1 w(&svc, &dialogs, true);
        w.tray_available = [] { return true; };
        w.ShowAtStart();
        QVERIFY(!w.isVisible());
        QVERIFY(w.tray()->isVisible());
        QVERIFY(service_running(svc));
        // Its menu brings the window back.
        QAction* show = w.findChild<QAction*>("trayShowAction");
        QVERIFY(show);
        show->trigger();
        QVERIFY(w.isVisible());
        w.StopService();
        QTRY_VERIFY(!w.busy());
    }
}

// At night the operator closes the window: the clients keep their disks,
// the window waits in the tray. Only "退出", confirmed in words that say
// what the clients lose, stops the sharing.
void TestServiceControl::closingTheWindowKeepsSharing() {
    WriteServiceConfig(1);
    Service svc;
    RecordingDialogs dialogs;
    dialogs.SetNonInteractive(true);  // an unexpected question is answered "no"
    Tu_utgtsForm1 w(&svc, &dialogs, false);
    w.tray_available = [] { return true; };
    int ended = -1;
    w.end_program = [&](int code) { ended = code; };
    w.show();
    w.StartService();
    RawClient a("127.0.0.2", port_);
    QTRY_COMPARE_WITH_TIMEOUT(service_client_count(svc), 1, 10000);

    QVERIFY(!w.close());
    QVERIFY(!w.isVisible());
    QVERIFY(w.tray()->isVisible());
    QVERIFY(dialogs.questions.isEmpty());
    QVERIFY(!w.busy());
    QVERIFY(service_running(svc));
    QCOMPARE(service_client_count(svc), 1);

    // The tray's 退出: "no" keeps everything as it is.
    QAction* tray_exit = w.findChild<QAction*>("trayExitAction");
    QVERIFY(tray_exit);
    dialogs.SetNextAnswer("no");
    tray_exit->trigger();
    QCOMPARE(dialogs.questions.size(), 1);
    QVERIFY2(dialogs.questions[0].contains(QStringLiteral("停止共享，1 台客户机将断开")),
             qPrintable(dialogs.questions[0]));
    QVERIFY(service_running(svc));
    QCOMPARE(ended, -1);
    // The tray brings the window back, still serving.
    w.findChild<QAction*>("trayShowAction")->trigger();
    QVERIFY(w.isVisible());
    QVERIFY(w.update_action()->isEnabled());

    dialogs.SetNextAnswer("yes");
    tray_exit->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(ended, 0, 30000);
    QVERIFY(!service_running(svc));
}

// The operator starts the console again on the same folder (a desktop icon
// clicked twice, the window hidden in the tray): the running console comes
// to the front and the second one ends without a window of its own.
void TestServiceControl::secondConsoleBringsTheFirstForward() {
    WriteServiceConfig(1);
    Service svc;
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    Tu_utgtsForm1 w(&svc, &dialogs, false);
    w.tray_available = [] { return true; };
    QCOMPARE(BringRunningConsoleForward(plat::program_dir()), 0);  // nothing runs yet
    QCOMPARE(w.OpenCommandChannel(plat::program_dir()), 0);
    w.show();
    w.StartService();
    QVERIFY(!w.close());  // to the tray, still serving
    QVERIFY(!w.isVisible());

    QProcess second;
    second.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(QV_SHARETGT),
                 {"--home", QString::fromStdString(plat::program_dir())});
    QVERIFY(second.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(w.isVisible(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 20000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QVERIFY2(second.exitCode() == 0, second.readAll().constData());
    // The first one is still the one serving, with its red-free window.
    QVERIFY(service_running(svc));
    QVERIFY(!w.autoFillBackground());

    // Through the call itself, off the window's thread as another process would.
    w.hide();
    auto asked = std::async(std::launch::async, [] {
        return BringRunningConsoleForward(plat::program_dir());
    });
    QTRY_VERIFY_WITH_TIMEOUT(asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             15000);
    QCOMPARE(asked.get(), 1);
    QVERIFY(w.isVisible());
    w.StopService();
    QTRY_VERIFY(!w.busy());
}

QTEST_MAIN(TestServiceControl)
#include "ServiceControlGuiTest.moc"
