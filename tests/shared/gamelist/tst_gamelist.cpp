// The catalogue editor driven through its real widgets, both variants.
#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStringListModel>
#include <QTableView>
#include <QtTest>

#include "shared/gamelist/Dialogs.h"
#include "shared/gamelist/GameListEditor.h"

namespace {

// Builds an entry with args fixed to "-w" and an empty pre-run; the aggregate order is name, path,
// args, prerun, category, which is the order Same compares and the order the literal
// TGameEntry{"one", "", "", "D:\\pre.bat", "typed"} below relies on.
TGameEntry Game(const char* name, const char* path, const char* cat) {
    return TGameEntry{name, path, "-w", "", cat};
}

// Small fixture: an editor of one variant with handles on its controls.
struct Page {
    // dialogs is declared before editor so it is constructed first; members are built in
    // declaration order, and editor's constructor is handed its address.
    TDialogs dialogs;
    TGameListEditor editor;
    QLineEdit* name;
    QLineEdit* path;
    QLineEdit* args;
    QLineEdit* prerun;
    QComboBox* combo;
    QTableView* games;
    QLineEdit* cat_edit;
    QListView* cats;

    // Each control is found by object name; findChild returns null for a name that does not match,
    // so a renamed widget shows up as a crash in the test that uses it.
    explicit Page(TGameListVariant v) : editor(v, &dialogs) {
        dialogs.SetNonInteractive(true);
        name = editor.findChild<QLineEdit*>("gameNameEdit");
        path = editor.findChild<QLineEdit*>("gamePathEdit");
        args = editor.findChild<QLineEdit*>("gameArgsEdit");
        prerun = editor.findChild<QLineEdit*>("gamePreRunEdit");
        combo = editor.findChild<QComboBox*>("gameCategoryCombo");
        games = editor.findChild<QTableView*>("gameList");
        cat_edit = editor.findChild<QLineEdit*>("categoryEdit");
        cats = editor.findChild<QListView*>("categoryList");
    }
    // The button is looked up again on every call; a QTest click fires clicked() just as a user's
    // click would.
    void Click(const char* button) {
        QTest::mouseClick(editor.findChild<QPushButton*>(button), Qt::LeftButton);
    }
    // A real click on the row's first cell.
    void SelectGame(int row) {
        // The view must be shown and exposed before clicking, because visualRect only yields a
        // real position once the table is laid out; the click goes to the viewport, which is the
        // widget that receives the table's mouse events.
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        const QRect r = games->visualRect(games->model()->index(row, 0));
        QTest::mouseClick(games->viewport(), Qt::LeftButton, {}, r.center());
    }
    void SelectCategory(int row) {
        // Selects through the selection model instead of a mouse click, so no window has to be
        // shown.
        cats->selectionModel()->select(cats->model()->index(row, 0),
                                       QItemSelectionModel::ClearAndSelect);
    }
    QStringList Choices() const {
        QStringList l;
        for (int i = 0; i < combo->count(); ++i) l << combo->itemText(i);
        return l;
    }
    // Categories and Games both call Collect and keep one of its two outputs, so each call reads
    // the editor's state as it is at that moment.
    std::vector<std::string> Categories() const {
        std::vector<TGameEntry> g;
        std::vector<std::string> c;
        editor.Collect(&g, &c);
        return c;
    }
    std::vector<TGameEntry> Games() const {
        std::vector<TGameEntry> g;
        std::vector<std::string> c;
        editor.Collect(&g, &c);
        return g;
    }
};

// Maps D to dir, a scratch folder holding files: the editor checks that a
// shared drive's file is there, and an unmapped D: is the machine's own
// drive on a system with drive letters.
bool MapDriveD(Page& p, const QTemporaryDir& dir, std::initializer_list<const char*> files) {
    // Each listed file is created empty and closed when the QFile leaves scope; false if any
    // cannot be created.
    for (const char* f : files) {
        QFile file(dir.path() + "/" + f);
        if (!file.open(QIODevice::WriteOnly)) return false;
    }
    // D: now stands for dir, so a shared-drive entry such as D:\1.exe names dir/1.exe.
    p.editor.SetDriveMap(TDriveMap{{'D', {"/dev/sdb1", dir.path().toStdString()}}});
    return true;
}

bool Same(const TGameEntry& a, const TGameEntry& b) {
    return a.name == b.name && a.path == b.path && a.args == b.args && a.prerun == b.prerun &&
           a.category == b.category;
}

}  // namespace

