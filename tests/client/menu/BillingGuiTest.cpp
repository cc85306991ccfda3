// The standalone billing as a customer and the operator meet it, on the
// offscreen platform with real widgets: the start dialog, the running
// session in the top bar, the exhausted notice and the records view.
//
// With QV_SCREENSHOT_DIR set, the tests also save pictures of the menu while
// billing and of the exhausted notice there.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTextDocument>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "client/billing/Datamodule.h"
#include "client/billing/ui/ExhaustedDialog.h"
#include "client/billing/ui/RecordsDialog.h"
#include "client/billing/ui/StartDialog.h"
#include "client/menu/InpassDialog.h"
#include "client/menu/MenuWindow.h"
#include "client/menu/Password.h"
#include "client/menu/SettingsDialog.h"
#include "shared/gamelist/Dialogs.h"
#include "tests/client/menu/MenuTestUtil.h"

class BillingGuiTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<menutest::ScratchDir> dirs_;
    std::string home_, drive_g_;
    std::unique_ptr<TDialogs> dialogs_;
    std::unique_ptr<TDataModule1> db_;
    std::unique_ptr<TForm5> window_;
    std::function<int(QDialog&)> answer_;
    QStringList dialogs_seen_;
    uint32_t tick_ = 1000;           // the engine's tick count, moved by the test
    std::time_t wall_ = 1781000000;  // the engine's wall clock

    void WriteSysset(const std::string& key, const std::string& value) {
        std::string err;
        QVERIFY(IniWriteString(ConfigFilePath(home_), "sysset", key, value, &err) == 0);
    }
    void SetPassword(const std::string& password) {
        std::string stored;
        QCOMPARE(menu::ProtectPassword(password, &stored), 0);
        WriteSysset("yespass", "1");
        WriteSysset("pass", stored);
    }
    void MakeWindow() {
        db_ = std::make_unique<TDataModule1>();
        QCOMPARE(db_->DataModuleCreate(home_, kDefaultDbPassword), 0);
        window_ = std::make_unique<TForm5>(home_, dialogs_.get(), db_.get());
        window_->Fw().SetClocks([this] { return tick_; }, [this] { return wall_; });
        window_->SetDialogRunner([this](QDialog& d) {
            dialogs_seen_ << d.metaObject()->className();
            return answer_ ? answer_(d) : int(QDialog::Rejected);
        });
        window_->resize(1280, 720);
        window_->show();
        QListView* list = window_->findChild<QListView*>("ListView1");
        QVERIFY(list->model()->rowCount() > 0);
        list->setCurrentIndex(list->model()->index(0, 0));
    }
    // Double click on the selected game with the rate set in the settings;
    // the start dialog (when it comes) is confirmed with the amount.
    // Returns the launch result.
    int Launch(const QString& amount = "5", const QString& rate = "2") {
        WriteSysset(kRateKey, rate.toStdString());
        answer_ = [amount, rate](QDialog& d) {
            auto* s = dynamic_cast<TstartjisiForm1*>(&d);
            if (!s) return int(QDialog::Rejected);
            if (s->RateText() != rate) return int(QDialog::Rejected);  // shows the rate in force
            s->ComboBox1->setCurrentText(amount);
            return int(QDialog::Accepted);
        };
        QSignalSpy spy(window_.get(), &TForm5::launchFinished);
        window_->ListView1DblClick();
        if (spy.isEmpty() && !spy.wait(15000)) return -1000;
        return spy.takeFirst().at(0).toInt();
    }
    // Steps of the 30-second timer, with the clocks moved along.
    void Steps(int n) {
        for (int i = 0; i < n; ++i) {
            tick_ += 30000;
            wall_ += 30;
            window_->BillingTimerTick();
        }
    }
    QString TopBar() { return window_->findChild<QLabel*>("billingLabel")->text(); }
    QPushButton* EndButton() { return window_->findChild<QPushButton*>("endSessionButton"); }
    // The text a label shows, without its markup.
    static QString Shown(const QLabel* label) {
        if (!Qt::mightBeRichText(label->text())) return label->text();
        QTextDocument doc;
        doc.setHtml(label->text());
        return doc.toPlainText();
    }
    // Everything the visible labels of the top bar say, one label a line.
    QString TopBarShows() {
        QStringList lines;
        for (QLabel* l : window_->findChild<QWidget*>("topBar")->findChildren<QLabel*>())
            if (l->isVisible() && !l->text().isEmpty()) lines << Shown(l);
        return lines.join('\n');
    }
    // What keeps the top bar from being read at the window's present size: a
    // label cut short, a control lying over another (the game list and the
    // category bar included), a control reaching out of the window. Empty
    // when there is nothing.
    QString TopBarFaults() {
        QApplication::processEvents();
        QWidget* central = window_->centralWidget();
        QWidgetList controls;
        for (QWidget* w : window_->findChild<QWidget*>("topBar")->findChildren<QWidget*>(
                 Qt::FindDirectChildrenOnly))
            if (w->isVisible() && !w->size().isEmpty()) controls << w;
        controls << window_->findChild<QWidget*>("categoryBar")
                 << window_->findChild<QWidget*>("ListView1");
        auto place = [&](QWidget* w) { return QRect(w->mapTo(central, QPoint(0, 0)), w->size()); };
        QStringList faults;
        for (int i = 0; i < controls.size(); ++i) {
            QWidget* w = controls[i];
            const QRect r = place(w);
            if (!central->rect().contains(r))
                faults << w->objectName() + " reaches out of the window";
            for (int j = i + 1; j < controls.size(); ++j)
                if (r.intersects(place(controls[j])))
                    faults << w->objectName() + " overlaps " + controls[j]->objectName();
            auto* l = qobject_cast<QLabel*>(w);
            if (!l || l->text().isEmpty()) continue;
            const QSize need = l->sizeHint();
            const bool cut = l->wordWrap()
                                 ? l->height() < l->heightForWidth(l->width())
                                 : l->width() < need.width() || l->height() < need.height();
            if (cut)
                faults << QString("%1 is cut: %2x%3 for \"%4\"")
                              .arg(l->objectName())
                              .arg(l->width())
                              .arg(l->height())
                              .arg(Shown(l));
        }
        return faults.join("; ");
    }
    std::vector<TJiluRow> Rows() {
        std::vector<TJiluRow> rows;
        if (db_->ReadRecords(&rows) != 0) qWarning("ReadRecords failed");
        return rows;
    }
    // The states of the processes of a game the menu started, as the system
    // lists them ("S" sleeping, "T" stopped), one letter each kind; "" when
    // none runs (or the system has no /proc).
    static QString GameState(plat::program_group g) {
        QString states;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string pid = e.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = menutest::ReadText((e.path() / "stat").string());
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            long ppid = 0, pgrp = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
                pgrp == static_cast<long>(g) && !states.contains(QChar(state)))
                states += QChar(state);
        }
        return states;
    }
    // The mark the launcher leaves when it is started.
    std::string Ran() const { return menutest::ArgsOf(home_ + "qvclienc.exe"); }
    bool LauncherRan() {
        return QTest::qWaitFor([&] { return std::filesystem::exists(Ran()); }, 5000);
    }

  private slots:
    void init() {
        dirs_ = std::make_unique<menutest::ScratchDir>();
        home_ = dirs_->Folder("menu");
        drive_g_ = dirs_->Folder("drive_g");
        TDriveMap map;
        map['G'] = {"/dev/fakeg", drive_g_.substr(0, drive_g_.size() - 1)};
        std::string err;
        QVERIFY(WriteDriveMap(home_, map, &err) == 0);
        menutest::WriteCatalogue(drive_g_, "D:\\",
                                 {{"Hero", "D:\\Games\\hero.exe", "", "", "网游"},
                                  {"Tank", "D:\\Games\\tank.exe", "", "", "网游"}},
                                 {"网游"});
        menutest::WriteText(drive_g_ + "Games/hero.exe", "");
        menutest::WriteText(drive_g_ + "Games/tank.exe", "");
        // The launcher leaves a mark each time it is started.
        menutest::WriteRecorder(home_ + "qvclienc.exe");
        WriteSysset("yesjisi", "1");
        SetPassword("boss");  // billing runs only behind the settings password
        dialogs_ = std::make_unique<TDialogs>();
        dialogs_->SetNonInteractive(true);
        answer_ = nullptr;
        dialogs_seen_.clear();
        tick_ = 1000;
        wall_ = 1781000000;
    }

    void cleanup() {
        window_.reset();
        db_.reset();
        dialogs_.reset();
        dirs_.reset();
    }

    // Keys go to whatever widget has the focus, as a keyboard sends them.
    void startDialogAcceptsOnlyAmountsFromTheKeyboard() {
        struct Case {
            const char* typed;
            const char* amount;  // what the box holds afterwards
        } cases[] = {
            {"-1", "1"},   {"abc5", "5"}, {"1.234", "1.23"}, {"0.5", "0.5"}, {"12..3", "12.3"},
            {"1e3", "13"}, {"+2", "2"},   {"3,5", "35"},     {" 7", "7"},    {"10.05", "10.05"},
        };
        for (const Case& c : cases) {
            TstartjisiForm1 d;
            d.show();
            d.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&d));
            d.ComboBox1->lineEdit()->clear();
            d.ComboBox1->setFocus();
            QWidget* focused = QApplication::focusWidget();
            QVERIFY(focused);
            QTest::keyClicks(focused, c.typed);
            QCOMPARE(d.AmountText(), QString(c.amount));

            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
            QCOMPARE(d.AmountText(), QString(c.amount).chopped(1));
            // The rate is the settings' one: the customer cannot type a price.
            QVERIFY(d.Edit2->isReadOnly());
            QTest::keyClicks(d.Edit2, "9");
            QCOMPARE(d.RateText(), QString("2"));
        }
    }

    void startDialogSpeaksChinese() {
        TstartjisiForm1 d;
        QCOMPARE(d.windowTitle(), QString("开始计时："));
        for (QLineEdit* e : d.findChildren<QLineEdit*>()) {
            QVERIFY2(!e->text().startsWith("Edit"), qPrintable(e->objectName()));
            QVERIFY2(!e->placeholderText().startsWith("Edit"), qPrintable(e->objectName()));
        }
        QCOMPARE(d.AmountText(), QString("1"));
        QCOMPARE(d.RateText(), QString("2"));
        QCOMPARE(d.ComboBox1->count(), 6);
        double v = -1;
        QString error;
        for (const char* bad : {"", ".", "  ", "-1"}) {
            QVERIFY(!TstartjisiForm1::ParseNumber(bad, &v, &error));
            QVERIFY2(error.contains("不是有效的"), qPrintable(error));
        }
        QVERIFY(TstartjisiForm1::ParseNumber("2.50", &v, &error));
        QCOMPARE(v, 2.5);
    }

    void topBarShowsTimeFeeAndWhatIsLeft() {
        MakeWindow();
        QVERIFY(!EndButton()->isVisible());
        QCOMPARE(Launch("5", "2"), int(menu::kLaunchStarted));
        QVERIFY(TopBar().contains("已用时间 0分"));
        QVERIFY(TopBar().contains("费用 0.00元"));
        QVERIFY(TopBar().contains("余额 5.00元"));
        QVERIFY(TopBar().contains("剩余时间 2小时30分"));
        QVERIFY(EndButton()->isVisible());

        Steps(60);  // half an hour
        QVERIFY2(TopBar().contains("已用时间 30分"), qPrintable(TopBar()));
        QVERIFY(TopBar().contains("费用 1.00元"));
        QVERIFY(TopBar().contains("余额 4.00元"));
        QVERIFY(TopBar().contains("剩余时间 1小时59分"));
        QVERIFY(!TopBar().contains("color:red"));
        QApplication::processEvents();  // lays out the category buttons
        QVERIFY(!TopBar().isEmpty());
        QVERIFY2(window_->findChild<QLabel*>("billingLabel")->width() >=
                     window_->findChild<QLabel*>("billingLabel")->sizeHint().width(),
                 "the figures are shown whole");
        QVERIFY(menutest::SavePicture(window_->grab(), "menu-billing.png"));

        // Little left: the remaining time turns red and the tray says so.
        while (!window_->Fw().tisi()) Steps(1);
        const QString left = QString::fromStdString(
            "剩余时间 " + DurationText(BillingStatus(window_->Fw()).left_seconds));
        QCOMPARE(left, QString("剩余时间 8分"));  // 0.29 yuan at 2 per hour
        QVERIFY2(TopBar().contains("<span style=\"color:red\">" + left + "</span>"),
                 qPrintable(TopBar()));
        QVERIFY(TopBarShows().contains("您的时间差不多到了，如果继续请到吧台充值"));
        QVERIFY(window_->tray_message().startsWith("您的时间差不多到了"));
        QVERIFY(window_->tray_message().contains(left));

        // Without a prepaid amount there is nothing left to show.
        window_->EndSession();
        QCOMPARE(Launch("0", "2"), int(menu::kLaunchStarted));
        Steps(2);
        QVERIFY(TopBar().contains("已用时间 1分"));
        QVERIFY(!TopBar().contains("余额"));
        QVERIFY(!TopBar().contains("剩余时间"));
    }

    // At the size the menu opens with, the session's figures and the whole
    // warning are on show, none cut short and none under another control;
    // also on a screen narrower than that (a taskbar on a side edge).
    void topBarFiguresAndWarningAreReadWhole() {
        const QString warning = "您的时间差不多到了，如果继续请到吧台充值";
        struct Case {
            const char* what;
            const char* amount;
            const char* rate;
            int seconds;         // the session's time before the look
            bool until_warning;  // then steps until the warning is given
            int width;           // 0: the size the menu opens with
        } cases[] = {
            {"just started", "5", "2", 0, false, 0},
            {"half an hour", "5", "2", 1800, false, 0},
            {"little left", "1", "2", 0, true, 0},
            {"long session", "300", "20", 5 * 3600, false, 0},
            {"long session, little left", "300", "20", 14 * 3600 + 58 * 60, true, 0},
            {"no amount given", "0", "2", 10 * 3600, false, 0},
            {"long session, narrow screen", "300", "20", 5 * 3600, false, 640},
            {"little left, narrow screen", "300", "20", 14 * 3600 + 58 * 60, true, 640},
        };
        MakeWindow();
        QCOMPARE(window_->size(), window_->screen()->availableGeometry().size());
        const QSize opened = window_->size();
        QCOMPARE(TopBarFaults(), QString());
        for (const Case& c : cases) {
            window_->resize(c.width ? c.width : opened.width(), opened.height());
            QCOMPARE(Launch(c.amount, c.rate), int(menu::kLaunchStarted));
            tick_ += c.seconds * 1000;
            wall_ += c.seconds;
            window_->BillingTimerTick();
            while (c.until_warning && !window_->Fw().tisi()) Steps(1);
            const QString shows = TopBarShows();
            QVERIFY2(shows.contains("已用时间") && shows.contains("费用"), c.what);
            QCOMPARE(shows.contains("剩余时间"), c.amount != QString("0"));
            QCOMPARE(shows.contains(warning), c.until_warning);
            const QString faults = TopBarFaults();
            QVERIFY2(faults.isEmpty(), qPrintable(QString(c.what) + ": " + faults));
            // The tray message carries the warning whole as well.
            if (c.until_warning) QVERIFY(window_->tray_message().contains(warning));

            window_->EndSession();
            QCOMPARE(TopBarShows(), QString("澄川游戏菜单：V1.0"));
            QCOMPARE(TopBarFaults(), QString());
        }
    }

    void exhaustedNoticeHoldsUntilTheOperatorEndsTheSession() {
        MakeWindow();
        QCOMPARE(Launch("1", "2"), int(menu::kLaunchStarted));
        QVERIFY(LauncherRan());
        while (!window_->exhausted_notice()) Steps(1);
        TExhaustedForm* notice = window_->exhausted_notice();
        QVERIFY(notice->isVisible());
        QVERIFY(notice->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(notice->windowModality(), Qt::ApplicationModal);
        QVERIFY(notice->StatusLabel->text().contains("费用 1.00元"));
        QVERIFY(notice->PassEdit->isVisible());
        {
            // Picture: the menu with the notice over it.
            QApplication::processEvents();
            QPixmap shot = window_->grab();
            QPainter p(&shot);
            const QPixmap n = notice->grab();
            p.drawPixmap((shot.width() - n.width()) / 2, (shot.height() - n.height()) / 2, n);
            p.end();
            QVERIFY(menutest::SavePicture(shot, "menu-exhausted.png"));
        }

        // The customer cannot get rid of it.
        QTest::keyClick(notice, Qt::Key_Escape);
        notice->close();
        Steps(1);  // the next step raises the event again: still one notice
        QCOMPARE(window_->exhausted_notice(), notice);
        QVERIFY(notice->isVisible());
        // Games do not start meanwhile.
        std::filesystem::remove(Ran());
        QCOMPARE(Launch(), -1);
        QVERIFY(!std::filesystem::exists(Ran()));

        // A wrong password ends nothing.
        notice->PassEdit->setText("guess");
        notice->EndButton->click();
        QCOMPARE(notice->ErrorLabel->text(), QString("密码错误"));
        QVERIFY(notice->isVisible());
        QVERIFY(window_->Fw().Enabled());

        // The operator's password ends it: final row, billed to this second, display cleared.
        TLlves at_end = window_->Fw();
        at_end.Settle();
        const double fee = at_end.xifei();
        const int32_t used = at_end.Usetime();
        notice->PassEdit->setText("boss");
        notice->EndButton->click();
        QVERIFY(!window_->exhausted_notice());
        QVERIFY(!window_->Fw().Enabled());
        QCOMPARE(window_->Fw().usfei(), 0.0);
        QCOMPARE(TopBar(), QString());
        QVERIFY(!EndButton()->isVisible());
        std::vector<TJiluRow> rows = Rows();
        QCOMPARE(rows.size(), size_t(1));
        QVERIFY(rows[0].exited);
        QCOMPARE(rows[0].sofei, fee);
        QCOMPARE(rows[0].ustime, used);
        QVERIFY(dialogs_->shown().back().text.startsWith("本次上机结束"));

        // The next customer starts at zero with a row of their own.
        dialogs_seen_.clear();
        QCOMPARE(Launch("3", "2"), int(menu::kLaunchStarted));
        QCOMPARE(dialogs_seen_, QStringList{"TstartjisiForm1"});
        QVERIFY(TopBar().contains("费用 0.00元"));
        QVERIFY(TopBar().contains("余额 3.00元"));
        QCOMPARE(Rows().size(), size_t(2));
        QVERIFY(!Rows()[1].exited);
    }

    // Billing is the operator's: without a settings password no session
    // starts (the customer could end it or top it up), the settings refuse
    // billing without one, and the rate is the settings' rate, which the
    // start dialog only shows.
    void billingNeedsThePasswordAndTheSettingsRate() {
        WriteSysset("yespass", "0");
        WriteSysset("pass", "");
        menutest::WriteRecorder(home_ + "qvclienc.exe");
        MakeWindow();
        dialogs_seen_.clear();
        QCOMPARE(Launch("5", "2"), -1);
        QVERIFY(dialogs_seen_.isEmpty());  // no start dialog
        QVERIFY(!window_->Fw().Enabled());
        QVERIFY2(dialogs_->shown().back().text.contains("需要先设置管理密码"),
                 qPrintable(dialogs_->shown().back().text));
        QTest::qWait(200);
        QVERIFY(!std::filesystem::exists(Ran()));

        {
            TsetForm1 dlg(home_, dialogs_.get());
            dlg.Load();
            QVERIFY(dlg.BillingBox->isVisibleTo(&dlg));
            QVERIFY(dlg.BillingBox->isChecked());
            QCOMPARE(dlg.RateEdit->text(), QString("2"));
            dlg.RateEdit->setText("3.5");
            QVERIFY(dlg.Save() < 0);
            QVERIFY2(dialogs_->shown().back().text.contains("起用单机计费需要管理密码"),
                     qPrintable(dialogs_->shown().back().text));
            QCOMPARE(IniReadString(ConfigFilePath(home_), "sysset", kRateKey, "?"),
                     std::string("2"));  // the refused save wrote nothing
            dlg.NeedPassBox->setChecked(true);
            dlg.PassEdit->setText("boss");
            dlg.PassConfirmEdit->setText("boss");
            QCOMPARE(dlg.Save(), 0);
        }
        QCOMPARE(IniReadString(ConfigFilePath(home_), "sysset", kRateKey, "?"), std::string("3.5"));
        window_->ReadSettings();
        QString shown_rate;
        bool rate_read_only = false;
        answer_ = [&](QDialog& d) {
            auto& s = dynamic_cast<TstartjisiForm1&>(d);
            shown_rate = s.RateText();
            rate_read_only = s.Edit2->isReadOnly();
            s.Edit2->setText("0.1");  // whatever reaches the box, the setting is charged
            s.ComboBox1->setCurrentText("5");
            return int(QDialog::Accepted);
        };
        QSignalSpy spy(window_.get(), &TForm5::launchFinished);
        window_->ListView1DblClick();
        QVERIFY(!spy.isEmpty() || spy.wait(15000));
        QCOMPARE(shown_rate, QString("3.5"));
        QVERIFY(rate_read_only);
        QVERIFY(window_->Fw().Enabled());
        QCOMPARE(window_->Fw().gamewei(), 3.5);
        QVERIFY(LauncherRan());
    }

    // Closing the menu mid-session: the operator's password, then the
    // session is billed to that second, recorded as ended, and the menu goes.
    void closingTheMenuEndsAndRecordsTheSession() {
        MakeWindow();
        QCOMPARE(Launch("5", "60"), int(menu::kLaunchStarted));  // a yuan a minute
        Steps(2);
        tick_ += 20000;  // 20 seconds into the third step
        wall_ += 20;
        for (const char* typed : {static_cast<const char*>(nullptr), "guess"}) {
            answer_ = [typed](QDialog& d) {
                auto* p = dynamic_cast<TinpassForm1*>(&d);
                if (!p || !typed) return int(QDialog::Rejected);
                p->PassEdit->setText(typed);
                return int(QDialog::Accepted);
            };
            QVERIFY(!window_->close());
            QVERIFY(window_->isVisible());
            QVERIFY(window_->Fw().Enabled());
            QVERIFY(!Rows()[0].exited);
        }
        answer_ = [](QDialog& d) {
            dynamic_cast<TinpassForm1&>(d).PassEdit->setText("boss");
            return int(QDialog::Accepted);
        };
        QVERIFY(window_->close());
        QVERIFY(!window_->Fw().Enabled());
        const std::vector<TJiluRow> rows = Rows();
        QCOMPARE(rows.size(), size_t(1));
        QVERIFY(rows[0].exited);
        QVERIFY(!rows[0].recovered);
        // 80 seconds at a yuan a minute: 1.33, charged as 2 (the last 20
        // seconds are billed, not forgiven), 81 seconds used.
        QCOMPARE(rows[0].sofei, 2.0);
        QCOMPARE(rows[0].ustime, 81);
        QVERIFY(dialogs_->shown().back().text.startsWith("本次上机结束"));
        QVERIFY2(dialogs_->shown().back().text.contains("预付 5.00元，余额 3.00元"),
                 qPrintable(dialogs_->shown().back().text));
    }

    // The shown fee and the balance add up to what was paid in, at every
    // step; between steps the record is brought up to the second.
    void feeAndBalanceAddUpAndTheRecordFollowsTheSecond() {
        MakeWindow();
        QCOMPARE(Launch("5", "60"), int(menu::kLaunchStarted));
        for (int step = 0; step < 6; ++step) {
            const TBillingStatus s = BillingStatus(window_->Fw());
            QCOMPARE(s.fee + s.left, 5.0);
            QVERIFY2(TopBar().contains(QString("费用 %1元").arg(s.fee, 0, 'f', 2)) &&
                         TopBar().contains(QString("余额 %1元").arg(s.left, 0, 'f', 2)),
                     qPrintable(TopBar()));
            Steps(1);
        }
        // 25 seconds after the last step the record says what a settle then gives.
        tick_ += 25000;
        wall_ += 25;
        window_->RecordTick();
        TLlves now = window_->Fw();
        now.Settle();
        const TJiluRow row = Rows()[0];
        QCOMPARE(row.sofei, now.xifei());
        QCOMPARE(row.ustime, now.Usetime());
        QVERIFY(!row.exited);
        // ... and the session itself has not moved: the next step bills those seconds once.
        const double before = window_->Fw().usfei();
        Steps(1);
        QVERIFY(window_->Fw().usfei() - before > 0.9);  // 55 s at a yuan a minute
    }

    void operatorAddsAnAmountToAnExhaustedSession() {
        MakeWindow();
        QCOMPARE(Launch("1", "2"), int(menu::kLaunchStarted));
        while (!window_->exhausted_notice()) Steps(1);
        TExhaustedForm* notice = window_->exhausted_notice();

        // No amount, or a wrong password: nothing changes.
        notice->PassEdit->setText("boss");
        notice->TopUpButton->click();
        QCOMPARE(notice->ErrorLabel->text(), QString("请输入充值金额"));
        notice->AmountEdit->setText("2");
        notice->PassEdit->setText("nope");
        notice->TopUpButton->click();
        QCOMPARE(notice->ErrorLabel->text(), QString("密码错误"));
        QCOMPARE(window_->Fw().yufei(), 1.0);

        notice->PassEdit->setText("boss");
        notice->TopUpButton->click();
        QVERIFY(!window_->exhausted_notice());
        QVERIFY(window_->Fw().Enabled());
        QCOMPARE(window_->Fw().yufei(), 3.0);
        QCOMPARE(Rows()[0].rufei, 3.0);
        QVERIFY(TopBar().contains("余额 2.0"));
        std::filesystem::remove(Ran());
        QCOMPARE(Launch(), int(menu::kLaunchStarted));
        QVERIFY(LauncherRan());
    }

    // The money runs out while a game runs: the game the menu started is
    // held (stopped here; minimised on Windows) so the notice is seen even
    // over a full-screen game, the notice comes back to the front at every
    // step while unpaid, it shows what was paid in, the fee and what is owed,
    // and a top-up smaller than the debt is kept and says what is still owed.
    void moneyOutHoldsTheGameAndTheNoticeComesBack() {
#ifdef _WIN32
        QSKIP("a shell script stands in for a game that keeps running, and the game's stopped "
              "state is read from /proc; on Windows the game is minimised, not stopped");
#endif
        // The launcher stays while its game runs, as a real one does.
        menutest::WriteExecutable(home_ + "qvclienc.exe",
                                  "#!/bin/sh\ntouch '" + Ran() + "'\nexec sleep 60\n");
        MakeWindow();
        QCOMPARE(Launch("1", "60"), int(menu::kLaunchStarted));
        QVERIFY(LauncherRan());
        QCOMPARE(window_->started_games().size(), size_t(1));
        const plat::program_group game = window_->started_games()[0];
        QVERIFY(QTest::qWaitFor([&] { return GameState(game) == "S"; }, 10000));

        while (!window_->exhausted_notice()) Steps(1);
        TExhaustedForm* notice = window_->exhausted_notice();
        QVERIFY(notice->isVisible());
        QVERIFY2(notice->StatusLabel->text().contains("预付 1.00元　费用 1.00元　欠费 0.00元"),
                 qPrintable(notice->StatusLabel->text()));
        QVERIFY2(QTest::qWaitFor([&] { return GameState(game) == "T"; }, 10000),
                 qPrintable(GameState(game)));

        // Put out of sight (a game brought to the front): back at the next
        // step, with the debt grown meanwhile.
        notice->hide();
        QVERIFY(!notice->isVisible());
        Steps(1);
        QVERIFY(notice->isVisible());
        QCOMPARE(window_->exhausted_notice(), notice);
        QVERIFY2(notice->StatusLabel->text().contains("费用 2.00元　欠费 1.00元"),
                 qPrintable(notice->StatusLabel->text()));
        QCOMPARE(GameState(game), QString("T"));

        // Less than the debt: kept, and the notice says what is still owed.
        notice->PassEdit->setText("boss");
        notice->AmountEdit->setText("0.5");
        notice->TopUpButton->click();
        QCOMPARE(window_->exhausted_notice(), notice);
        QCOMPARE(window_->Fw().rufei(), 1.5);
        QCOMPARE(notice->ErrorLabel->text(), QString("已充值 0.50元，还欠 0.50元"));
        QVERIFY2(notice->StatusLabel->text().contains("预付 1.50元　费用 2.00元　欠费 0.50元"),
                 qPrintable(notice->StatusLabel->text()));
        QCOMPARE(GameState(game), QString("T"));
        QCOMPARE(Rows()[0].rufei, 1.5);

        // Enough: the notice goes and the game goes on.
        notice->PassEdit->setText("boss");
        notice->AmountEdit->setText("3");
        notice->TopUpButton->click();
        QVERIFY(!window_->exhausted_notice());
        QVERIFY2(QTest::qWaitFor([&] { return GameState(game) == "S"; }, 10000),
                 qPrintable(GameState(game)));
        QVERIFY(TopBar().contains("费用 2.00元") && TopBar().contains("余额 2.50元"));
    }

    void endSessionButtonAsksTheOperatorsPassword() {
        MakeWindow();
        QCOMPARE(Launch("5", "2"), int(menu::kLaunchStarted));
        Steps(10);
        for (const char* typed : {"wrong", static_cast<const char*>(nullptr)}) {
            answer_ = [typed](QDialog& d) {
                auto* p = dynamic_cast<TinpassForm1*>(&d);
                if (!p || !typed) return int(QDialog::Rejected);
                p->PassEdit->setText(typed);
                return int(QDialog::Accepted);
            };
            EndButton()->click();
            QVERIFY(window_->Fw().Enabled());
        }
        answer_ = [](QDialog& d) {
            dynamic_cast<TinpassForm1&>(d).PassEdit->setText("boss");
            return int(QDialog::Accepted);
        };
        EndButton()->click();
        QVERIFY(!window_->Fw().Enabled());
        QCOMPARE(TopBar(), QString());
        QVERIFY(Rows()[0].exited);
        QCOMPARE(Rows()[0].ustime, 301);  // 10 steps of 30013 ms, rounded as the engine does
    }

    void recordsViewIsBehindThePasswordAndExportsCsv() {
        MakeWindow();
        for (int minutes : {10, 25}) {
            QCOMPARE(Launch("5", "2"), int(menu::kLaunchStarted));
            Steps(minutes * 2);
            window_->EndSession();
        }
        auto* records = window_->findChild<QToolButton*>("recordsButton");
        QVERIFY(records);

        answer_ = [](QDialog& d) {
            auto* p = dynamic_cast<TinpassForm1*>(&d);
            if (!p) return int(QDialog::Accepted);
            p->PassEdit->setText("wrong");
            return int(QDialog::Accepted);
        };
        dialogs_seen_.clear();
        records->click();
        QCOMPARE(dialogs_seen_, QStringList{"TinpassForm1"});

        const std::string csv_path = home_ + "out/records.csv";
        std::filesystem::create_directories(home_ + "out");
        QStringList day_texts;
        int sessions_below_day = -1, top_items = -1;
        int export_result = 99, refused_result = 99;
        answer_ = [&](QDialog& d) {
            if (auto* p = dynamic_cast<TinpassForm1*>(&d)) {
                p->PassEdit->setText("boss");
                return int(QDialog::Accepted);
            }
            auto& r = dynamic_cast<TRecordsForm&>(d);
            top_items = r.Tree->topLevelItemCount();
            QTreeWidgetItem* day = r.Tree->topLevelItem(0);
            for (int c = 0; c < 4; ++c) day_texts << day->text(c);
            sessions_below_day = day->childCount();
            dialogs_->SetNextAnswer(QString::fromStdString(csv_path));
            export_result = r.ExportCsv();
            dialogs_->SetNextAnswer(QString::fromStdString(home_ + "out"));  // a folder
            refused_result = r.ExportCsv();
            return int(QDialog::Accepted);
        };
        dialogs_->ClearShown();
        records->click();
        QCOMPARE(dialogs_seen_.last(), QString("TRecordsForm"));
        const std::vector<TJiluRow> rows = Rows();
        QCOMPARE(rows.size(), size_t(2));
        QCOMPARE(day_texts,
                 (QStringList{QString::fromStdString(rows[0].wali), "2",
                              QString("35:%1").arg(rows[0].ustime + rows[1].ustime - 2100, 2, 10,
                                                   QChar('0')),
                              "2.00"}));
        QCOMPARE(top_items, 2);  // the day and the grand total
        QCOMPARE(sessions_below_day, 2);
        QCOMPARE(export_result, 0);
        QCOMPARE(menutest::ReadText(csv_path), RecordsCsv(rows));
        QCOMPARE(refused_result, -1);
        QVERIFY(dialogs_->shown().back().text.startsWith("无法写入文件"));
    }
};

QTEST_MAIN(BillingGuiTest)
#include "BillingGuiTest.moc"
