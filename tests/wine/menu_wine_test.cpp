// The game menu on Windows (under Wine), end to end, driven by
// tests/wine/gui_wine.py (case menu_over_iscsi), which has put the server's
// shared disk, as read over iSCSI from the Windows sharetgt.exe, behind a
// drive letter of this Wine prefix. Here the real menu window, on the
// Windows platform plugin:
//   - finds the catalogue on that drive and shows its game, with the game's
//     path moved from the server's drive letter to the client's;
//   - with billing on, a double click asks the start dialog, imports the
//     game's .reg pre-run with the system's regedit and starts the game, a
//     small program that records its arguments;
//   - the session is written into the encrypted records file and ended.
// Environment: QV_WINE_MENU_HOME (the menu folder, Windows path with a
// trailing backslash), QV_WINE_DRIVE (the drive letter of the shared disk),
// QV_DB_PASSWORD (the records key).
#include <QComboBox>
#include <QListView>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "client/billing/Datamodule.h"
#include "client/billing/ui/StartDialog.h"
#include "client/menu/Launch.h"
#include "client/menu/MenuWindow.h"
#include "client/menu/Password.h"
#include "platform/system.h"
#include "shared/config/Config.h"
#include "shared/gamelist/Dialogs.h"

class MenuWineTest : public QObject {
    Q_OBJECT

  private slots:
    void catalogueFromTheServerLaunchesWithRegAndBilling() {
        const std::string home = qEnvironmentVariable("QV_WINE_MENU_HOME").toStdString();
        const QString drive = qEnvironmentVariable("QV_WINE_DRIVE");
        QVERIFY2(!home.empty() && drive.size() == 1, "QV_WINE_MENU_HOME and QV_WINE_DRIVE must be set");
        plat::set_program_dir(home);

        // Billing on behind the settings password; .reg pre-runs through the
        // system's importer.
        const std::string ini = ConfigFilePath(home);
        std::string err, stored;
        QCOMPARE(menu::ProtectPassword("boss", &stored), 0);
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"yesjisi", "1"},
                                         {"yespass", "1"},
                                         {"pass", stored}})
            QVERIFY(IniWriteString(ini, "sysset", key, value, &err) == 0);
        QVERIFY(IniWriteString(ini, "menu", "regimport", "regedit /s", &err) == 0);

        std::string password;
        QCOMPARE(ReadDbPassword(home, &password, &err), 0);
        TDataModule1 db;
        QCOMPARE(db.DataModuleCreate(home, password), 0);
        TDialogs dialogs;
        dialogs.SetNonInteractive(true);
        TForm5 w(home, &dialogs, &db);
        QStringList asked;
        w.SetDialogRunner([&](QDialog& d) {
            asked << d.metaObject()->className();
            auto* start = dynamic_cast<TstartjisiForm1*>(&d);
            if (!start) return int(QDialog::Rejected);
            start->ComboBox1->setCurrentText("10");
            return int(QDialog::Accepted);
        });
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        // The catalogue of the shared disk, its game moved to this PC's letter.
        const std::string root = drive.toLower().toStdString() + ":\\";
        QVERIFY2(std::find(w.driaa().begin(), w.driaa().end(), root) != w.driaa().end(),
                 qPrintable(QString::fromStdString("drives seen: " + [&] {
                     std::string s;
                     for (const std::string& d : w.driaa()) s += d + " ";
                     return s;
                 }())));
        const menu::TGameRecord* hero = nullptr;
        for (const menu::TGameRecord& g : w.GamePaes().games)
            if (g.name.rfind("英雄传奇", 0) == 0) hero = &g;
        QVERIFY2(hero, "the game of the server's catalogue is not in the menu");
        QCOMPARE(QString::fromStdString(hero->path).toUpper(), drive.toUpper() + ":\\GAMES\\HERO.EXE");

        auto* list = w.findChild<QListView*>("ListView1");
        QVERIFY(list);
        QModelIndex index;
        for (int r = 0; r < list->model()->rowCount(); ++r)
            if (list->model()->index(r, 0).data().toString().startsWith(QStringLiteral("英雄传奇")))
                index = list->model()->index(r, 0);
        QVERIFY2(index.isValid(), "the game is not shown in the list");
        list->setCurrentIndex(index);

        QSignalSpy launched(&w, &TForm5::launchFinished);
        w.ListView1DblClick();
        QVERIFY(!launched.isEmpty() || launched.wait(60000));
        QCOMPARE(launched.takeFirst().at(0).toInt(), int(menu::kLaunchStarted));
        QCOMPARE(asked, QStringList{"TstartjisiForm1"});
        QVERIFY(w.Fw().Enabled());

        // The .reg pre-run went into the registry before the game started.
        QSettings reg("HKEY_CURRENT_USER\\Software\\qvtest\\hero", QSettings::NativeFormat);
        QCOMPARE(reg.value("installed").toString(), QStringLiteral("1"));

        // The game itself ran with its arguments.
        const std::string args = drive.toStdString() + ":\\games\\hero.exe.args";
        QTRY_VERIFY_WITH_TIMEOUT(plat::file_exists(args), 60000);

        // One billing step, then the session ends and is recorded as ended.
        w.BillingTimerTick();
        std::vector<TJiluRow> rows;
        QCOMPARE(db.ReadRecords(&rows), 0);
        QCOMPARE(rows.size(), size_t(1));
        QVERIFY(!rows[0].exited);
        w.EndSession();
        QVERIFY(!w.Fw().Enabled());
        QCOMPARE(db.ReadRecords(&rows), 0);
        QCOMPARE(rows.size(), size_t(1));
        QVERIFY(rows[0].exited);
        QCOMPARE(rows[0].mi, plat::computer_name());
    }
};

QTEST_MAIN(MenuWineTest)
#include "menu_wine_test.moc"