class TestGameList : public QObject {
    Q_OBJECT
  private slots:
    void modelPassesTesterThroughEdits();
    void fillThenCollectKeepsOrderAndFields();
    void addModifyDeleteGames();
    void modifyKeepsTheRowsIcon();
    void nameEditableOnlyOnClient();
    void categoryRules_data();
    void categoryRules();
    void deletedCategoryStaysOfferedUntilNextAdd();
    void browseFillsTheBoxNextToTheButton();
    void chosenOrTypedPathIsStoredInTheDriveLetterForm_data();
    void chosenOrTypedPathIsStoredInTheDriveLetterForm();
};

void TestGameList::modelPassesTesterThroughEdits() {
    TGameListModel model(TGameListVariant::kClient);
    // With QtTest reporting, any broken row or index signal during the edits below fails this
    // test. Trace: SetGames gives [a,b], Append [a,b,c], Replace(1) [a,b2,c], Remove(0) [b2,c],
    // and the rename gives [renamed,c], so row 1 column 4 is c's category "z".
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.SetGames({Game("a", "C:\\a.exe", "x"), Game("b", "C:\\b.exe", "y")}, {});
    model.Append(Game("c", "C:\\c.exe", "z"), QIcon());
    model.Replace(1, Game("b2", "C:\\b2.exe", "y"));
    model.Remove(0);
    QVERIFY(model.setData(model.index(0, 0), QStringLiteral("renamed"), Qt::EditRole));
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.data(model.index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("renamed"));
    QCOMPARE(model.data(model.index(1, 4), Qt::DisplayRole).toString(), QStringLiteral("z"));
    // The five column captions in order: name, path, command line, run before starting, category.
    const QStringList captions{"名称", "路径", "命令行", "启动游戏前先运行", "游戏类别"};
    for (int c = 0; c < 5; ++c)
        QCOMPARE(model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), captions[c]);
}

void TestGameList::fillThenCollectKeepsOrderAndFields() {
    Page p(TGameListVariant::kServer);
    // Non-ASCII text and an empty category must survive the Fill and Collect round trip unchanged.
    const std::vector<TGameEntry> games{Game("魔兽", "D:\\war3\\war3.exe", "网游"),
                                        Game("cs", "E:\\cs.lnk", "")};
    p.editor.Fill(games, {"网游", "单机"});
    const std::vector<TGameEntry> back = p.Games();
    QCOMPARE(back.size(), size_t(2));
    QVERIFY(Same(back[0], games[0]) && Same(back[1], games[1]));
    // Categories come back in the order Fill received them, not sorted.
    QCOMPARE(p.Categories(), (std::vector<std::string>{"网游", "单机"}));
    QCOMPARE(p.editor.PageCaption(), QStringLiteral("游戏菜单"));
    // The category column is 60 wide on the server and 80 on the client.
    QCOMPARE(p.games->columnWidth(4), 60);
    Page c(TGameListVariant::kClient);
    QCOMPARE(c.editor.PageCaption(), QStringLiteral("菜单设置"));
    QCOMPARE(c.games->columnWidth(4), 80);
}

