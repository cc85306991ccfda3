// End-to-end tests of the menu window and its dialogs on the offscreen
// platform. Drives are scratch folders mapped in the menu's drivemap section;
// modal dialogs are answered through the window's dialog runner and the
// message-box wrapper records what would have been shown.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest>
#include <filesystem>
#include <functional>

#include "client/billing/Datamodule.h"
#include "client/billing/ui/StartDialog.h"
#include "client/menu/InpassDialog.h"
#include "client/menu/MenuModel.h"
#include "client/menu/MenuWindow.h"
#include "client/menu/Password.h"
#include "client/menu/SettingsDialog.h"
#include "client/menu/WebStrip.h"
#include "platform/autostart.h"
#include "platform/process.h"
#include "shared/gamelist/Dialogs.h"
#include "tests/client/menu/MenuTestUtil.h"

namespace {

// Every game name the window shows is the catalogue name with this appended, so each expected name
// below is built as name + kSuffix.
const std::string kSuffix = menu::kServerGameSuffix;

using menutest::ArgsOf;
using menutest::WriteRecorder;

// qWaitFor keeps processing events while it polls, so a child process's output can land meanwhile;
// gives false if the file is still absent after 5000 ms.
bool WaitForFile(const std::string& path) {
    return QTest::qWaitFor([&] { return std::filesystem::exists(path); }, 5000);
}

// What a started stand-in recorded, once it is there to read ("" when it
// never is): the lines after the count, each path in the system's form.
QStringList Recorded(const std::string& path) {
    std::string text;
    // The assignment inside the predicate keeps the last read, so text holds the file's content at
    // the moment it first turns non-empty; on timeout it stays empty and an empty list comes back.
    QTest::qWaitFor([&] { return !(text = menutest::ReadText(ArgsOf(path))).empty(); }, 5000);
    QStringList lines = QString::fromStdString(text).split('\n', Qt::SkipEmptyParts);
    // Example: "1\n/x/hero.exe\n" splits to {"1", "/x/hero.exe"}, and dropping the count leaves
    // {"/x/hero.exe"}.
    if (!lines.isEmpty()) lines.removeFirst();
    return lines;
}
QString NativeForm(const std::string& path) {
    // make_preferred turns separators into the platform's preferred one, so the expectation
    // matches the launcher argument on Windows and elsewhere alike.
    return QString::fromStdString(plat::fs_text(plat::fs_path(path).make_preferred()));
}

}  // namespace

// Each private slot below is a QtTest case, and init and cleanup run around every one of them.
// Each case therefore starts from fresh scratch folders, a freshly written drive map and
// catalogues, a new message-box wrapper and no dialog answer. Cases that need a window build it
// with MakeWindow after changing the config.
class MenuGuiTest : public QObject {
    Q_OBJECT

  private:
    // Owns the scratch tree; cleanup resets it last so the folders still exist while the window
    // and dialogs are torn down.
    std::unique_ptr<menutest::ScratchDir> dirs_;
    // Folder paths end in a separator, which is why file names are appended directly and init
    // strips the last character for the drive map.
    std::string home_, drive_g_, drive_k_;
    // Non-interactive from init on: message boxes are recorded in shown() instead of blocking the
    // test.
    std::unique_ptr<TDialogs> dialogs_;
    std::unique_ptr<TForm5> window_;
    std::function<int(QDialog&)> answer_;  // what the current test answers
    QStringList dialogs_seen_;             // class names of the dialogs run

    // Replaces any earlier window. The runner logs each dialog's class name before answering, and
    // with no answer_ it rejects, so no modal dialog can ever wait for input.
    void MakeWindow(TDataModule1* db = nullptr) {
        window_ = std::make_unique<TForm5>(home_, dialogs_.get(), db);
        window_->SetDialogRunner([this](QDialog& d) {
            dialogs_seen_ << d.metaObject()->className();
            return answer_ ? answer_(d) : int(QDialog::Rejected);
        });
        window_->show();
    }

    // findChild gives nullptr when no child has that name, so a renamed view fails on first use.
    QListView* List() { return window_->findChild<QListView*>("ListView1"); }
    // Column 0 display text of every row, in row order: what the customer sees in the list.
    QStringList ShownNames() {
        QStringList names;
        for (int r = 0; r < List()->model()->rowCount(); ++r)
            names << List()->model()->index(r, 0).data().toString();
        return names;
    }
    // Leaves the selection unchanged when no row matches; with duplicates the last matching row
    // ends up current.
    void Select(const QString& name) {
        for (int r = 0; r < List()->model()->rowCount(); ++r)
            if (List()->model()->index(r, 0).data().toString() == name)
                List()->setCurrentIndex(List()->model()->index(r, 0));
    }
    // Double click on the selected game and wait for the launch to end.
    int Launch() {
        // The spy is made before the double-click so a launchFinished emitted synchronously is
        // already caught. In that case there is no wait; otherwise the test waits up to 15 s.
        QSignalSpy spy(window_.get(), &TForm5::launchFinished);
        window_->ListView1DblClick();
        // -1000 marks a launch that never reported, and it differs from every code the tests
        // expect.
        if (spy.isEmpty() && !spy.wait(15000)) return -1000;
        // The first signal argument is the launch result, for example menu::kLaunchStarted or -1
        // when billing stops the start.
        return spy.takeFirst().at(0).toInt();
    }
    void WriteSysset(const std::string& key, const std::string& value) {
        std::string err;
        QVERIFY(IniWriteString(ConfigFilePath(home_), "sysset", key, value, &err) == 0);
    }
    // Stores the password only in the form ProtectPassword produces, and switches on the password
    // check through yespass.
    void SetPassword(const std::string& password) {
        std::string stored;
        QCOMPARE(menu::ProtectPassword(password, &stored), 0);
        WriteSysset("yespass", "1");
        WriteSysset("pass", stored);
    }

