// Makes the pictures of the client menu's billing: the notice that the money
// is used up, over a game the menu started (a real window of another
// process, held while the notice is up), and the records view with a few
// days of sessions. scripts/screenshots.sh runs it on a virtual screen.
//
//   qvmenushots --out DIR --work DIR      the pictures
//   qvmenushots --game PATH [ARG...]      the game the menu starts (the launcher)
//
// The launcher is this program itself ([menu] launcher), so the same run
// works wherever the menu's launcher setting can name a program.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "client/billing/Billing.h"
#include "client/billing/Datamodule.h"
#include "client/billing/ui/ExhaustedDialog.h"
#include "client/billing/ui/RecordsDialog.h"
#include "client/billing/ui/StartDialog.h"
#include "client/menu/InpassDialog.h"
#include "client/menu/MenuWindow.h"
#include "client/menu/Password.h"
#include "platform/system.h"
#include "shared/config/Config.h"
#include "shared/gamelist/Dialogs.h"
#include "shared/gamelist/QtTranslations.h"

namespace fs = std::filesystem;

namespace {

const char kPassword[] = "boss";

[[noreturn]] void Die(const QString& why) {
    std::fprintf(stderr, "qvmenushots: %s\n", why.toLocal8Bit().constData());
    std::exit(1);
}

void WriteFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

void Settle(int ms) { WaitFor([] { return false; }, ms); }

void SaveImage(const QImage& image, const QString& dir, const char* name) {
    const QString path = QDir(dir).filePath(QString::fromLatin1(name));
    if (!image.save(path)) Die("cannot write " + path);
    std::printf("%s\n", path.toLocal8Bit().constData());
}

// The game: a full-screen window painted as a game scene, until the file
// "quit" appears beside the game's program (or a minute passes).
class TGameScene : public QWidget {
  public:
    explicit TGameScene(QString title) : title_(std::move(title)) {
        setWindowTitle(title_);
        setWindowFlag(Qt::FramelessWindowHint, true);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient sky(0, 0, 0, height());
        sky.setColorAt(0, QColor(10, 20, 70));
        sky.setColorAt(0.6, QColor(90, 40, 120));
        sky.setColorAt(1, QColor(230, 120, 60));
        p.fillRect(rect(), sky);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 180));
        for (int i = 0; i < 60; ++i)
            p.drawEllipse(QPointF((i * 97) % width(), (i * 53) % (height() / 2)), 1.5, 1.5);
        p.setBrush(QColor(30, 20, 40));
        QPolygonF hills;
        hills << QPointF(0, height());
        for (int x = 0; x <= width(); x += 40)
            hills << QPointF(x, height() * 0.75 - 60 * std::abs(std::sin(x / 170.0)));
        hills << QPointF(width(), height());
        p.drawPolygon(hills);
        QFont f = font();
        f.setPointSize(40);
        f.setBold(true);
        p.setFont(f);
        p.setPen(QColor(255, 220, 120));
        p.drawText(rect().adjusted(0, 80, 0, 0), Qt::AlignHCenter | Qt::AlignTop, title_);
    }

  private:
    QString title_;
};

int RunGame(const QStringList& args) {
    const QString path = args.value(2);
    const fs::path dir = fs::path(path.toStdString()).parent_path();
    TGameScene scene(QFileInfo(path).completeBaseName());
    scene.setGeometry(QGuiApplication::primaryScreen()->geometry());
    scene.show();
    Settle(500);
    WriteFile(dir / "shown", "1");
    QTimer quit;
    QObject::connect(&quit, &QTimer::timeout, [&] {
        if (fs::exists(dir / "quit")) QCoreApplication::quit();
    });
    quit.start(200);
    QTimer::singleShot(60000, [] { QCoreApplication::quit(); });
    return QCoreApplication::exec();
}

// The menu's folder: a shared disk G with its catalogue and games, billing
// on behind the password at 6 元 an hour, the launcher this program.
void MakeWorld(const fs::path& work, const std::string& self) {
    const fs::path home = work / "menu", g = work / "drive_g";
    const char* files[] = {"网络游戏/星际远征/星际远征.exe", "网络游戏/龙城传说/龙城传说.exe",
                           "单机游戏/三国风云/三国风云.exe"};
    for (const char* f : files) WriteFile(g / f, "MZ");
    WriteFile(g / "qv_game.ini",
              "[gamemi]\r\ndirpami=D:\\\r\n[pagea]\r\n"
              "a0=星际远征;D:\\网络游戏\\星际远征\\星际远征.exe;;;网络游戏;\r\n"
              "a1=龙城传说;D:\\网络游戏\\龙城传说\\龙城传说.exe;;;网络游戏;\r\n"
              "a2=三国风云;D:\\单机游戏\\三国风云\\三国风云.exe;;;单机游戏;\r\n"
              "[gamepage]\r\na0=网络游戏\r\na1=单机游戏\r\n");
    std::string stored;
    if (menu::ProtectPassword(kPassword, &stored) != 0) Die("password");
    WriteFile(home / "qv_game.ini",
              "[drivemap]\r\nG=/dev/null;" + g.string() + ";\r\n[sysset]\r\nyesjisi=1\r\nyespass=1\r\npass=" +
                  stored + "\r\ngamewei=6\r\n[menu]\r\nlauncher=\"" + self + "\" --game\r\n");
}