void TestGameList::addModifyDeleteGames() {
    Page p(TGameListVariant::kServer);
    QTemporaryDir d;
    // pre.bat must exist too, because the server checks the pre-run box against the shared drive
    // just as it checks the path.
    QVERIFY(MapDriveD(p, d, {"1.exe", "pre.bat"}));
    p.editor.SetSharedDrives("D");
    p.editor.Fill({Game("one", "D:\\1.exe", "A")}, {"A"});

    // Delete and modify without a selection do nothing.
    p.Click("gameDeleteButton");
    // The name box is changed first to show that Modify without a selection ignores the boxes.
    p.name->setText("x");
    p.Click("gameModifyButton");
    QCOMPARE(p.Games().size(), size_t(1));
    QCOMPARE(p.Games()[0].name, std::string("one"));

    // Add takes the boxes as they stand: empty fields and a repeated name pass.
    p.name->setText("one");
    p.path->clear();
    p.args->clear();
    p.prerun->setText("D:\\pre.bat");
    // setEditText makes "typed" the category even though it is not one of the offered choices.
    p.combo->setEditText("typed");
    p.Click("gameAddButton");
    QCOMPARE(p.Games().size(), size_t(2));
    QVERIFY(Same(p.Games()[1], TGameEntry{"one", "", "", "D:\\pre.bat", "typed"}));

    // Selecting a row copies it into the five boxes.
    p.SelectGame(0);
    QCOMPARE(p.name->text(), QStringLiteral("one"));
    QCOMPARE(p.path->text(), QStringLiteral("D:\\1.exe"));
    QCOMPARE(p.args->text(), QStringLiteral("-w"));
    // Empty because Game() leaves the pre-run field blank.
    QCOMPARE(p.prerun->text(), QString());
    QCOMPARE(p.combo->currentText(), QStringLiteral("A"));

    // Modify rewrites the selected row only.
    p.args->setText("-opengl");
    p.Click("gameModifyButton");
    QCOMPARE(p.Games()[0].args, std::string("-opengl"));
    // Row 1 keeps its pre-run, which shows that Modify touched only row 0.
    QCOMPARE(p.Games()[1].prerun, std::string("D:\\pre.bat"));

    // Delete removes the selected row at once and leaves the boxes alone.
    p.SelectGame(1);
    p.name->setText("typed");
    p.Click("gameDeleteButton");
    QCOMPARE(p.Games().size(), size_t(1));
    QCOMPARE(p.name->text(), QStringLiteral("typed"));
    QCOMPARE(p.Games()[0].args, std::string("-opengl"));
}

void TestGameList::modifyKeepsTheRowsIcon() {
    Page p(TGameListVariant::kServer);
    QStringList asked;
    QPixmap red(16, 16), blue(16, 16);
    red.fill(Qt::red);
    blue.fill(Qt::blue);
    // Records every path the editor asks an icon for. The red and blue pixmaps differ, so an icon
    // rebuilt from the new path would carry a new cacheKey.
    p.editor.SetIconLookup([&](const std::string& path) {
        asked << QString::fromStdString(path);
        return QIcon(path == "D:\\red.exe" ? red : blue);
    });
    QTemporaryDir d;
    QVERIFY(MapDriveD(p, d, {"red.exe", "blue.exe"}));
    p.editor.SetSharedDrives("D");
    p.editor.Fill({Game("g", "D:\\red.exe", "")}, {});
    const qint64 before = p.editor.model()->Icon(0).cacheKey();
    p.SelectGame(0);
    p.path->setText("D:\\blue.exe");
    p.Click("gameModifyButton");
    QCOMPARE(p.Games()[0].path, std::string("D:\\blue.exe"));
    // Same cacheKey and only one lookup recorded: Modify keeps the icon taken at Fill even though
    // the path changed to blue.exe.
    QCOMPARE(p.editor.model()->Icon(0).cacheKey(), before);
    QCOMPARE(asked, QStringList{"D:\\red.exe"});
    // A new row asks for its own icon.
    p.Click("gameAddButton");
    QCOMPARE(asked.last(), QStringLiteral("D:\\blue.exe"));
}

