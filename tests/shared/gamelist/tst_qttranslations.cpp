// What the operator reads that comes from Qt itself: the buttons and texts of
// its dialogs are Chinese once the shared loader ran, and a Chinese font is
// installed so no caption shows as boxes.
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "shared/gamelist/QtTranslations.h"

class TestQtTranslations : public QObject {
    Q_OBJECT
  private slots:
    void chineseFontCoversTheCaptions();
    void qtsOwnDialogsSpeakChinese();
};

void TestQtTranslations::chineseFontCoversTheCaptions() {
#ifdef Q_OS_WIN
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        QSKIP("Qt's offscreen platform on Windows lists no font of the system, only Qt's own font "
              "folder; the window programs' Chinese text is checked on the windows platform "
              "(windows.gui tests)");
#endif
    // Only the first Simplified Chinese family is checked. inFont looks at that font alone, so a
    // glyph that would come from a fallback font does not count.
    const QStringList families = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    QVERIFY2(!families.isEmpty(), "no Simplified Chinese font installed (scripts/install-deps.sh)");
    const QFontMetrics m{QFont(families.first())};
    for (const QChar c : QStringLiteral("澄川极速游戏共享启动服务停止更新文件网络速度退出虑似盘"))
        QVERIFY2(m.inFont(c), qPrintable(QStringLiteral("no glyph for ") + c));
}

void TestQtTranslations::qtsOwnDialogsSpeakChinese() {
    // The loader must succeed, and it runs before any dialog is built here, so the standard
    // buttons below are created with its translations in place.
    QVERIFY(LoadQtTranslations(QCoreApplication::instance()));
    QMessageBox box(QMessageBox::Question, QStringLiteral("提示："), QStringLiteral("确定吗？"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    QCOMPARE(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
    // The '&' mnemonic is removed and only the first character is compared, so extra text after 是
    // or 否 does not matter.
    QCOMPARE(box.button(QMessageBox::Yes)->text().remove(QLatin1Char('&')).left(1),
             QStringLiteral("是"));
    QCOMPARE(box.button(QMessageBox::No)->text().remove(QLatin1Char('&')).left(1),
             QStringLiteral("否"));
    // The file chooser of "浏览..": its own labels and buttons.
    QFileDialog chooser(nullptr, QStringLiteral("浏览"));
    // The non-native dialog is built from Qt's own widgets, which is what lets findChild reach its
    // buttons and labels.
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    const auto* buttons = chooser.findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
    bool chinese_label = false;
    // Passes if any label mentions 文件 (file).
    for (const QLabel* l : chooser.findChildren<QLabel*>())
        if (l->text().contains(QStringLiteral("文件"))) chinese_label = true;
    QVERIFY(chinese_label);
}

QTEST_MAIN(TestQtTranslations)
#include "tst_qttranslations.moc"