// Sessions of three days for the records view, written as the menu writes
// them; the last one was still open when its menu died.
void MakeRecords(TDataModule1& db) {
    uint32_t tick = 0;
    std::time_t wall = std::time(nullptr) - 2 * 86400;
    TLlves eng("网吧-PC07", [&] { return tick; }, [&] { return wall; });
    eng.JiFeifanfa.rounddd = true;
    eng.JiFeifanfa.intdd = true;
    const struct {
        int start_hour_offset;  // hours after the first
        const char* pc;
        double amount;
        int minutes;
    } sessions[] = {{0, "网吧-PC07", 10, 95}, {2, "网吧-PC07", 5, 40}, {5, "网吧-PC07", 20, 180},
                    {24, "网吧-PC07", 10, 70}, {27, "网吧-PC07", 3, 25}};
    const std::time_t first = wall;
    for (const auto& s : sessions) {
        wall = first + s.start_hour_offset * 3600;
        eng.setmi(s.pc);
        eng.setLlvese();
        eng.setgamewei(6);
        eng.setrufei(s.amount);
        eng.setyufei(s.amount);
        eng.setFEnabled(true);
        int64_t id = 0;
        if (db.RecordStart(eng, &id) != 0) Die("records");
        for (int step = 0; step < s.minutes * 2; ++step) {
            tick += 30000;
            wall += 30;
            eng.jisunbo();
        }
        eng.Settle();
        if (db.RecordUpdate(id, eng, &s != &sessions[std::size(sessions) - 1]) != 0) Die("records");
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    (void)LoadQtTranslations(&app);
    const QStringList args = app.arguments();
    if (args.value(1) == "--game") return RunGame(args);
    QString out, work_dir;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--out") out = args[i + 1];
        if (args[i] == "--work") work_dir = args[i + 1];
    }
    if (out.isEmpty() || work_dir.isEmpty()) Die("usage: qvmenushots --out DIR --work DIR");
    QDir().mkpath(out);
    const fs::path work = work_dir.toStdString();
    MakeWorld(work, plat::program_path());
    const std::string home = (work / "menu").string() + "/";
    plat::set_program_dir(home);
    if (InitConfigCodePage("") != 0) Die("code page");

    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    {
        TDataModule1 first;
        if (first.DataModuleCreate(home, kDefaultDbPassword) != 0)
            Die(QString::fromStdString(first.ErrorText()));
        MakeRecords(first);
    }
    // The next start closes the session the dead menu left open.
    TDataModule1 db;
    if (db.DataModuleCreate(home, kDefaultDbPassword) != 0) Die(QString::fromStdString(db.ErrorText()));
    if (db.Notice().empty()) Die("the open session was not closed at the start");

    TForm5 window(home, &dialogs, &db);
    uint32_t tick = 1000;
    std::time_t wall = std::time(nullptr);
    window.Fw().SetClocks([&] { return tick; }, [&] { return wall; });
    QImage records;
    window.SetDialogRunner([&](QDialog& d) {
        if (auto* s = qobject_cast<TstartjisiForm1*>(&d)) {
            s->ComboBox1->setCurrentText("1");
            return int(QDialog::Accepted);
        }
        if (auto* p = qobject_cast<TinpassForm1*>(&d)) {
            p->PassEdit->setText(kPassword);
            return int(QDialog::Accepted);
        }
        if (auto* r = qobject_cast<TRecordsForm*>(&d)) {
            r->resize(900, 520);
            r->show();
            r->Tree->expandAll();
            Settle(500);
            records = r->grab().toImage();
            return int(QDialog::Accepted);
        }
        return int(QDialog::Rejected);
    });
    window.show();
    Settle(2000);

    // A customer starts the first game: 1 元 at 6 元 an hour.
    auto* list = window.findChild<QListView*>("ListView1");
    if (!list || list->model()->rowCount() == 0) Die("no games in the menu");
    list->setCurrentIndex(list->model()->index(0, 0));
    window.ListView1DblClick();
    const fs::path game_dir = work / "drive_g" / "网络游戏" / "星际远征";
    if (!WaitFor([&] { return fs::exists(game_dir / "shown"); }, 30000)) Die("the game did not start");
    Settle(1000);

    // Ten minutes later the money is used up: the notice over the game.
    while (!window.exhausted_notice()) {
        tick += 30000;
        wall += 30;
        window.BillingTimerTick();
    }
    Settle(1500);
    SaveImage(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), out, "menu-money-out.png");

    // The operator ends the session at the counter; then the records.
    TExhaustedForm* notice = window.exhausted_notice();
    notice->PassEdit->setText(kPassword);
    notice->EndButton->click();
    WriteFile(game_dir / "quit", "1");
    window.RecordsButtonClick();
    if (records.isNull()) Die("the records view did not open");
    SaveImage(records, out, "menu-records.png");
    return 0;
}
