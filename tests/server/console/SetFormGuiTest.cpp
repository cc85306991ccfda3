// The settings dialog and the add-disk dialog driven through their real
// widgets on the offscreen platform: loading, editing and saving the shared
// disks, the console options and the catalogue with its copies on the disks.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTimeEdit>
#include <QFontDatabase>
#include <QtTest>
#include <filesystem>

#include "platform/system.h"
#include "server/console/AddDiskForm.h"
#include "server/console/ConsoleSettings.h"
#include "server/console/SetForm.h"
#include "shared/config/Config.h"
#include "shared/gamelist/Dialogs.h"
#include "shared/gamelist/GameListEditor.h"
#include "tests/server/console/ConsoleTestUtil.h"

using namespace console_test;

class TestSetForm : public QObject, private ScratchHome {
    Q_OBJECT
  private:
    // Returns the scratch folder as a std::string, the form that every TsetForm1 constructor below
    // takes.
    std::string Home() const { return HomeDir(); }

  private slots:
    // Runs once for the whole test case, before any test. The scratch home must exist before any
    // form is built. The config code page must be UTF-8 so that the Chinese disk, game and
    // category names written below read back byte for byte; a return of zero is taken as success.
    void initTestCase() {
        Create("qv-setform-");
        QVERIFY(SetConfigCodePage("UTF-8") == 0);
    }
    // Runs before each test. Only the program's ini is deleted, so every test starts from built-in
    // defaults, while images and folders made by earlier tests stay in the scratch home. The
    // error_code overload keeps a missing file from throwing.
    void init() {
        std::error_code ec;
        fs::remove(Ini(), ec);
    }
    // Runs once after the last test and removes the scratch home with everything the tests wrote
    // into it.
    void cleanupTestCase() { Remove(); }

    // Each slot below is one test. A slot ending in _data supplies the rows for the slot of the
    // same name, which QtTest then runs once per row.
    void settingsLoadsMemoryAndDefaults();
    void settingsRoundTripEveryField();
    void addAndModifyDiskRows();
    void addDiskTakesWhatWasTypedAndNeverSharesADiskTwice_data();
    void addDiskTakesWhatWasTypedAndNeverSharesADiskTwice();
    void addDiskListsTheMachinesOwnDriveLetters();
    void saveWritesTheCopiesThroughTheDriveMap();
    void saveNamesEachDiskWithoutACopyAndStillSaves();
    void refusedProgramFileKeepsTheDialogOpen();
    void addDiskDialogExplainsTheMountFolder();
    void browsedGameMustLieOnASharedDisk();
    void modifyWithoutEditsWritesTheRowBackIdentical_data();
    void modifyWithoutEditsWritesTheRowBackIdentical();
    void autorunBoxShowsWhatIsInstalled();
    void cancelWritesNothing();
    void networkAndChapAreEditedInTheDialog();
    void gameListShowsAllFiveColumnsWithoutScrolling();
};

void TestSetForm::settingsLoadsMemoryAndDefaults() {
    TDialogs dialogs;
    // With the dialogs non-interactive, message boxes are recorded in shown() and never wait for a
    // click; later tests count them there.
    dialogs.SetNonInteractive(true);
    // The memory is 2,147,483,648 bytes. It is shown as 2147 whole decimal megabytes, and the
    // recommended cache of 536 MB matches a quarter of it: 536,870,912 bytes, with the remainder
    // dropped.
    TsetForm1 f(Home(), 2147483648ULL, &dialogs);
    QCOMPARE(f.windowTitle(), QStringLiteral("设置系统："));
    QCOMPARE(f.findChild<QLabel*>("memoryLabel")->text(), QStringLiteral("2147 MB"));
    QCOMPARE(f.findChild<QLabel*>("recommendedLabel")->text(), QStringLiteral("536 MB"));
    // With no ini present, the cache spin box starts at the recommended figure rather than at some
    // fixed number.
    QCOMPARE(f.findChild<QSpinBox*>("cacheSpin")->value(), 536);
    QCOMPARE(f.findChild<QLineEdit*>("tempFolderEdit")->text(), QString::fromStdString(Home()));
    QCOMPARE(f.findChild<QTabWidget*>("setPages")->currentIndex(), 0);
    QCOMPARE(f.findChild<QTabWidget*>("setPages")->tabText(2), QStringLiteral("游戏菜单"));
    // 21:31:45 is the restart time a form shows when no console options have been saved yet.
    QCOMPARE(f.findChild<QTimeEdit*>("restartTime")->time(), QTime(21, 31, 45));
    for (const char* box : {"restartCheck", "checkClientsCheck", "autorunCheck"})
        QVERIFY(!f.findChild<QCheckBox*>(box)->isChecked());
    // No [shuben] section exists, so the disk table starts empty.
    QCOMPARE(f.disks()->rowCount(), 0);
    // A cache size out of the box's range is held within it.
    WriteFile(Ini(), "[srvesw]\r\ncahesize=20000\r\n");
    // This second form reads the ini written just above. cahesize=20000 lies above the spin box's
    // upper bound, which is 10000 here, so the value lands on 10000 instead of being refused.
    TsetForm1 g(Home(), 2147483648ULL, &dialogs);
    QCOMPARE(g.findChild<QSpinBox*>("cacheSpin")->value(), 10000);
}