  private slots:
    void init() {
        dirs_ = std::make_unique<menutest::ScratchDir>();
        home_ = dirs_->Folder("menu");
        drive_g_ = dirs_->Folder("drive_g");
        drive_k_ = dirs_->Folder("drive_k");
        // Points XDG_CONFIG_HOME into the scratch tree so nothing looked up there during the run
        // comes from the real user's configuration.
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dirs_->Folder("xdg")));
        TDriveMap map;
        // Each letter maps to a device name and the folder without its trailing separator, e.g.
        // ".../drive_g/" becomes ".../drive_g".
        map['G'] = {"/dev/fakeg", drive_g_.substr(0, drive_g_.size() - 1)};
        map['K'] = {"/dev/fakek", drive_k_.substr(0, drive_k_.size() - 1)};
        std::string err;
        QVERIFY(WriteDriveMap(home_, map, &err) == 0);
        // Entry fields are name, path, args, pre-run and category, as the TGameEntry cases and
        // settingsRoundTrip show. G serves the server's D:, with three games in two categories; K
        // serves E: with one game, so four games load in all.
        menutest::WriteCatalogue(drive_g_, "D:\\",
                                 {{"Hero", "D:\\Games\\hero.exe", "", "", "网游"},
                                  {"Tank", "D:\\Games\\tank.exe", "", "", "单机"},
                                  {"Tank2", "D:\\Games\\tank2.exe.lnk", "", "", "单机"}},
                                 {"网游", "单机"});
        menutest::WriteCatalogue(drive_k_, "E:\\", {{"Chess", "E:\\chess.bat", "", "", "棋牌"}},
                                 {"棋牌"});
        // Gives Chess's path E:\chess.bat a real file under drive K's folder.
        menutest::WriteText(drive_k_ + "chess.bat", "");
        dialogs_ = std::make_unique<TDialogs>();
        dialogs_->SetNonInteractive(true);
        // Cleared so a case that sets no answer gets every dialog rejected.
        answer_ = nullptr;
        dialogs_seen_.clear();
    }

    void cleanup() {
        // The window was given a raw pointer to dialogs_, so it is destroyed first; the folders go
        // last because closing the window may still write there.
        window_.reset();
        dialogs_.reset();
        dirs_.reset();
    }

    // Button order is K's category first and then G's two, so categoryButton2 is G's second
    // category, holding Tank and Tank2.
    void windowShowsCataloguePerCategory() {
        MakeWindow();
        QCOMPARE(window_->windowTitle(), QString("澄川极速游戏共享游戏菜单"));
        QVERIFY(window_->windowFlags().testFlag(Qt::FramelessWindowHint));
        // The mapped drives, among the system's own where it has drive letters.
        std::vector<std::string> mapped;
        // Filtering keeps only the mapped letters, since on systems with drive letters driaa also
        // lists real drives; the comparison also fixes their order.
        for (const std::string& d : window_->driaa())
            if (d == "g:\\" || d == "k:\\") mapped.push_back(d);
        QCOMPARE(mapped, (std::vector<std::string>{"g:\\", "k:\\"}));
        // The tester stays alive through the category switch below, so the model's reset on the
        // click is checked for consistency too.
        QAbstractItemModelTester tester(List()->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Drives are read from the last letter down: K's category comes first.
        auto* b0 = window_->findChild<QToolButton*>("categoryButton0");
        auto* b2 = window_->findChild<QToolButton*>("categoryButton2");
        QVERIFY(b0 && b2);
        QCOMPARE(b0->text(), QString("棋牌"));
        QVERIFY(b0->font().bold());
        // No button has been clicked, so the first category's games show.
        QCOMPARE(ShownNames(), QStringList{QString::fromStdString("Chess" + kSuffix)});

        b2->click();
        QCOMPARE(ShownNames(), (QStringList{QString::fromStdString("Tank" + kSuffix),
                                            QString::fromStdString("Tank2" + kSuffix)}));
        // The tooltip has the name, then the path with the server's D: rewritten to the local G:,
        // then category and catalogue root: "D:\Games\tank.exe" becomes "G:\Games\tank.exe".
        QCOMPARE(List()->model()->index(0, 0).data(Qt::ToolTipRole).toString(),
                 QString::fromStdString("Tank" + kSuffix) + "\nG:\\Games\\tank.exe\n单机  D:\\");
        QVERIFY(!List()->model()->index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    }

    // Keys go to the focused widget, as a keyboard sends them.
    void searchFiltersAsYouTypeAndFindSaysWhenNothingMatches() {
        // The window must be active before typing, or focusWidget() could be null and the keys
        // would go nowhere.
        MakeWindow();
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        auto* edit = window_->findChild<QLineEdit*>("searchEdit");
        auto* drop = window_->findChild<QListWidget*>("searchDropDown");
        QCOMPARE(edit->placeholderText(), QString("输入游戏名称"));
        const QString tank = QString::fromStdString("Tank" + kSuffix);
        const QString tank2 = QString::fromStdString("Tank2" + kSuffix);
        const QString hero = QString::fromStdString("Hero" + kSuffix);
        auto drop_names = [&] {
            QStringList n;
            for (int i = 0; i < drop->count(); ++i) n << drop->item(i)->text();
            return n;
        };
        // Matching as the cases expect: letter case is ignored ("TAN", "hERo"), full-width input
        // finds the half-width name, and text with no match empties both the list and the
        // drop-down.
        const struct {
            const char* typed;
            QStringList shown;
        } cases[] = {
            {"TAN", {tank, tank2}},
            {"ｔａｎｋ２", {tank2}},
            {"hERo", {hero}},
            {"服务器", {}},
        };
        for (const auto& c : cases) {
            // Clearing and refocusing before each case keeps the previous typing from prefixing
            // the next.
            edit->clear();
            edit->setFocus();
            menutest::TypeText(QApplication::focusWidget(), QString::fromUtf8(c.typed));
            QCOMPARE(ShownNames(), c.shown);
            QCOMPARE(drop_names(), c.shown);  // the drop-down offers only matches
            // The drop-down is up only while it has something to offer.
            QCOMPARE(drop->isVisible(), !c.shown.isEmpty());
        }

        // Find with no match says so.
        dialogs_->ClearShown();
        // The last case left unmatched text in the box, so Return runs a find that reports exactly
        // one box.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(dialogs_->shown().size(), size_t(1));
        QCOMPARE(dialogs_->shown()[0].caption, QString("提示："));
        QVERIFY(dialogs_->shown()[0].text.contains("没有找到"));

        // Enter in the box finds, and the drop-down makes way for the result.
        edit->clear();
        // A prefix is enough to open the drop-down; Return then finds and hides it.
        QTest::keyClicks(QApplication::focusWidget(), "her");
        QVERIFY(drop->isVisible());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(!drop->isVisible());
        QCOMPARE(ShownNames(), QStringList{hero});

        // Choosing from the drop-down closes it and shows that game.
        edit->clear();
        QTest::keyClicks(QApplication::focusWidget(), "tank");
        // Down moves focus from the box into the drop-down with the first row current; Return
        // there puts the item's text into the box and gives focus back to it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QCOMPARE(QApplication::focusWidget(), drop);
        QCOMPARE(drop->currentRow(), 0);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(!drop->isVisible());
        QCOMPARE(edit->text(), tank);
        QCOMPARE(QApplication::focusWidget(), edit);
        QCOMPARE(ShownNames(), QStringList{tank});

        edit->clear();
        QTest::keyClicks(QApplication::focusWidget(), "tank");
        drop->setCurrentRow(1);
        // Emitting the signal directly takes the double-click path without depending on where row
        // 1 is drawn; row 1 is Tank2.
        emit drop->itemDoubleClicked(drop->item(1));
        QVERIFY(!drop->isVisible());
        QCOMPARE(ShownNames(), QStringList{tank2});

        // An emptied box brings back the category that was shown.
        while (!edit->text().isEmpty()) QTest::keyClick(edit, Qt::Key_Backspace);
        QCOMPARE(ShownNames(), QStringList{QString::fromStdString("Chess" + kSuffix)});
        QVERIFY(!drop->isVisible());
    }

    // Long names end in "…" within their label and show whole in the
    // tooltip; the category on show is marked.
    void longNamesElideAndTheCurrentCategoryIsMarked() {
        const std::string long_name =
            "超级无敌宇宙最长的游戏名字之终极典藏加强版 Deluxe Edition 2026";
        // Overwrites G's catalogue so G's first category, button 1, holds only the long name, and
        // its second only Hero.
        menutest::WriteCatalogue(drive_g_, "D:\\",
                                 {{long_name, "D:\\Games\\long.exe", "", "", "网游"},
                                  {"Hero", "D:\\Games\\hero.exe", "", "", "单机"}},
                                 {"网游", "单机"});
        MakeWindow();
        auto* b0 = window_->findChild<QToolButton*>("categoryButton0");  // 棋牌 (drive K)
        auto* b1 = window_->findChild<QToolButton*>("categoryButton1");
        auto* b2 = window_->findChild<QToolButton*>("categoryButton2");
        // Exactly one button is checked at a time, and a click moves the mark.
        QVERIFY(b0->isChecked() && !b1->isChecked() && !b2->isChecked());
        b1->click();
        QVERIFY(!b0->isChecked() && b1->isChecked() && !b2->isChecked());

        const QModelIndex item = List()->model()->index(0, 0);
        const QString whole = QString::fromStdString(long_name + kSuffix);
        QCOMPARE(item.data(Qt::DisplayRole).toString(), whole);
        QVERIFY(item.data(Qt::ToolTipRole).toString().startsWith(whole + "\n"));
        // The option is built as the view would build it, with the view's font and the item's
        // visual rect, so CaptionLines wraps and elides against the real width.
        QStyleOptionViewItem option;
        option.initFrom(List());
        option.rect = List()->visualRect(item);
        const QStringList lines = TMenuItemDelegate::CaptionLines(option, item);
        QVERIFY(!lines.isEmpty());
        QVERIFY2(lines.last().endsWith(QChar(0x2026)), qPrintable(lines.join('|')));
        const QFontMetrics fm(option.font);
        // Each line must fit the item's width, and the last must end in U+2026.
        for (const QString& l : lines)
            QVERIFY2(fm.horizontalAdvance(l) <= option.rect.width(), qPrintable(l));
        // As drawn (Chinese glyphs from a taller fallback font), the lines
        // stay within the item below its icon.
        const int drawn = fm.boundingRect(QRect(0, 0, option.rect.width(), 10000),
                                          Qt::AlignHCenter | Qt::AlignTop, lines.join('\n'))
                              .height();
        QVERIFY2(drawn <= option.rect.height() - List()->iconSize().height() - 8,
                 qPrintable(QString("%1 px for %2 lines").arg(drawn).arg(lines.size())));

        // Pending layout and paint events are processed first so the grabbed picture shows the
        // finished window.
        QApplication::processEvents();
        QVERIFY(menutest::SavePicture(window_->grab(), "menu-long-names.png"));
        b2->click();  // a short name stays whole
        const QModelIndex hero = List()->model()->index(0, 0);
        option.rect = List()->visualRect(hero);
        // Joining the lines gives back the whole name, so nothing was cut or elided.
        QCOMPARE(TMenuItemDelegate::CaptionLines(option, hero).join(""),
                 QString::fromStdString("Hero" + kSuffix));
    }

    // A drive that comes or goes reloads the catalogue under the customer's
    // eyes: the category they chose stays on show.
    void driveChangeKeepsTheChosenCategory() {
        MakeWindow();
        // The buttons are K's category then G's two, so index 2 is G's second category.
        window_->findChild<QToolButton*>("categoryButton2")->click();  // 单机 on drive G
        const QStringList shown = ShownNames();
        QCOMPARE(shown.size(), 2);
        // A new drive appears: its file adds a category in front of the others.
        const std::string drive_m = dirs_->Folder("drive_m");
        menutest::WriteCatalogue(drive_m, "F:\\", {{"Go", "F:\\go.exe", "", "", "棋类"}}, {"棋类"});
        // The current map is read back so G and K stay mapped when M is added.
        TDriveMap map = ReadDriveMap(home_);
        map['M'] = {"/dev/fakem", drive_m.substr(0, drive_m.size() - 1)};
        std::string err;
        QVERIFY(WriteDriveMap(home_, map, &err) == 0);
        // Called directly rather than waiting for its timer; letters read from M down put M's
        // category first, so G's category moves from button 2 to button 3.
        window_->CheckDrives();
        QCOMPARE(window_->GamePaes().showpages.front(), std::string("棋类"));
        QCOMPARE(ShownNames(), shown);
        auto* checked = window_->findChild<QToolButton*>("categoryButton3");
        QVERIFY(checked && checked->text() == QString("单机") && checked->isChecked());
        // The chosen category's drive goes: the first category shows.
        std::filesystem::remove_all(drive_g_);
        window_->CheckDrives();
        QCOMPARE(ShownNames(), QStringList{QString::fromStdString("Go" + kSuffix)});
    }

    void vanishedDriveReloadsTheCatalogue() {
        MakeWindow();
        // Three games on G plus Chess on K.
        QCOMPARE(window_->GamePaes().games.size(), size_t(4));
        std::filesystem::remove_all(drive_k_);
        window_->CheckDrives();  // what the 2-second look does
        // Only G's two categories remain, so there are just two buttons and no index 2; the first
        // category, Hero's, shows.
        QCOMPARE(window_->GamePaes().games.size(), size_t(3));
        QCOMPARE(window_->GamePaes().showpages, (std::vector<std::string>{"网游", "单机"}));
        QVERIFY(!window_->findChild<QToolButton*>("categoryButton2"));
        QCOMPARE(ShownNames().size(), 1);
    }

    // The link strip (what a build without WebEngine shows): the address as
    // a link, a click opens it with the default browser; no address, no link.
    void linkStripOpensThePageInTheBrowser() {
        std::vector<std::string> opened;
        // The callback stands for the browser opener and records each address it gets.
        TWebStrip strip(TWebStrip::Kind::kLink, [&](const std::string& a) { opened.push_back(a); });
        strip.resize(400, 26);
        strip.show();
        QVERIFY(QTest::qWaitForWindowExposed(&strip));
        QCOMPARE(strip.kind(), TWebStrip::Kind::kLink);
        QVERIFY(strip.link());
        strip.SetPage("http://127.0.0.1:1/news?a=1&b=<2>");
        // The label's rich text escapes &, < and >, yet the click below hands over the raw
        // address.
        QVERIFY(strip.link()->text().contains("a=1&amp;b=&lt;2&gt;"));
        // The click lands 4 px in, at mid-height, on the start of the link text.
        QTest::mouseClick(strip.link(), Qt::LeftButton, Qt::NoModifier, QPoint(4, strip.link()->height() / 2));
        QCOMPARE(opened, std::vector<std::string>{"http://127.0.0.1:1/news?a=1&b=<2>"});
        strip.SetPage("");
        QVERIFY(strip.link()->text().isEmpty());
        QTest::mouseClick(strip.link(), Qt::LeftButton, Qt::NoModifier, QPoint(4, strip.link()->height() / 2));
        // An empty page leaves no link, so the second click opens nothing.
        QCOMPARE(opened.size(), size_t(1));
    }

    // The window's strip shows menu/webpage: in the browser where this build
    // has one, else as a link that the menu's opener opens.
    void webStripShowsTheVendorPage() {
        // The browser's own sandbox refuses to run as root (CI does).
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        std::string err;
        QVERIFY(IniWriteString(ConfigFilePath(home_), "menu", "webpage", "http://127.0.0.1:1/strip", &err) == 0);
        QVERIFY(IniWriteString(ConfigFilePath(home_), "menu", "opener", home_ + "opener.exe", &err) == 0);
        // The opener is a recorder, so a click on the link leaves the address in its argument
        // file.
        WriteRecorder(home_ + "opener.exe");
        MakeWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        auto* strip = window_->findChild<TWebStrip*>("webStrip");
        QVERIFY(strip);
        QCOMPARE(strip->kind(), TWebStrip::BestKind());
        QCOMPARE(strip->page(), std::string("http://127.0.0.1:1/strip"));
        QVERIFY(strip->isVisible() && strip->width() > 100);
        // With a browser strip the page is in an embedded view and nothing goes through the
        // opener, so the test ends here.
        if (strip->kind() == TWebStrip::Kind::kBrowser) {
            QVERIFY(strip->findChild<QWidget*>("webView"));
            return;
        }
        QTest::mouseClick(strip->link(), Qt::LeftButton, Qt::NoModifier, QPoint(4, strip->link()->height() / 2));
        QCOMPARE(Recorded(home_ + "opener.exe"), QStringList{"http://127.0.0.1:1/strip"});
    }

    void doubleClickRunsPreRunThenLauncher() {
        // Both the launcher and the pre-run program are recorders, so each leaves an argument file
        // once it runs.
        WriteRecorder(home_ + "qvclienc.exe");
        WriteRecorder(drive_g_ + "prep.exe");
        menutest::WriteCatalogue(drive_g_, "D:\\",
                                 {{"Hero", "D:\\Games\\hero.exe", "", "D:\\prep.exe", "网游"}},
                                 {"网游"});
        menutest::WriteText(drive_g_ + "Games/hero.exe", "");
        MakeWindow();
        // Button 1 is G's first category, since K's category takes button 0.
        window_->findChild<QToolButton*>("categoryButton1")->click();
        Select(QString::fromStdString("Hero" + kSuffix));
        QCOMPARE(Launch(), int(menu::kLaunchStarted));
        QVERIFY(std::filesystem::exists(ArgsOf(drive_g_ + "prep.exe")));  // ran to its end first
        // The launcher gets the game's local path: the server's D:\Games\hero.exe read as G: and
        // resolved into drive G's folder.
        QCOMPARE(Recorded(home_ + "qvclienc.exe"), QStringList{NativeForm(drive_g_ + "Games/hero.exe")});
        QVERIFY(dialogs_->shown().empty());
        QVERIFY(dialogs_seen_.isEmpty());  // billing off: no start dialog
    }

    void shellFailureIsReported() {
        MakeWindow();
        window_->findChild<QToolButton*>("categoryButton2")->click();
        // The shortcut file is never created under drive G's folder, so the path cannot be found.
        Select(QString::fromStdString("Tank2" + kSuffix));  // a .exe.lnk goes to the shell
        QCOMPARE(Launch(), int(menu::kLaunchPathNotFound));
        QCOMPARE(dialogs_->shown().size(), size_t(1));
        QCOMPARE(dialogs_->shown()[0].caption, QString("提示："));
        // The system's text, then which game it is about.
        QCOMPARE(dialogs_->shown()[0].text,
                 QString::fromStdString("路径没找到！\n游戏：Tank2" + kSuffix +
                                        "（G:\\Games\\tank2.exe.lnk）"));
        // Nothing selected: nothing happens.
        List()->setCurrentIndex(QModelIndex());
        // Double-clicking with no current item adds no box.
        window_->ListView1DblClick();
        QCOMPARE(dialogs_->shown().size(), size_t(1));
    }

    // Nothing fails silently: one Chinese box per launch naming every
    // failure, and a line in the menu's log for each.
    void launchFailuresAreShownAndLogged() {
        const std::string ini = ConfigFilePath(home_);
        std::string err;
        const std::string launcher = home_ + "qvclienc.exe", opener = home_ + "opener.exe";
        QVERIFY(IniWriteString(ini, "menu", "opener", opener, &err) == 0);
        menutest::WriteText(drive_g_ + "Games/hero.exe", "");
        WriteRecorder(drive_g_ + "prep.exe");
        const struct {
            const char* name;
            TGameEntry game;    // on the server's D:, seen here as G:
            bool launcher;      // qvclienc.exe present
            bool opener;        // the opener present
            QStringList shown;  // parts of the one box's text
            bool started;       // the launcher or the opener ran
        } cases[] = {
            {"launcher missing",
             {"Hero", "D:\\Games\\hero.exe", "", "", "网游"},
             false,
             true,
             {"游戏启动程序无法运行", "qvclienc.exe", "找不到该程序"},
             true},
            {"launcher and opener missing",
             {"Hero", "D:\\Games\\hero.exe", "", "", "网游"},
             false,
             false,
             {"游戏启动程序无法运行", "无法打开游戏：找不到打开程序"},
             false},
            {"registry file skipped",
             {"Hero", "D:\\Games\\hero.exe", "", "D:\\fix.reg", "网游"},
             true,
             true,
             {"注册表文件没有导入", "fix.reg"},
             true},
            {"pre-run program missing",
             {"Hero", "D:\\Games\\hero.exe", "", "D:\\gone.exe", "网游"},
             true,
             true,
             {"启动游戏前要运行的程序无法运行", "gone.exe"},
             true},
            {"game file missing",
             {"Hero", "D:\\Games\\lost.exe", "", "D:\\prep.exe", "网游"},
             true,
             true,
             {"文件没找到！"},
             false},
        };
        // Each case rebuilds the catalogue and tool files, clears recorder output and the log, and
        // builds a new window, so no state carries over between cases.
        for (const auto& c : cases) {
            // A system without a .reg importer skips the file; Windows
            // always has one (regedit).
            if (!plat::default_reg_importer().empty() &&
                c.game.prerun.find(".reg") != std::string::npos)
                continue;
            menutest::WriteCatalogue(drive_g_, "D:\\", {c.game}, {"网游"});
            // The launcher is always removed first so each case starts with exactly the presence
            // it states.
            std::filesystem::remove(launcher);
            if (c.launcher) WriteRecorder(launcher);
            if (c.opener)
                WriteRecorder(opener);
            else
                std::filesystem::remove(opener);
            // Stale argument files are removed so started() sees only this case's run.
            for (const std::string& p : {launcher, opener}) std::filesystem::remove(ArgsOf(p));
            std::filesystem::remove(home_ + "menulog.txt");
            dialogs_->ClearShown();
            MakeWindow();
            window_->findChild<QToolButton*>("categoryButton1")->click();
            Select(QString::fromStdString("Hero" + kSuffix));
            // The result is ignored; each case is judged by the one box, the log lines and whether
            // anything started.
            Launch();
            QCOMPARE(dialogs_->shown().size(), size_t(1));
            QCOMPARE(dialogs_->shown()[0].caption, QString("提示："));
            const QString log = QString::fromStdString(menutest::ReadText(home_ + "menulog.txt"));
            for (const QString& part : c.shown) {
                QVERIFY2(dialogs_->shown()[0].text.contains(part),
                         qPrintable(c.name + (": " + part)));
                QVERIFY2(log.contains(part), qPrintable(QString(c.name) + ": log lacks " + part));
            }
            QVERIFY2(log.contains("Hero"), c.name);  // the line names the game
            auto started = [&] {
                return std::filesystem::exists(ArgsOf(launcher)) ||
                       std::filesystem::exists(ArgsOf(opener));
            };
            // A start is waited for up to 5 s, while an absence is checked over a shorter 300 ms
            // window.
            if (c.started)
                QVERIFY2(QTest::qWaitFor(started, 5000), c.name);
            else
                QVERIFY2(!QTest::qWaitFor(started, 300), c.name);
            // no pre-run for a missing game
            QVERIFY(!std::filesystem::exists(ArgsOf(drive_g_ + "prep.exe")));
            window_.reset();
        }
    }

    void billingStartDialogGatesTheFirstLaunch() {
        // Billing is on, with a settings password and a gamewei value the session must pick up.
        WriteSysset("yesjisi", "1");
        SetPassword("boss");
        WriteSysset("gamewei", "2.5");
        WriteRecorder(home_ + "qvclienc.exe");
        MakeWindow();
        window_->findChild<QToolButton*>("categoryButton0")->click();
        Select(QString::fromStdString("Chess" + kSuffix));

        // A rejected start dialog stops the launch with -1, leaves Fw() disabled and starts
        // nothing.
        answer_ = [](QDialog&) { return int(QDialog::Rejected); };
        QCOMPARE(Launch(), -1);
        QVERIFY(!window_->Fw().Enabled());
        QVERIFY(!std::filesystem::exists(ArgsOf(home_ + "qvclienc.exe")));

        // An accepted dialog with an empty amount is refused with one box, and the launch still
        // returns -1.
        answer_ = [](QDialog& d) {
            auto& s = dynamic_cast<TstartjisiForm1&>(d);
            s.ComboBox1->setCurrentText("");
            return int(QDialog::Accepted);
        };
        QCOMPARE(Launch(), -1);
        QCOMPARE(dialogs_->shown().size(), size_t(1));
        QCOMPARE(dialogs_->shown()[0].caption, QString("提示："));
        QVERIFY(dialogs_->shown()[0].text.contains("不是有效的数字"));
        QVERIFY(!window_->Fw().Enabled());

        answer_ = [](QDialog& d) {
            auto& s = dynamic_cast<TstartjisiForm1&>(d);
            s.ComboBox1->setCurrentText("5");
            return int(QDialog::Accepted);
        };
        // The amount 5 starts the session: rufei and yufei both take 5, and gamewei comes from the
        // config.
        QCOMPARE(Launch(), int(menu::kLaunchStarted));
        QVERIFY(window_->Fw().Enabled());
        QCOMPARE(window_->Fw().rufei(), 5.0);
        QCOMPARE(window_->Fw().yufei(), 5.0);
        QCOMPARE(window_->Fw().gamewei(), 2.5);
        QVERIFY(WaitForFile(ArgsOf(home_ + "qvclienc.exe")));

        // A session runs: no more start dialog.
        const int before = dialogs_seen_.size();
        // The earlier run's file is removed so WaitForFile sees the second launch.
        std::filesystem::remove(ArgsOf(home_ + "qvclienc.exe"));
        QCOMPARE(Launch(), int(menu::kLaunchStarted));
        QCOMPARE(dialogs_seen_.size(), before);
        QVERIFY(WaitForFile(ArgsOf(home_ + "qvclienc.exe")));
        // Three start dialogs, one for each launch before the session began and none for the
        // launch during it.
        QCOMPARE(dialogs_seen_,
                 (QStringList{"TstartjisiForm1", "TstartjisiForm1", "TstartjisiForm1"}));
    }

    void billingWarnsOnceWhenLittleIsLeft() {
        WriteSysset("yesjisi", "1");
        SetPassword("boss");
        WriteRecorder(home_ + "qvclienc.exe");
        // db lives on this function's stack while window_ is a member, so the explicit reset below
        // keeps the window from outliving it until cleanup.
        TDataModule1 db;
        QCOMPARE(db.DataModuleCreate(home_, kDefaultDbPassword), 0);
        MakeWindow(&db);
        window_->findChild<QToolButton*>("categoryButton0")->click();
        Select(QString::fromStdString("Chess" + kSuffix));
        answer_ = [](QDialog& d) {
            auto& s = dynamic_cast<TstartjisiForm1&>(d);
            // An amount of 0.2 is accepted, and one billing tick with it is enough to raise the
            // warning.
            s.ComboBox1->setCurrentText("0.2");
            return int(QDialog::Accepted);
        };
        QCOMPARE(Launch(), int(menu::kLaunchStarted));
        // No warning shows at start; one tick sets the text, sets tisi() and copies the text into
        // the label.
        QVERIFY(window_->warning_text().isEmpty());
        window_->BillingTimerTick();
        QCOMPARE(window_->warning_text(), QString("您的时间差不多到了，如果继续请到吧台充值"));
        QVERIFY(window_->Fw().tisi());
        QCOMPARE(window_->findChild<QLabel*>("billingWarningLabel")->text(),
                 window_->warning_text());
        window_.reset();  // ends the session's record while the database is open
    }

    void passwordGuardsTheSettings() {
        WriteSysset("yespass", "1");
        WriteSysset("pass", "old");  // written by an earlier version in clear
        MakeWindow();
        // Wrong password, an extra character, a cancelled prompt: nothing opens.
        for (const char* typed : std::initializer_list<const char*>{"wrong", "old1", nullptr}) {
            answer_ = [typed](QDialog& d) {
                auto* p = dynamic_cast<TinpassForm1*>(&d);
                // The pointer form of dynamic_cast gives null for any other dialog, so only the
                // password prompt is ever answered.
                if (!p || !typed) return int(QDialog::Rejected);
                p->PassEdit->setText(typed);
                return int(QDialog::Accepted);
            };
            window_->SettingsButtonClick();
        }
        // Only the prompt ran each time; the settings dialog never opened and no box was shown.
        QCOMPARE(dialogs_seen_, (QStringList{"TinpassForm1", "TinpassForm1", "TinpassForm1"}));
        QVERIFY(dialogs_->shown().empty());

        // The right one opens the settings; saving protects the clear value.
        bool masked = false, box_empty = false;
        answer_ = [&](QDialog& d) {
            if (auto* p = dynamic_cast<TinpassForm1*>(&d)) {
                masked = p->PassEdit->echoMode() == QLineEdit::Password;
                p->PassEdit->setText("old");
                return int(QDialog::Accepted);
            }
            // The reference form of dynamic_cast throws std::bad_cast if a dialog other than the
            // settings one shows up here.
            auto& s = dynamic_cast<TsetForm1&>(d);
            box_empty = s.PassEdit->text().isEmpty();  // the password is never shown
            // Whether the dialog is accepted follows Save's result, as the real settings dialog's
            // does.
            return s.Save() == 0 ? int(QDialog::Accepted) : int(QDialog::Rejected);
        };
        window_->SettingsButtonClick();
        QVERIFY(masked);
        QVERIFY(box_empty);
        QCOMPARE(dialogs_seen_.last(), QString("TsetForm1"));
        const std::string pass = IniReadString(ConfigFilePath(home_), "sysset", "pass", "");
        // After saving, the clear "old" is stored in protected form and still checks as the right
        // password, while a prefix does not.
        QVERIFY(menu::IsProtectedPassword(pass));
        QVERIFY(menu::CheckSettingsPassword(home_, "old"));
        QVERIFY(!menu::CheckSettingsPassword(home_, "ol"));
    }

    void settingsRoundTrip() {
        WriteSysset("yesjisi", "1");
        WriteSysset("bordbmp", "G:\\pics\\back.jpg");
        std::string err;
        // Semicolon fields are name, path, args, pre-run and category; gamepage lists the
        // category.
        QVERIFY(IniWriteString(ConfigFilePath(home_), "pagea", "a0", "Mine;C:\\mine.exe;-x;;本地;",
                               &err) == 0);
        QVERIFY(IniWriteString(ConfigFilePath(home_), "gamepage", "a0", "本地", &err) == 0);

        TsetForm1 dlg(home_, dialogs_.get());
        dlg.Load();
        QCOMPARE(dlg.windowTitle(), QString("设置系统："));
        QCOMPARE(dlg.size(), QSize(745, 468));
        QCOMPARE(dlg.Pages->tabText(0), QString("系统设置"));
        QCOMPARE(dlg.Pages->tabText(1), QString("菜单设置"));
        QVERIFY(dlg.BillingBox->isChecked());
        QVERIFY(dlg.BillingBox->isVisibleTo(&dlg));  // billing is turned on here, behind the password
        QVERIFY(!dlg.AutoRunBox->isChecked());
        QCOMPARE(dlg.BackgroundEdit->text(), QString("G:\\pics\\back.jpg"));
        QCOMPARE(dlg.Editor->model()->rowCount(), 1);

        dlg.BottomBox->setChecked(true);
        dlg.NeedPassBox->setChecked(true);
        dlg.PassEdit->setText("secret");
        dlg.PassConfirmEdit->setText("secret");
        // SetNextAnswer feeds the file chooser the path that BackgroundButton then puts in the
        // background setting.
        dialogs_->SetNextAnswer("/pics/new.bmp");
        dlg.BackgroundButton->click();
        QCOMPARE(dlg.Save(), 0);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));

        TClientConfig cfg = LoadClientConfig(home_);
        // BottomBox maps to dixian and NeedPassBox to yespass; billing is written back unchanged.
        QVERIFY(cfg.yesjisi);  // written back as read
        QVERIFY(cfg.dixian);
        QVERIFY(cfg.yespass);
        QVERIFY(!cfg.autoexec);
        QCOMPARE(cfg.bordbmp, std::string("/pics/new.bmp"));
        QVERIFY(menu::PasswordMatches(cfg.pass, "secret"));
        QCOMPARE(cfg.games.size(), size_t(1));
        QCOMPARE(cfg.games[0].args, std::string("-x"));
        QCOMPARE(cfg.categories, std::vector<std::string>{"本地"});
        // Sections the dialog does not edit, such as drivemap, survive its save.
        QVERIFY(IniReadString(ConfigFilePath(home_), "drivemap", "G", "") !=
                "");  // other sections kept

        // An empty password box keeps the stored password.
        TsetForm1 again(home_, dialogs_.get());
        again.Load();
        QCOMPARE(again.Save(), 0);
        QCOMPARE(LoadClientConfig(home_).pass, cfg.pass);
    }

    void autoRunIsWrittenAtOnceAndLeaveWritesNothingElse() {
        TsetForm1 dlg(home_, dialogs_.get());
        dlg.Load();
        // Toggling the box writes autoexec and the "qvshar" autostart entry at once, with no Save.
        dlg.AutoRunBox->setChecked(true);
        QVERIFY(IniReadBool(ConfigFilePath(home_), "sysset", "autoexec", false));
        QVERIFY(plat::autostart_exists("qvshar"));
        dlg.AutoRunBox->setChecked(false);
        dlg.BottomBox->setChecked(true);
        dlg.LeaveButton->click();
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
        QVERIFY(!plat::autostart_exists("qvshar"));
        // The "?" default tells an absent key from a written "0"; BottomBox was changed before
        // Leave, yet dixian stays unwritten.
        QCOMPARE(IniReadString(ConfigFilePath(home_), "sysset", "autoexec", "?"), std::string("0"));
        QVERIFY(!IniReadBool(ConfigFilePath(home_), "sysset", "dixian", false));
    }

    void refusedWriteKeepsTheDialogOpen() {
        const std::string ini = ConfigFilePath(home_);
        std::filesystem::remove(ini);
        // A folder in the config file's place makes the write fail.
        std::filesystem::create_directories(ini);  // a folder where the file should be
        TsetForm1 dlg(home_, dialogs_.get());
        dlg.Load();
        dlg.show();
        // A failed save returns a negative code, keeps the dialog open and shows one box.
        QVERIFY(dlg.Save() < 0);
        QVERIFY(dlg.isVisible());
        QCOMPARE(dialogs_->shown().size(), size_t(1));
        QVERIFY(dialogs_->shown()[0].text.startsWith(QStringLiteral("无法写入文件：")));
    }
};

// QTEST_MAIN creates the QApplication and runs every private slot in turn; the .moc include is
// needed because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(MenuGuiTest)
#include "MenuGuiTest.moc"