void TestGameList::nameEditableOnlyOnClient() {
    for (TGameListVariant v : {TGameListVariant::kServer, TGameListVariant::kClient}) {
        Page p(v);
        p.editor.Fill({Game("old", "D:\\a.exe", "")}, {});
        QAbstractItemModel* m = p.games->model();
        const bool client = v == TGameListVariant::kClient;
        // The name cell is editable only on the client; the path cell is read-only in both
        // variants.
        QCOMPARE(bool(m->flags(m->index(0, 0)) & Qt::ItemIsEditable), client);
        QVERIFY(!(m->flags(m->index(0, 1)) & Qt::ItemIsEditable));
        // On the server setData refuses the edit and returns false, so the collected name stays
        // "old".
        QCOMPARE(m->setData(m->index(0, 0), QStringLiteral("new"), Qt::EditRole), client);
        QCOMPARE(p.Games()[0].name, std::string(client ? "new" : "old"));
    }
}

void TestGameList::categoryRules_data() {
    QTest::addColumn<bool>("client");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("choicesAfterFill");
    QTest::addColumn<QStringList>("linesAfterAdd");
    QTest::addColumn<QString>("comboTextAfterAdd");
    // Columns: the variant, the text typed into the category box, the drop-down items after Fill,
    // the categories collected after the add click, and the combo's text afterwards. Blank-only
    // text adds nothing, and a leading blank is kept as typed rather than trimmed.
    const QStringList two{"网游", "单机"};
    QTest::newRow("server fill offers categories")
        << false << "休闲" << two << QStringList{"网游", "单机", "休闲"} << "网游";
    QTest::newRow("server blanks only change nothing") << false << "   " << two << two << "网游";
    QTest::newRow("server leading blank kept")
        << false << " 对战" << two << QStringList{"网游", "单机", " 对战"} << "网游";
    QTest::newRow("client fill offers nothing")
        << true << "休闲" << QStringList{} << QStringList{"网游", "单机", "休闲"} << "网游";
    QTest::newRow("client blanks keep it empty") << true << " " << QStringList{} << two << "";
}

void TestGameList::categoryRules() {
    QFETCH(bool, client);
    QFETCH(QString, typed);
    QFETCH(QStringList, choicesAfterFill);
    QFETCH(QStringList, linesAfterAdd);
    QFETCH(QString, comboTextAfterAdd);
    Page p(client ? TGameListVariant::kClient : TGameListVariant::kServer);
    p.editor.Fill({}, {"网游", "单机"});
    QCOMPARE(p.Choices(), choicesAfterFill);
    // value(0) of an empty list is an empty string, so the client combo must show nothing after
    // Fill.
    QCOMPARE(p.combo->currentText(), choicesAfterFill.value(0));
    p.cat_edit->setText(typed);
    p.Click("categoryAddButton");
    QStringList lines;
    for (const std::string& c : p.Categories()) lines << QString::fromStdString(c);
    QCOMPARE(lines, linesAfterAdd);
    // The drop-down is refilled only by an actual add.
    QCOMPARE(p.Choices(), lines.size() > 2 ? lines : choicesAfterFill);
    QCOMPARE(p.combo->currentText(), comboTextAfterAdd);
}

void TestGameList::deletedCategoryStaysOfferedUntilNextAdd() {
    Page p(TGameListVariant::kServer);
    // The game names 单机, the category that is deleted below.
    p.editor.Fill({Game("g", "D:\\g.exe", "单机")}, {"网游", "单机"});
    p.Click("categoryDeleteButton");  // no selection: nothing
    QCOMPARE(p.Categories().size(), size_t(2));
    p.SelectCategory(1);
    p.Click("categoryDeleteButton");
    QCOMPARE(p.Categories(), std::vector<std::string>{"网游"});
    // The deleted 单机 is still offered by the drop-down until the next add refills it from the
    // current list.
    QCOMPARE(p.Choices(), (QStringList{"网游", "单机"}));
    QCOMPARE(p.Games()[0].category, std::string("单机"));  // games keep naming it
    p.cat_edit->setText("休闲");
    p.Click("categoryAddButton");
    QCOMPARE(p.Choices(), (QStringList{"网游", "休闲"}));
}