void TestSetForm::settingsRoundTripEveryField() {
    // dD is the mount folder given to D. A drivemap entry reads letter=device;folder; and a save
    // must keep that folder.
    const fs::path dD = home_ / "rt-d";
    fs::create_directories(dD);
    // The ini holds two shared-disk rows on D, whose fields are name;partition;flag;flag;note. It
    // also holds one game with a prerun script, two categories and console options, plus
    // sysset/yesjisi, a key that no widget edits.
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
        // f lives in its own block, so it is destroyed before g rereads what it saved.
        TsetForm1 f(Home(), 8'000'000'000ULL, &dialogs);
        QCOMPARE(f.findChild<QLineEdit*>("tempFolderEdit")->text(), QStringLiteral("/srv/tmp"));
        QCOMPARE(f.findChild<QSpinBox*>("cacheSpin")->value(), 300);
        QCOMPARE(f.disks()->rowCount(), 2);
        // Column 4 of a disk row is the note, and column 2 is the row's third field, which is "0"
        // on the second row.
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
        // DeleteDisk acts on the selected row. Removing row 0 leaves only the row named 二, which
        // is what g must load.
        f.findChild<QTableView*>("diskList")->selectRow(0);
        f.DeleteDisk();
        f.editor()->findChild<QLineEdit*>("categoryEdit")->setText("休闲");
        // AddCategory appends whatever the category edit holds. The saved order below is therefore
        // the two loaded categories, then 休闲.
        f.editor()->AddCategory();
        // Clicking the real Save button goes through the same path an operator uses, and it must
        // accept the dialog.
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
    // Collect copies the catalogue editor's current games and categories into the two vectors, so
    // the saved catalogue can be checked without reading the ini by hand.
    g.editor()->Collect(&games, &cats);
    QCOMPARE(games.size(), size_t(1));
    QCOMPARE(games[0].prerun, std::string("D:\\pre.bat"));
    QCOMPARE(cats, (std::vector<std::string>{"网游", "单机", "休闲"}));
    // The save writes the drive map back, and D's mount folder survives the round trip.
    QCOMPARE(g.drive_map().at('D').folder, dD.string());
    // A key the dialog never shows is still present after the save, so saving keeps at least this
    // untouched entry.
    QCOMPARE(IniReadString(Ini().string(), "sysset", "yesjisi", ""), std::string("1"));
}

void TestSetForm::addAndModifyDiskRows() {
    // D is mapped to the shared image with an empty folder. Its letter is therefore taken when the
    // add dialog looks for a letter to map.
    WriteFile(Ini(), "[drivemap]\r\nD=" + image_.string() + ";;\r\n");
    const fs::path second = home_ / "second.img";
    // Provides a 4096-byte image for the add dialog to map, so the device it is given exists on
    // disk.
    WriteFile(second, std::string(4096, '\0'));
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
    // The tester watches f.disks() for the rest of the test and checks that each row insert,
    // change and removal is signalled consistently. Any breach is reported as a QtTest failure.
    QAbstractItemModelTester tester(f.disks(),
                                    QAbstractItemModelTester::FailureReportingMode::QtTest);
    bool saw_untick = false;
    QString title;
    char drive = 0;
    // Add: keep the small dialog's defaults, map E to a new image and pick it.
    f.run_add_disk = [&](TAddDiskForm1& d) {
        title = d.windowTitle();
        d.findChild<QComboBox*>("mapLetterCombo")->setCurrentText("E:");
        d.findChild<QLineEdit*>("mapDeviceEdit")->setText(QString::fromStdString(second.string()));
        // MapLetter maps the typed device to the chosen letter. Afterwards Drive() must report E;
        // otherwise the hook rejects, and the row checks below then fail.
        d.MapLetter();
        if (d.Drive() != 'E') return int(QDialog::Rejected);
        return int(QDialog::Accepted);
    };
    f.AddDisk();
    QCOMPARE(title, QStringLiteral("增加："));
    QCOMPARE(f.disks()->rowCount(), 1);
    // A new row takes the small dialog's defaults: an empty name, the partition written as E:\,
    // then "1", "0" and the default note 游戏共享.
    const QStringList row{"", "E:\\", "1", "0", "游戏共享"};
    for (int c = 0; c < 5; ++c) QCOMPARE(Cell(f.disks(), 0, c), row[c]);
    // Adding the disk also records E's device in the form's drive map, not only in the table row.
    QCOMPARE(f.drive_map().at('E').device, second.string());

    // Modify with nothing selected does nothing; with a row whose column 3 is "0"
    // the box comes up unticked and OK writes the same row back.
    f.run_add_disk = [&](TAddDiskForm1& d) {
        saw_untick = !d.findChild<QCheckBox*>("saveTempCheck")->isChecked();
        return int(QDialog::Accepted);
    };
    // Nothing is selected yet. saw_untick stays false, so no row was opened with its box unticked.
    f.ModifyDisk();
    QVERIFY(!saw_untick);
    f.findChild<QTableView*>("diskList")->selectRow(0);
    f.run_add_disk = [&](TAddDiskForm1& d) {
        // This modify unticks saveTempCheck and renames the disk. The row's third field becomes
        // "0", as the next check shows.
        d.findChild<QCheckBox*>("saveTempCheck")->setChecked(false);
        d.findChild<QLineEdit*>("diskNameEdit")->setText("盘");
        return int(QDialog::Accepted);
    };
    f.ModifyDisk();
    // Reopening the edited row shows whether the unticked state and the drive were read back from
    // the row into the dialog.
    f.run_add_disk = [&](TAddDiskForm1& d) {
        saw_untick = !d.findChild<QCheckBox*>("saveTempCheck")->isChecked();
        drive = d.Drive();
        return int(QDialog::Accepted);
    };
    f.ModifyDisk();
    QVERIFY(saw_untick);
    QCOMPARE(drive, 'E');
    // A modify that changes nothing writes back exactly the row that was loaded.
    const QStringList same{"盘", "E:\\", "0", "0", "游戏共享"};
    for (int c = 0; c < 5; ++c) QCOMPARE(Cell(f.disks(), 0, c), same[c]);
    // A cancelled modify leaves the row.
    f.run_add_disk = [&](TAddDiskForm1& d) {
        d.findChild<QLineEdit*>("diskNameEdit")->setText("changed");
        return int(QDialog::Rejected);
    };
    f.ModifyDisk();
    QCOMPARE(Cell(f.disks(), 0, 0), QStringLiteral("盘"));
    // The add dialog refuses OK without any drive to pick (a machine
    // without drive letters of its own).
    TAddDiskForm1 empty(TDriveMap{}, &dialogs, nullptr, {});
    empty.Confirm();
    QCOMPARE(empty.result(), int(QDialog::Rejected));
    QCOMPARE(dialogs.shown().size(), size_t(1));
}

// The operator types an image or device and presses 确定 (or 映射 first):
// the row added is that disk, under the letter chosen or the first free one,
// and a disk some row already shares is refused with that row named.
void TestSetForm::addDiskTakesWhatWasTypedAndNeverSharesADiskTwice_data() {
    QTest::addColumn<QString>("typed");      // mapDeviceEdit: "new", "same", "link", "" or a path
    QTest::addColumn<QString>("letter");     // mapLetterCombo choice, "" = leave the default
    QTest::addColumn<QString>("pick");       // driveCombo choice, "" = leave it
    QTest::addColumn<QString>("addedAs");    // the new row's partition, "" = refused
    QTest::addColumn<QString>("said");       // what the box says when refused
    // system_drives is emptied in the test, so letters come only from the map. D and E are mapped,
    // and C, the first letter not in use, is where a new image goes when no letter is chosen.
    QTest::newRow("typed, OK pressed without 映射") << "new" << "" << "" << "C:\\" << "";
    QTest::newRow("typed under the letter chosen") << "new" << "F:" << "" << "F:\\" << "";
    // The typed image is D's device, and D is used by row 1. The refusal therefore names that row
    // with its name and partition.
    QTest::newRow("the shared image again") << "same" << "" << "" << "" << "第 1 行（游戏盘 D:\\）";
    // The link points at D's image. It is refused like the image itself, so the check compares the
    // file a path leads to, not the text of the path.
    QTest::newRow("the shared image through a link") << "link" << "" << "" << ""
                                                      << "第 1 行（游戏盘 D:\\）";
    QTest::newRow("the shared letter picked") << "" << "" << "D" << "" << "第 1 行（游戏盘 D:\\）";
    // D is already in the map, so a different image cannot be mapped under it, and the box asks
    // for a free letter instead.
    QTest::newRow("a new image under the shared letter") << "new" << "D:" << "" << ""
                                                          << "另选一个空闲的盘符";
    // E is mapped but no row uses it. Picking E adds a row on E and keeps E's existing device.
    QTest::newRow("a mapped letter no row shares") << "" << "" << "E" << "E:\\" << "";
    QTest::newRow("nothing there") << "/no/such/image.img" << "" << "" << ""
                                   << "找不到设备或映像文件：/no/such/image.img";
}

void TestSetForm::addDiskTakesWhatWasTypedAndNeverSharesADiskTwice() {
    QFETCH(QString, typed);
    QFETCH(QString, letter);
    QFETCH(QString, pick);
    QFETCH(QString, addedAs);
    QFETCH(QString, said);
    // other is E's device. fresh is an unmapped image for the "new" rows. link is recreated per
    // row only when needed.
    const fs::path fresh = home_ / "fresh.img", link = home_ / "link.img", other = home_ / "e.img";
    WriteFile(fresh, std::string(4096, '\0'));
    WriteFile(other, std::string(4096, '\0'));
    // Each data row runs this body again. The link from an earlier row is removed, so only the
    // "link" row has one.
    fs::remove(link);
    if (typed == "link") {
        std::error_code ec;
        fs::create_symlink(image_, link, ec);
        if (ec)  // Windows lets only administrators (or developer mode) make one; Wine none
            QSKIP(qPrintable("no symbolic link can be made here: " + QString::fromStdString(ec.message())));
    }
    // One shared row on D, with E mapped but unshared. This is the state that every data row is
    // judged against.
    WriteFile(Ini(), "[drivemap]\r\nD=" + image_.string() + ";;\r\nE=" + other.string() +
                         ";;\r\n[shuben]\r\na0=游戏盘;D:\\;1;0;;\r\n");
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
    // Replacing system_drives keeps the host's real drives out of both selectors, so the expected
    // letters do not depend on the machine running the test.
    f.system_drives = [] { return std::vector<plat::system_drive>{}; };  // letters are the map's only
    // The data's keywords become the three scratch paths; any other text, including an empty one,
    // is typed as it stands.
    const QString device = typed == "new"    ? QString::fromStdString(fresh.string())
                           : typed == "same" ? QString::fromStdString(image_.string())
                           : typed == "link" ? QString::fromStdString(link.string())
                                             : typed;
    int result = -1;
    f.run_add_disk = [&](TAddDiskForm1& d) {
        d.show();
        if (!letter.isEmpty()) {
            auto* letters = d.findChild<QComboBox*>("mapLetterCombo");
            // Both combo boxes carry the drive letter as item data, so findData with the letter's
            // first character picks the item.
            letters->setCurrentIndex(letters->findData(letter.at(0)));
        }
        if (!pick.isEmpty()) {
            auto* drives = d.findChild<QComboBox*>("driveCombo");
            drives->setCurrentIndex(drives->findData(pick.at(0)));
        }
        d.findChild<QLineEdit*>("mapDeviceEdit")->setText(device);
        // Pressing the real OK button runs the dialog's own checks. result() then tells whether it
        // accepted.
        QTest::mouseClick(d.findChild<QPushButton*>("okButton"), Qt::LeftButton);
        result = d.result();
        return result;
    };
    f.AddDisk();
    // On a refusal the table, the box count and D's mapping must all be unchanged, and the single
    // box must contain the expected text.
    if (addedAs.isEmpty()) {
        QCOMPARE(result, int(QDialog::Rejected));
        QCOMPARE(f.disks()->rowCount(), 1);
        QCOMPARE(dialogs.shown().size(), size_t(1));
        QVERIFY2(dialogs.shown()[0].text.contains(said), qPrintable(dialogs.shown()[0].text));
        QCOMPARE(f.drive_map().at('D').device, image_.string());
        return;
    }
    // On success no box may appear. If one does, its text becomes the failure message.
    QVERIFY2(dialogs.shown().empty(),
             qPrintable(dialogs.shown().empty() ? QString() : dialogs.shown()[0].text));
    QCOMPARE(f.disks()->rowCount(), 2);
    QCOMPARE(QString::fromStdString(f.disks()->Disks()[1].partition), addedAs);
    const char added = addedAs.at(0).toLatin1();
    // The new letter's device is the fresh image when one was typed. When E was picked, it is E's
    // existing device.
    QCOMPARE(f.drive_map().at(added).device, typed == "new" ? fresh.string() : other.string());
    QCOMPARE(f.drive_map().at('D').device, image_.string());
}

// On a machine with drive letters the selector lists its fixed and removable
// drives beside the mapped letters, and a letter of its own is never mapped.
void TestSetForm::addDiskListsTheMachinesOwnDriveLetters() {
    // Four machine drives, one of each kind: fixed C, removable G, optical H and remote Z.
    std::vector<plat::system_drive> own(4);
    own[0] = {'C', plat::kDriveFixed, "系统", "NTFS"};
    own[1] = {'G', plat::kDriveRemovable, "", ""};
    own[2] = {'H', plat::kDriveOptical, "", ""};
    own[3] = {'Z', plat::kDriveRemote, "", ""};
    TDriveMap map;
    map['F'] = {image_.string(), "/mnt/f"};
    std::vector<QString> texts;
    // DriveChoices lists the fixed and removable drives beside the mapped letters, ordered by
    // letter. Here that gives C, F, G, and then X, the extra letter passed in, marked as unmapped.
    // The optical and remote drives are left out.
    for (const TDriveChoice& c : DriveChoices(map, own, 'X')) texts.push_back(c.text);
    QCOMPARE(texts, (std::vector<QString>{
                        "C:\\  本地磁盘 系统 (NTFS)", "F:\\  " + QString::fromStdString(image_.string()) +
                                                          "  (/mnt/f)",
                        "G:\\  可移动磁盘", "X:\\  （未映射）"}));

    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    // Given no extra letter, the dialog's selector holds only C, F and G, which makes three items.
    TAddDiskForm1 d(map, &dialogs, nullptr, own);
    auto* drives = d.findChild<QComboBox*>("driveCombo");
    QCOMPARE(drives->count(), 3);
    QCOMPARE(d.Drive(), 'C');  // a drive of its own needs no mapping
    auto* letters = d.findChild<QComboBox*>("mapLetterCombo");
    // C is the machine's own drive, so the first letter free for mapping is D.
    QCOMPARE(letters->currentData().toChar(), QChar('D'));  // the first free letter
    // C is chosen, but the typed image is F's device already. MapLetter returns F and maps nothing
    // new.
    letters->setCurrentIndex(letters->findData(QChar('C')));
    d.findChild<QLineEdit*>("mapDeviceEdit")->setText(QString::fromStdString(image_.string()));
    // The image is mapped already: it keeps its letter F.
    QCOMPARE(d.MapLetter(), 'F');
    const fs::path fresh = home_ / "own-letters.img";
    WriteFile(fresh, "x");
    // A new image under the machine's own C is refused: MapLetter returns '\0', raises a box, and
    // leaves C out of the map.
    d.findChild<QLineEdit*>("mapDeviceEdit")->setText(QString::fromStdString(fresh.string()));
    letters->setCurrentIndex(letters->findData(QChar('C')));
    QCOMPARE(d.MapLetter(), '\0');
    QVERIFY2(dialogs.shown().back().text.contains(QStringLiteral("是本机的磁盘")),
             qPrintable(dialogs.shown().back().text));
    QCOMPARE(d.Map().count('C'), size_t(0));
}

void TestSetForm::saveWritesTheCopiesThroughTheDriveMap() {
    const fs::path dD = home_ / "part-d", dE = home_ / "part-e";
    fs::create_directories(dD);
    fs::create_directories(dE);
    // The existing copy on D has a key that the save must keep while it writes the catalogue into
    // the same file.
    WriteFile(dD / "qv_game.ini", "[sysset]\r\nbordbmp=x.jpg\r\n");
    // D and E both have mount folders. The iscsi secret is there to show that it never reaches a
    // copy on a shared disk.
    WriteFile(Ini(), "[drivemap]\r\nD=" + image_.string() + ";" + dD.string() +
                         ";\r\nE=/dev/null;" + dE.string() +
                         ";\r\n[iscsi]\r\nchap_secret=do-not-copy-me\r\n");
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
    char next = 'D';
    f.run_add_disk = [&](TAddDiskForm1& d) {
        // SetValues fills the small dialog directly with a name, a letter, a ticked box and a
        // note. Changing next between the two AddDisk calls gives rows on D and then E.
        d.SetValues("disk", next, true, "r");
        return int(QDialog::Accepted);
    };
    f.AddDisk();
    next = 'E';
    f.AddDisk();
    QVERIFY(f.Save());
    // The ini in the program folder records the home folder itself. Each copy records its own
    // partition root instead.
    QCOMPARE(IniReadString(Ini().string(), "gamemi", "dirpami", ""), Home());
    QCOMPARE(IniReadString((dD / "qv_game.ini").string(), "gamemi", "dirpami", ""),
             std::string("D:\\"));
    QCOMPARE(IniReadString((dE / "qv_game.ini").string(), "gamemi", "dirpami", ""),
             std::string("E:\\"));
    QCOMPARE(IniReadString((dD / "qv_game.ini").string(), "sysset", "bordbmp", ""),
             std::string("x.jpg"));
    // Each copy carries both disk rows, not only the row for its own disk.
    QCOMPARE(IniReadSection((dE / "qv_game.ini").string(), "shuben").size(), size_t(2));
    // Neither the CHAP secret nor the console section is written into any copy.
    for (const fs::path& copy : {dD / "qv_game.ini", dE / "qv_game.ini"}) {
        QVERIFY(ReadAll(copy).find("do-not-copy-me") == std::string::npos);
        QVERIFY(ReadAll(copy).find("[console]") == std::string::npos);
    }
}

namespace {

// Records whether the dialog was still open when each box was shown.
struct WatchingDialogs : TDialogs {
    // watched is the dialog whose visibility is sampled; while it is null, every box is recorded
    // as shown when nothing was open.
    QWidget* watched = nullptr;
    std::vector<bool> open_at_message;
    // The dialog's state is recorded before delegating, because the base Message is what records
    // the box in shown().
    void Message(QWidget* parent, const QString& caption, const QString& text, Icon icon) override {
        open_at_message.push_back(watched && watched->isVisible());
        TDialogs::Message(parent, caption, text, icon);
    }
};

}  // namespace

// Disks on D (mounted), E (a device with no mount folder) and F (whose
// folder refuses the file): everything that can be saved is, and one box
// names E and F, one line each, before the dialog closes.
void TestSetForm::saveNamesEachDiskWithoutACopyAndStillSaves() {
#ifdef Q_OS_WIN
    QSKIP("a drive without a mount folder is a disk left unwritten only on POSIX; on Windows it "
          "is the machine's own drive letter, written directly");
#endif
    const fs::path dD = home_ / "save-d";
    const fs::path not_a_folder = home_ / "plain-file";
    fs::create_directories(dD);
    WriteFile(not_a_folder, "x");
    // D has a real folder. E is a device with no mount folder. F's folder is a plain file. Only D
    // can take a copy.
    WriteFile(Ini(), "[drivemap]\r\nD=" + image_.string() + ";" + dD.string() +
                         ";\r\nE=/dev/null;;\r\nF=/dev/null;" + not_a_folder.string() + ";\r\n");
    WatchingDialogs dialogs;
    dialogs.SetNonInteractive(true);
    TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
    // watched is set only after the form is constructed, since f does not exist before then.
    dialogs.watched = &f;
    // F's name is empty. Its line in the box then names the disk by partition alone, as the
    // expected text below shows.
    const std::vector<std::pair<const char*, char>> disks{
        {"游戏盘", 'D'}, {"网游", 'E'}, {"", 'F'}};
    for (const auto& [name, letter] : disks) {
        f.run_add_disk = [&](TAddDiskForm1& d) {
            d.SetValues(name, letter, true, "");
            return int(QDialog::Accepted);
        };
        f.AddDisk();
    }
    f.findChild<QLineEdit*>("webAddressEdit")->setText("http://127.0.0.1/z");
    // open() makes the form visible, so the test can see both that it is still open when the box
    // appears and that it has closed after saving.
    f.open();
    // Save returns true and accepts the dialog even though two copies failed. The failures are
    // gathered into a single box.
    QVERIFY(f.Save());
    QCOMPARE(f.result(), int(QDialog::Accepted));
    QVERIFY(!f.isVisible());
    QCOMPARE(dialogs.shown().size(), size_t(1));
    // The only box appeared while the dialog was still visible, before it closed.
    QCOMPARE(dialogs.open_at_message, std::vector<bool>{true});
    const QStringList lines = dialogs.shown()[0].text.split(QLatin1Char('\n'));
    QVERIFY2(
        lines.filter(QStringLiteral("共享盘“网游”（E:\\）的游戏菜单没有写入：该盘没有挂载目录"))
                .size() == 1,
        qPrintable(dialogs.shown()[0].text));
    QVERIFY2(
        lines.filter(QStringLiteral("共享盘 F:\\ 的游戏菜单没有写入：无法写入文件：")).size() == 1 &&
            lines.filter(QString::fromStdString(not_a_folder.string() + " 不是文件夹")).size() == 1,
        qPrintable(dialogs.shown()[0].text));
    // D's copy was written, so D is not mentioned in the box.
    QVERIFY(!dialogs.shown()[0].text.contains(QStringLiteral("D:\\")));
    // The program folder's file, the copy on D and the console options are saved.
    QCOMPARE(IniReadSection(Ini().string(), "shuben").size(), size_t(3));
    QCOMPARE(IniReadString((dD / "qv_game.ini").string(), "gamemi", "dirpami", ""),
             std::string("D:\\"));
    QCOMPARE(LoadConsoleSettings(Home()).web_address, std::string("http://127.0.0.1/z"));
}

void TestSetForm::refusedProgramFileKeepsTheDialogOpen() {
    // A folder sits at the ini's path, so writing the program's own file must fail.
    fs::create_directories(Ini());  // a folder where the file should be
    WatchingDialogs dialogs;
    dialogs.SetNonInteractive(true);
    TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
    f.open();
    // When the program's own file cannot be written, Save returns false and the dialog stays open.
    QVERIFY(!f.Save());
    QVERIFY(f.isVisible());
    QCOMPARE(dialogs.shown().size(), size_t(1));
    QVERIFY2(dialogs.shown()[0].text.startsWith(QStringLiteral("无法写入文件：")),
             qPrintable(dialogs.shown()[0].text));
    // The dialog is closed by hand, and the folder is removed so that it does not stay in place of
    // the ini after this test.
    f.reject();
    fs::remove(Ini());
}

void TestSetForm::addDiskDialogExplainsTheMountFolder() {
    TDialogs dialogs;
    // These dialogs are not made non-interactive. Nothing in this test raises a box.
    TAddDiskForm1 d(TDriveMap{}, &dialogs);
    d.show();
    // Waiting until the window is exposed makes isVisible and the mapped geometry meaningful.
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    auto* box = d.findChild<QLineEdit*>("mapFolderEdit");
    auto* hint = d.findChild<QLabel*>("mapFolderHint");
    QVERIFY(hint && hint->isVisible());
    QVERIFY2(hint->text().contains(QStringLiteral("挂载")) &&
                 hint->text().contains(QStringLiteral("游戏菜单")),
             qPrintable(hint->text()));
    // As the operator's guide says: a served partition is never mounted read-write.
    QVERIFY2(hint->text().contains(QStringLiteral("不要以读写方式挂载")) &&
                 hint->text().contains(QStringLiteral("只读挂载或不挂载")),
             qPrintable(hint->text()));
    // QV_SOURCE_DIR points at the source tree, and the hint's advice is checked against the guide
    // shipped in it.
    const std::string guide = ReadAll(fs::path(QV_SOURCE_DIR) / "doc" / "operator.md");
    QVERIFY(guide.find("Do not serve a partition that is mounted read-write") != std::string::npos);
    QVERIFY(guide.find("## Updating a game safely") != std::string::npos);
    // Beside the box: on its row, to its right or right under it.
    const QRect b(box->mapTo(&d, QPoint(0, 0)), box->size());
    const QRect h(hint->mapTo(&d, QPoint(0, 0)), hint->size());
    QVERIFY(h.top() <= b.bottom() + 12 && h.bottom() >= b.top());
}

// An operator with only the console: listen address, port, the CHAP account
// and the Windows command window are set in the dialog; a file the console
// makes starts listening on loopback only, private to its owner.
void TestSetForm::networkAndChapAreEditedInTheDialog() {
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    auto edit = [](TsetForm1& f, const char* name) { return f.findChild<QLineEdit*>(name); };
    auto spin = [](TsetForm1& f, const char* name) { return f.findChild<QSpinBox*>(name); };
    {
        TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
        QCOMPARE(edit(f, "listenEdit")->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(spin(f, "portSpin")->value(), 3260);
        QCOMPARE(spin(f, "msWindowSpin")->value(), 1);
        QCOMPARE(spin(f, "msWindowSpin")->minimum(), 1);
        QCOMPARE(spin(f, "msWindowSpin")->maximum(), 63);
        auto* note = f.findChild<QLabel*>("msWindowNote");
        QVERIFY2(note->text().contains(QStringLiteral("一个命令")) &&
                     note->text().contains(QStringLiteral("4–12倍")) && !note->wordWrap(),
                 qPrintable(note->text()));
        // Read whole at the dialog's own size: one line, nothing cut. (Not
        // where the platform has no font at all, Qt's offscreen platform on
        // Windows: sizes measured without glyphs say nothing.)
        if (!QFontDatabase::families().isEmpty()) {
            f.show();
            f.findChild<QTabWidget*>("setPages")->setCurrentIndex(1);
            QVERIFY(QTest::qWaitForWindowExposed(&f));
            QApplication::processEvents();
            // 788 by 466 is the size the dialog takes when shown; the note must fit at that size.
            QCOMPARE(f.size(), QSize(788, 466));
            // A width at least as large as the size hint means the unwrapped note is not cut off.
            QVERIFY2(note->width() >= note->sizeHint().width(),
                     qPrintable(QStringLiteral("%1 < %2").arg(note->width()).arg(note->sizeHint().width())));
            const QRect shown(note->mapTo(&f, QPoint(0, 0)), note->size());
            QVERIFY(f.findChild<QTabWidget*>("setPages")->geometry().contains(shown));
        }
        // Saving the untouched defaults writes the iscsi section checked below.
        QVERIFY(f.Save());
    }
    QCOMPARE(IniReadString(Ini().string(), "iscsi", "listen", ""), std::string("127.0.0.1"));
    QCOMPARE(IniReadString(Ini().string(), "iscsi", "port", ""), std::string("3260"));
    QCOMPARE(IniReadString(Ini().string(), "iscsi", "ms_cmd_window", ""), std::string("1"));
    // The file's readers: POSIX permission bits; on Windows its access
    // list, which Wine neither keeps nor enforces.
    if (plat::path_sep() == '/') QVERIFY(!ConfigReadableByOthers(Home()));

    // The cases run in order against one ini, so a saved case changes the file that the next case
    // loads.
    struct Case {
        const char* what;
        const char* listen;
        const char* user;
        const char* secret;  // typed; "" keeps the stored one
        const char* refused;  // part of the box's text, or nullptr when saved
    } const cases[] = {
        {"secret too short", "127.0.0.1", "room", "short", "12到16个字符"},
        {"user without secret", "127.0.0.1", "room", "", "请同时设置CHAP密码"},
        {"secret of 17", "127.0.0.1", "room", "0123456789abcdefg", "现在是17个"},
        {"address out of range", "192.168.1.300", "", "", "“192.168.1.300”不是有效的IP地址"},
        {"empty list entry", "0.0.0.0,", "", "", "不是有效的IP地址"},
        {"account of 12", "0.0.0.0, ::", "room", "0123456789ab", nullptr},
        {"address changed, secret kept", "192.168.1.10", "room", "", nullptr},
        {"account of 16", "192.168.1.10", "room", "0123456789abcdef", nullptr},
    };
    std::string secret_in_force;
    for (const Case& c : cases) {
        // A refused save must leave the file byte for byte as it was before the attempt.
        const std::string before = ReadAll(Ini());
        dialogs.ClearShown();
        TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
        // Whatever is stored, the secret edit always opens empty and masked.
        QVERIFY2(edit(f, "chapSecretEdit")->text().isEmpty(), c.what);  // never shown
        QCOMPARE(edit(f, "chapSecretEdit")->echoMode(), QLineEdit::Password);
        edit(f, "listenEdit")->setText(c.listen);
        edit(f, "chapUserEdit")->setText(c.user);
        edit(f, "chapSecretEdit")->setText(c.secret);
        // The command window is set to 8 in every case, and each successful save must store that
        // 8.
        spin(f, "msWindowSpin")->setValue(8);
        if (c.refused) {
            QVERIFY2(!f.Save(), c.what);
            QCOMPARE(dialogs.shown().size(), size_t(1));
            QVERIFY2(dialogs.shown()[0].text.contains(QString::fromUtf8(c.refused)),
                     qPrintable(dialogs.shown()[0].text));
            QCOMPARE(ReadAll(Ini()), before);
            continue;
        }
        QVERIFY2(f.Save(), c.what);
        // secret_in_force follows the last non-empty secret typed, because an empty edit keeps the
        // stored one.
        if (*c.secret) secret_in_force = c.secret;
        const TIscsiConfig ic = ReadIscsiConfig(Home());
        QCOMPARE(ic.listen, std::string(c.listen));
        QCOMPARE(ic.chap_user, std::string(c.user));
        QCOMPARE(ic.chap_secret, secret_in_force);
        QCOMPARE(ic.ms_cmd_window, 8);
    }
    // No user: no CHAP account is kept at all.
    {
        TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
        // The placeholder is the only sign that a secret is stored.
        QVERIFY(edit(f, "chapSecretEdit")->placeholderText().contains(QStringLiteral("已设置")));
        // Clearing the user removes the whole account: the stored 16-character secret disappears
        // from the file.
        edit(f, "chapUserEdit")->clear();
        QVERIFY(f.Save());
    }
    QCOMPARE(ReadIscsiConfig(Home()).chap_secret, std::string());
    QVERIFY(ReadAll(Ini()).find("0123456789abcdef") == std::string::npos);
    if (plat::path_sep() == '/') QVERIFY(!ConfigReadableByOthers(Home()));
}

void TestSetForm::cancelWritesNothing() {
    // The cancel must leave this exact text in place, CR/LF line ends included.
    const std::string before =
        "[liptahs]\r\nlipaths=/a\r\n[drivemap]\r\nD=" + image_.string() + ";;\r\n";
    WriteFile(Ini(), before);
    // The autostart entry lives under the scratch home. It is removed first, so its absence
    // afterwards shows that Cancel wrote none.
    const fs::path entry = home_ / "xdg" / "autostart" / "qviscsp.desktop";
    fs::remove(entry);
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
    // Every kind of edit is made before cancelling: fields, a mapped disk row and a new game.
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
    // Cancel writes nothing: the ini keeps its bytes and no autostart entry appears.
    QCOMPARE(ReadAll(Ini()), before);
    QVERIFY(!fs::exists(entry));
}

// The catalogue page knows which letters are shared disks as the rows change.
void TestSetForm::browsedGameMustLieOnASharedDisk() {
#ifdef Q_OS_WIN
    QSKIP("a folder standing for a drive (a browsed path under it shown by its letter) is a POSIX "
          "mount folder; on Windows a shared disk is a drive letter of its own");
#endif
    const fs::path dD = home_ / "browse-d", dE = home_ / "browse-e";
    fs::create_directories(dD / "games");
    fs::create_directories(dE);
    // The browse answer must be a file that exists, so each game file is created with a little
    // content.
    WriteFile(dD / "games" / "x.exe", "MZ");  // what a file chooser returns exists
    WriteFile(dE / "y.exe", "MZ");
    // D and E both have mount folders, but only D has a shared row.
    WriteFile(Ini(), "[drivemap]\r\nD=" + image_.string() + ";" + dD.string() +
                         ";\r\nE=/dev/null;" + dE.string() +
                         ";\r\n[shuben]\r\na0=游戏盘;D:\\;1;0;;\r\n");
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
    auto* path = f.editor()->findChild<QLineEdit*>("gamePathEdit");
    // browse queues the file chooser's answer, clicks the real Browse button and returns what the
    // path edit then holds.
    auto browse = [&](const fs::path& file) {
        dialogs.SetNextAnswer(QString::fromStdString(file.string()));
        QTest::mouseClick(f.editor()->findChild<QPushButton*>("browseProgramButton"),
                          Qt::LeftButton);
        return path->text();
    };
    // A file under D's mount folder is shown by its letter, with backslashes.
    QCOMPARE(browse(dD / "games" / "x.exe"), QStringLiteral("D:\\games\\x.exe"));
    // E has no shared row, so the pick is refused with a box and the path edit keeps its previous
    // text.
    QCOMPARE(browse(dE / "y.exe"), QStringLiteral("D:\\games\\x.exe"));  // E is no shared disk
    QCOMPARE(dialogs.shown().size(), size_t(1));
    // Once E is shared too, its files are taken.
    f.run_add_disk = [&](TAddDiskForm1& d) {
        d.SetValues("e", 'E', true, "");
        return int(QDialog::Accepted);
    };
    f.AddDisk();
    // Adding an E row makes E's folder acceptable at once, with no reload.
    QCOMPARE(browse(dE / "y.exe"), QStringLiteral("E:\\y.exe"));
    // and after deleting the D row, D's are not.
    f.findChild<QTableView*>("diskList")->selectRow(0);
    // With the D row deleted, a file under D is refused again. Two refusals mean two boxes.
    f.DeleteDisk();
    QCOMPARE(browse(dD / "games" / "x.exe"), QStringLiteral("E:\\y.exe"));
    QCOMPARE(dialogs.shown().size(), size_t(2));
}

void TestSetForm::modifyWithoutEditsWritesTheRowBackIdentical_data() {
    QTest::addColumn<QString>("entry");  // the row as the file holds it
    QTest::addColumn<QString>("shown");  // the drive selector's text when the small dialog opens
    // X has no drivemap entry, so the selector shows it as unmapped.
    QTest::newRow("letter without drivemap entry") << "游戏盘;X:\\;1;0;备注;"
                                                   << "X:\\  （未映射）";
    // Here the third and fourth fields are swapped from the usual "1;0". The dialog must return
    // them as they were.
    QTest::newRow("removable set by hand") << "盘;D:\\;0;1;;"
                                           << "D:\\";
    // The selector shows the letter in upper case, yet the untouched row keeps the lower-case d.
    QTest::newRow("lower-case letter") << "盘;d:\\;1;0;r;"
                                       << "D:\\";
    QTest::newRow("no backslash") << "盘;D:;1;0;r;"
                                  << "D:\\";
}

void TestSetForm::modifyWithoutEditsWritesTheRowBackIdentical() {
    QFETCH(QString, entry);
    QFETCH(QString, shown);
    // E is mapped so that the second half has another drive to choose.
    WriteFile(Ini(), "[drivemap]\r\nD=" + image_.string() +
                         ";;\r\nE=/dev/null;;\r\n[shuben]\r\na0=" + entry.toStdString() + "\r\n");
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
    f.findChild<QTableView*>("diskList")->selectRow(0);
    QString seen;
    f.run_add_disk = [&](TAddDiskForm1& d) {
        seen = d.findChild<QComboBox*>("driveCombo")->currentText();
        // Confirm stands in for pressing OK without touching any widget. Its result decides the
        // modify.
        d.Confirm();
        return d.result();
    };
    f.ModifyDisk();
    QVERIFY2(seen.startsWith(shown), qPrintable(seen));
    QVERIFY(f.Save());
    // The saved row is compared to the loaded text whole, so any normalised field shows up as a
    // difference.
    QCOMPARE(QString::fromStdString(IniReadSection(Ini().string(), "shuben").at(0)), "a0=" + entry);
    // Choosing another drive writes the row as Add builds it.
    TsetForm1 g(Home(), 4'000'000'000ULL, &dialogs);
    g.findChild<QTableView*>("diskList")->selectRow(0);
    g.run_add_disk = [&](TAddDiskForm1& d) {
        auto* combo = d.findChild<QComboBox*>("driveCombo");
        combo->setCurrentIndex(combo->findData(QChar('E')));
        return int(QDialog::Accepted);
    };
    g.ModifyDisk();
    const TSharedDiskEntry row = g.disks()->Disks()[0];
    QCOMPARE(row.partition, std::string("E:\\"));
    QCOMPARE(row.name, DecodeSharedDisk(entry.toStdString()).name);
}

void TestSetForm::autorunBoxShowsWhatIsInstalled() {
#ifdef Q_OS_WIN
    QSKIP("the entry checked is an XDG .desktop file; on Windows it is the registry's Run value "
          "(platform.autostart_test)");
#endif
    const fs::path xdg = home_ / "xdg-autorun";  // no autostart folder yet
    // XDG_CONFIG_HOME is pointed into the scratch home and restored at the end. The real autostart
    // folder is never touched.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(xdg.string()));
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    auto box = [](TsetForm1& f) { return f.findChild<QCheckBox*>("autorunCheck"); };
    {
        TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
        QVERIFY(!box(f)->isChecked());
        box(f)->setChecked(true);
        QVERIFY(f.Save());
    }
    // The entry starts the program on this home, with -F, on a line of its own.
    const std::string entry = ReadAll(xdg / "autostart" / "qviscsp.desktop");
    QVERIFY2(entry.find(" --home " + Home() + " -F\n") != std::string::npos, entry.c_str());
    {
        TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
        QVERIFY(box(f)->isChecked());
    }
    // Removed by hand: the box says so, whatever the options remember.
    fs::remove(xdg / "autostart" / "qviscsp.desktop");
    {
        TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
        QVERIFY(!box(f)->isChecked());
        // An entry that cannot be written is reported, and the box stays honest.
        fs::remove_all(xdg);
        WriteFile(xdg, "not a folder");
        box(f)->setChecked(true);
        // The save still succeeds, but one box reports the autorun failure, and the next form
        // shows the box unticked.
        QVERIFY(f.Save());
        QCOMPARE(dialogs.shown().size(), size_t(1));
        QVERIFY2(dialogs.shown()[0].text.contains(QStringLiteral("自动运行")),
                 qPrintable(dialogs.shown()[0].text));
    }
    {
        TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
        QVERIFY(!box(f)->isChecked());
    }
    fs::remove(xdg);
    qputenv("XDG_CONFIG_HOME", saved);
}

// The game list page at the dialog's own size: every column in view (the
// operator never scrolls sideways to see a game's category), the paths
// getting the most room.
void TestSetForm::gameListShowsAllFiveColumnsWithoutScrolling() {
    TDialogs dialogs;
    dialogs.SetNonInteractive(true);
    TsetForm1 f(Home(), 4'000'000'000ULL, &dialogs);
    f.show();
    // The third tab is the game menu. The table must be shown for its column widths to be laid
    // out.
    f.findChild<QTabWidget*>("setPages")->setCurrentIndex(2);
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    auto* table = f.findChild<QTableView*>("gameList");
    QVERIFY(table);
    // Pending layout events are processed first, so the widths are read after the layout settles.
    QApplication::processEvents();
    int sum = 0;
    // All five columns must be at least 40 px wide, and together they must fit the viewport so no
    // horizontal scrolling is possible.
    for (int c = 0; c < 5; ++c) {
        QVERIFY2(table->columnWidth(c) >= 40, qPrintable(QString::number(c)));
        sum += table->columnWidth(c);
    }
    QVERIFY2(sum <= table->viewport()->width(),
             qPrintable(QString("%1 > %2").arg(sum).arg(table->viewport()->width())));
    QCOMPARE(table->horizontalScrollBar()->maximum(), 0);
    // Column 1, the path, is wider than column 2.
    QVERIFY(table->columnWidth(1) > table->columnWidth(2));
}

// QTEST_MAIN builds the application and runs every slot of TestSetForm in declaration order.
QTEST_MAIN(TestSetForm)
#include "SetFormGuiTest.moc"

