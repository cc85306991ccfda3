// Makes the README's pictures: the console serving two live client PCs, the
// settings dialog's pages with the game list editor, the add-disk dialog and
// the client menu reading the catalogue the server saved to its disks. Each
// is saved as a PNG. scripts/screenshots.sh runs it under Xvfb.
//
//   qvshots --out DIR --work DIR --shim LIBQVBINDSRC --menu GAMEMENU
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/net.h"
#include "platform/system.h"
#include "server/console/AddDiskForm.h"
#include "server/console/ClientList.h"
#include "server/console/MainForm.h"
#include "server/console/SetForm.h"
#include "server/target/Service.h"
#include "shared/config/Config.h"
#include "shared/gamelist/Dialogs.h"
#include "shared/gamelist/GameListEditor.h"
#include "shared/gamelist/QtTranslations.h"

namespace fs = std::filesystem;

namespace {

// The same target name goes into the server's [iscsi] section and into every client URL, so both
// sides must use this one constant.
const char kIqn[] = "iqn.2026-12.cn.qvshare:storage:screens";

// Filled from the command line in main; all four are required, and the program stops with the
// usage text if any is empty.
struct Options {
    QString out, work, shim, menu;
};

[[noreturn]] void Die(const QString& why) {
    std::fprintf(stderr, "qvshots: %s\n", why.toLocal8Bit().constData());
    std::exit(1);
}

// Creates any missing parent folders first, then truncates and writes the bytes unchanged, so
// calling it again replaces a file.
void WriteFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Runs the event loop until done() or the time is up.
bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    // Events are processed in slices of at most 50 ms, so timers, sockets and repaints keep
    // running while it waits. On timeout it returns false without calling done() again.
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// The condition is never true, so this always runs events for the full ms and its false result is
// ignored.
void Settle(int ms) {
    WaitFor([] { return false; }, ms);
}

void Save(QWidget* w, const QString& dir, const char* name) {
    // repaint plus a 300 ms settle lets pending layout and painting finish. grab() then renders
    // only this widget, not the screen around it.
    w->repaint();
    Settle(300);
    const QString path = QDir(dir).filePath(QString::fromLatin1(name));
    if (!w->grab().save(path)) Die("cannot write " + path);
    std::printf("%s\n", path.toLocal8Bit().constData());
}

int FreePort() {
    // Binding to port 0 lets the system pick an unused port. The socket is closed and only the
    // number is kept, for the server's ini and the client URLs.
    const int s = plat::net_socket_tcp4();
    uint32_t addr = 0;
    uint16_t port = 0;
    if (s < 0 || plat::net_bind4(s, "127.0.0.1", 0) != 0 ||
        plat::net_local_addr4(s, &addr, &port) != 0)
        Die("no free port");
    plat::net_close(s);
    return port;
}

// Two shared disks as image files with their mount folders, a catalogue in
// Chinese, and the client's folder seeing the same disks as D: and E:.
void MakeWorld(const fs::path& work, int port) {
    const fs::path home = work / "server", client = work / "client";
    const fs::path d = work / "mnt" / "d", e = work / "mnt" / "e";
    const char* files[] = {"网络游戏/星际远征/starfare.exe", "网络游戏/龙城传说/dragon.exe",
                           "单机游戏/三国风云/sanguo.exe",   "单机游戏/极速赛车/racer.exe",
                           "休闲游戏/围棋大师/weiqi.exe",    "工具/更新补丁.bat"};
    // Paths starting with 单机 go under mnt/e, all others under mnt/d. For example,
    // 单机游戏/三国风云/sanguo.exe lands in mnt/e, and 工具/更新补丁.bat lands in mnt/d.
    for (const char* f : files) WriteFile((std::string(f).rfind("单机", 0) == 0 ? e : d) / f, "MZ");
    for (const char* img : {"d.img", "e.img"}) {
        std::ofstream(work / img, std::ios::binary).close();
        // Each image is created empty, then resized to 256 << 20 = 268,435,456 bytes.
        fs::resize_file(work / img, 256ull << 20);
    }
    // Each entry is letter=image;folder; with CRLF line ends. The same text goes into the server
    // and client ini files, so both map D: and E: to the same images and folders.
    const std::string map = "[drivemap]\r\nD=" + (work / "d.img").string() + ";" + d.string() +
                            ";\r\nE=" + (work / "e.img").string() + ";" + e.string() + ";\r\n";
    // The port from FreePort goes in here, so the service listens exactly where StartClient's URLs
    // connect.
    WriteFile(
        home / "qv_game.ini",
        "[liptahs]\r\nlipaths=" + (work / "overlays").string() +
            "\r\n[srvesw]\r\ncahesize=512\r\n" +
            "[shuben]\r\na0=网游盘;D:\\;1;0;网络游戏和工具;\r\na1=单机盘;E:\\;1;0;单机游戏;\r\n" +
            map + "[iscsi]\r\ntarget_iqn=" + kIqn +
            "\r\nlisten=127.0.0.1\r\nport=" + std::to_string(port) +
            "\r\n[pagea]\r\n"
            "a0=星际远征;D:\\网络游戏\\星际远征\\starfare.exe;-fullscreen;D:\\工具\\更新补丁.bat;"
            "网络游戏;\r\n"
            "a1=龙城传说;D:\\网络游戏\\龙城传说\\dragon.exe;;;网络游戏;\r\n"
            "a2=三国风云;E:\\单机游戏\\三国风云\\sanguo.exe;;;单机游戏;\r\n"
            "a3=极速赛车;E:\\单机游戏\\极速赛车\\racer.exe;-window;;单机游戏;\r\n"
            "a4=围棋大师;D:\\休闲游戏\\围棋大师\\weiqi.exe;;;休闲游戏;\r\n"
            "[gamepage]\r\na0=网络游戏\r\na1=单机游戏\r\na2=休闲游戏\r\n");
    // Sets the ini to owner read and write only, dropping every group and other permission bit.
    fs::permissions(home / "qv_game.ini", fs::perms::owner_read | fs::perms::owner_write);
    // The client folder gets only the drive map.
    WriteFile(client / "qv_game.ini", map);
}

QString Url(int port, int lun) {
    return QStringLiteral("iscsi://127.0.0.1:%1/%2/%3")
        .arg(port)
        .arg(QString::fromLatin1(kIqn))
        .arg(lun);
}

// A tool of the Linux machine by name; under Wine (the Windows pictures) by
// its path on drive Z:, the Linux root, from where Wine starts it natively.
QString Tool(const char* name) {
    const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
    // When the tool is on PATH, its full path is returned. When it is missing and the separator is
    // not a backslash, the bare name is returned, so a failed start ends in Die inside
    // StartClient.
    if (!found.isEmpty() || plat::path_sep() != '\\') return found.isEmpty() ? QString::fromLatin1(name) : found;
    return QStringLiteral("Z:/usr/bin/") + QString::fromLatin1(name);
}

// A client PC: a real initiator from its own loopback address.
QProcess* StartClient(const Options& o, const char* address, const QString& program,
                      const QStringList& args) {
    auto* p = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Each client runs with the shim preloaded and its own address in QV_BIND_SRC, the loopback
    // source described above.
    env.insert(QStringLiteral("LD_PRELOAD"), o.shim);
    env.insert(QStringLiteral("QV_BIND_SRC"), QString::fromLatin1(address));
    p->setProcessEnvironment(env);
    // Errors go to this program's stderr and output is discarded. The caller owns the returned
    // QProcess and must hand it to Stop.
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->setStandardOutputFile(QProcess::nullDevice());
    p->start(program, args);
    if (!p->waitForStarted(10000)) Die("cannot start " + program);
    return p;
}

void Stop(QProcess* p) {
    // Asks politely first, waits 5 s, then kills and waits again. The object is deleted in every
    // case.
    if (p->state() != QProcess::NotRunning) {
        p->terminate();
        if (!p->waitForFinished(5000)) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
    delete p;
}

// The part of the screen that is not the empty background.
QImage Crop(const QImage& screen) {
    // The background colour is taken from the top-left pixel. For a 1024x768 screen whose only
    // window spans x 100..599 and y 50..449, the crop is copy(100, 50, 500, 400).
    const QRgb bg = screen.pixel(0, 0);
    int left = screen.width(), top = screen.height(), right = -1, bottom = -1;
    for (int y = 0; y < screen.height(); ++y)
        for (int x = 0; x < screen.width(); ++x)
            if (screen.pixel(x, y) != bg) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    // A screen of one colour is returned whole.
    if (right < 0) return screen;
    return screen.copy(left, top, right - left + 1, bottom - top + 1);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    (void)LoadQtTranslations(&app);
    Options o;
    const QStringList args = app.arguments();
    // Arguments are read in flag/value pairs. A lone trailing argument is ignored, and unknown
    // flags are skipped along with their value.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--out") o.out = args[i + 1];
        if (args[i] == "--work") o.work = args[i + 1];
        if (args[i] == "--shim") o.shim = args[i + 1];
        if (args[i] == "--menu") o.menu = args[i + 1];
    }
    if (o.out.isEmpty() || o.work.isEmpty() || o.shim.isEmpty() || o.menu.isEmpty())
        Die("usage: qvshots --out DIR --work DIR --shim LIBQVBINDSRC --menu GAMEMENU");
    QDir().mkpath(o.out);
    const fs::path work = o.work.toStdString();
    const int port = FreePort();
    MakeWorld(work, port);
    // home ends in a slash and becomes the program folder before InitConfigCodePage and the
    // settings dialog read the ini.
    const std::string home = (work / "server").string() + "/";
    plat::set_program_dir(home);
    if (InitConfigCodePage("") != 0) Die("code page");

    TDialogs dialogs;
    // Non-interactive so no message box blocks the run.
    dialogs.SetNonInteractive(true);

    // The settings dialog as the operator finds it, then saved: the save
    // writes the catalogue copies the client menu reads from D: and E:.
    {
        TsetForm1 settings(home, 8'000'000'000ULL, &dialogs);
        settings.show();
        auto* disks = settings.findChild<QTableView*>("diskList");
        disks->selectRow(0);
        Save(&settings, o.out, "settings-disks.png");
        auto* pages = settings.findChild<QTabWidget*>("setPages");
        pages->setCurrentIndex(1);
        Save(&settings, o.out, "settings-system.png");
        pages->setCurrentIndex(2);
        auto* games = settings.editor()->findChild<QTableView*>("gameList");
        games->selectRow(0);
        const QModelIndex first = games->model()->index(0, 0);
        // selectRow alone does not emit clicked. Emitting it runs whatever is connected to a
        // user's click on the first game.
        emit games->clicked(first);
        Save(&settings, o.out, "settings-gamelist.png");
        // The hook takes the place of running the add-disk dialog. The picture is taken while the
        // dialog is shown, and Rejected is returned so ModifyDisk applies nothing.
        settings.run_add_disk = [&](TAddDiskForm1& d) {
            d.SetValues("网游盘", 'D', true, "网络游戏和工具");
            d.show();
            Save(&d, o.out, "add-disk.png");
            return int(QDialog::Rejected);
        };
        pages->setCurrentIndex(0);
        // Goes back to the disks page with row 0 still selected, so ModifyDisk opens the dialog
        // through the hook above.
        settings.ModifyDisk();
        // The closing brace destroys the dialog before the console is built.
        if (!settings.Save()) Die("the settings were not saved");
    }

    // The console with two client PCs reading and writing.
    Service svc;
    Tu_utgtsForm1 window(&svc, &dialogs, false);
    // A no-op, so the window's end_program call does nothing here.
    window.end_program = [](int) {};
    window.show();
    window.StartService();
    if (!service_running(svc)) Die("the service did not start");
    // LUN 0 gets a 60 s load. LUN 1 first writes 24 MiB of pattern, then reads 200 MiB, then
    // sleeps so its session stays open for the picture.
    QProcess* a =
        StartClient(o, "127.0.0.2", Tool("iscsi-perf"), {"-t", "60", Url(port, 0)});
    QProcess* b = StartClient(o, "127.0.0.3", Tool("qemu-io"),
                              {"-f", "raw", "-c", "write -P 0x5a 0 24M", "-c", "read 0 200M", "-c",
                               "sleep 60000", Url(port, 1)});
    TClientListModel* rows = window.clients();
    auto live = [&] {
        // Live means the model and the service both report two clients, column 3 is non-zero for
        // both rows, and the status text contains a slash.
        if (rows->rowCount() < 2 || service_client_count(svc) < 2) return false;
        for (int r = 0; r < 2; ++r)
            if (rows->index(r, 3).data(TClientListModel::kSortRole).toULongLong() == 0)
                return false;
        return window.findChild<QLabel*>("statusState")->text().contains(QLatin1Char('/'));
    };
    if (!WaitFor(live, 60000)) Die("the two clients did not show up in the list");
    Settle(3000);  // both rows refreshed again
    Save(&window, o.out, "console.png");
    Stop(a);
    Stop(b);

    // The client menu: the real program, on the same screen.
    QProcess menu;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    menu.setProcessEnvironment(env);
    menu.setProcessChannelMode(QProcess::ForwardedChannels);
    // Hidden so the full-screen grab shows only the menu.
    window.hide();
    menu.start(o.menu, {"--home", QString::fromStdString((work / "client").string())});
    if (!menu.waitForStarted(10000)) Die("cannot start " + o.menu);
    Settle(8000);
    // Window 0 is the whole screen, since the menu is a separate process. Crop trims away the
    // empty background.
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QString path = QDir(o.out).filePath(QStringLiteral("menu.png"));
    if (!Crop(screen).save(path)) Die("cannot write " + path);
    std::printf("%s\n", path.toLocal8Bit().constData());
    menu.terminate();
    if (!menu.waitForFinished(5000)) {
        menu.kill();
        menu.waitForFinished(5000);
    }
    window.StopService();
    // Waits up to 30 s for the console to finish stopping; the result is not checked.
    WaitFor([&] { return !window.busy(); }, 30000);
    return 0;
}