void TestGameList::browseFillsTheBoxNextToTheButton() {
    Page p(TGameListVariant::kClient);
    p.path->setText("keep");
    // Answers are queued in order: the first browse gets a.exe, the pre-run browse gets pre.bat,
    // and the third browse gets "", which acts as a cancel and leaves the box as it was.
    p.dialogs.SetNextAnswer("/games/a.exe");
    p.dialogs.SetNextAnswer("/games/pre.bat");
    p.dialogs.SetNextAnswer("");  // cancelled
    p.Click("browseProgramButton");
    p.Click("browsePreRunButton");
    QCOMPARE(p.path->text(), QStringLiteral("/games/a.exe"));
    QCOMPARE(p.prerun->text(), QStringLiteral("/games/pre.bat"));
    p.Click("browseProgramButton");
    QCOMPARE(p.path->text(), QStringLiteral("/games/a.exe"));
}

void TestGameList::chosenOrTypedPathIsStoredInTheDriveLetterForm_data() {
    QTest::addColumn<bool>("server");
    QTest::addColumn<QString>("chosen");  // "@" stands for the test's mount folders
    QTest::addColumn<QString>("stored");  // both boxes; "" = refused, boxes unchanged
    QTest::addColumn<QString>("why");     // what the refusal says besides the path
    // D and E are mapped to mount folders; only D is a shared disk of the
    // server. The files x.exe and y.exe exist.
    QTest::newRow("server: inside D") << true << "@/d/games/x.exe"
                                      << "D:\\games\\x.exe" << "";
    QTest::newRow("server: E is not shared") << true << "@/e/y.exe"
                                             << "" << "不在共享盘上";
    QTest::newRow("server: outside every drive") << true << "/usr/bin/z.exe"
                                                 << "" << "不在共享盘上";
    QTest::newRow("server: letter form, lower case, slashes") << true << "d:/games/x.exe"
                                                              << "D:\\games\\x.exe" << "";
    QTest::newRow("server: letter form of E") << true << "E:\\y.exe"
                                              << "" << "不在共享盘上";
    QTest::newRow("server: no such file on D") << true << "D:\\games\\typo.exe"
                                               << "" << "共享盘上没有这个文件：D:\\games\\typo.exe";
    QTest::newRow("server: no such file, native") << true << "@/d/games/typo.exe"
                                                  << "" << "共享盘上没有这个文件";
    QTest::newRow("client: inside D") << false << "@/d/games/x.exe"
                                      << "D:\\games\\x.exe" << "";
    QTest::newRow("client: inside E") << false << "@/e/y.exe"
                                      << "E:\\y.exe" << "";
    QTest::newRow("client: a local program stays") << false << "/usr/bin/z.exe"
                                                   << "/usr/bin/z.exe" << "";
}

// "浏览.." and a path typed by hand followed by "添加" or "修改" are one rule:
// the same form is stored, the same paths refused with the reason.
void TestGameList::chosenOrTypedPathIsStoredInTheDriveLetterForm() {
    QFETCH(bool, server);
    QFETCH(QString, chosen);
    QFETCH(QString, stored);
    QFETCH(QString, why);
#ifdef Q_OS_WIN
    if (chosen.startsWith(QLatin1Char('@')))
        QSKIP("a folder standing for a drive (a path under it shown by its letter) is a POSIX "
              "mount folder; on Windows a shared disk is a drive letter of its own (the "
              "letter-form rows)");
#endif
    QTemporaryDir mnt;
    QVERIFY(mnt.isValid());
    // Layout: mnt/d/games/x.exe and mnt/e/y.exe; typo.exe is never created.
    QVERIFY(QDir().mkpath(mnt.path() + "/d/games") && QDir().mkpath(mnt.path() + "/e"));
    for (const char* f : {"/d/games/x.exe", "/e/y.exe"}) {
        QFile file(mnt.path() + f);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    chosen.replace(QLatin1Char('@'), mnt.path());
    Page p(server ? TGameListVariant::kServer : TGameListVariant::kClient);
    // E's folder ends in a slash and D's does not; both must map the same way, for example
    // mnt/e/y.exe to E:\y.exe on the client.
    p.editor.SetDriveMap(TDriveMap{{'D', {"/dev/sdb1", (mnt.path() + "/d").toStdString()}},
                                   {'E', {"/srv/e.img", (mnt.path() + "/e/").toStdString()}}});
    p.editor.SetSharedDrives("D");
    // Only paths starting with '/' (mount rows after '@' is replaced, and /usr/bin/z.exe) also go
    // through the browse buttons.
    const bool typed_form = !chosen.startsWith(QLatin1Char('/'));
    auto refused = [&](const QString& box_text) {
        QCOMPARE(box_text, QStringLiteral("before"));
        QCOMPARE(p.dialogs.shown().size(), size_t(1));
        const QString text = p.dialogs.shown()[0].text;
        QVERIFY2(text.contains(why), qPrintable(text));
        if (why.contains(QStringLiteral("不在共享盘上")))
            QVERIFY2(text.contains(chosen) && text.contains(QStringLiteral("D:\\")), qPrintable(text));
    };
    if (!typed_form) {
        for (const char* button : {"browseProgramButton", "browsePreRunButton"}) {
            QLineEdit* box = QString::fromLatin1(button).contains("PreRun") ? p.prerun : p.path;
            box->setText("before");
            // Cleared for each button, so each browse is counted from zero.
            p.dialogs.ClearShown();
            p.dialogs.SetNextAnswer(chosen);
            p.Click(button);
            if (stored.isEmpty()) {
                refused(box->text());
            } else {
                QCOMPARE(box->text(), stored);
                QVERIFY(p.dialogs.shown().empty());
            }
        }
    }
    // Typed into either box, then added, then modified in place.
    for (const char* box_name : {"path", "prerun"}) {
        const bool prerun = QString::fromLatin1(box_name) == "prerun";
        // Empties the list, so each box's run starts with no rows.
        p.editor.Fill({}, {});
        p.dialogs.ClearShown();
        p.name->setText("g");
        // Only one box carries the chosen text; the other stays empty, which Add accepts, as
        // addModifyDeleteGames shows.
        p.path->setText(prerun ? QString() : chosen);
        p.prerun->setText(prerun ? chosen : QString());
        p.Click("gameAddButton");
        if (stored.isEmpty()) {
            QCOMPARE(p.Games().size(), size_t(0));
            QCOMPARE(p.dialogs.shown().size(), size_t(1));
            QVERIFY2(p.dialogs.shown()[0].text.contains(why), qPrintable(p.dialogs.shown()[0].text));
            // Modify refuses it the same way and leaves the row as it was.
            p.editor.Fill({Game("g", "", "")}, {});
            p.SelectGame(0);
            (prerun ? p.prerun : p.path)->setText(chosen);
            p.Click("gameModifyButton");
            QCOMPARE(p.Games()[0].path, std::string());
            QCOMPARE(p.Games()[0].prerun, std::string());
            QCOMPARE(p.dialogs.shown().size(), size_t(2));
            continue;
        }
        QVERIFY(p.dialogs.shown().empty());
        QCOMPARE(p.Games().size(), size_t(1));
        // An accepted path is stored in its letter form, and the box is rewritten to that same
        // form.
        QCOMPARE(QString::fromStdString(prerun ? p.Games()[0].prerun : p.Games()[0].path), stored);
        QCOMPARE((prerun ? p.prerun : p.path)->text(), stored);
    }
}

QTEST_MAIN(TestGameList)
#include "tst_gamelist.moc"
