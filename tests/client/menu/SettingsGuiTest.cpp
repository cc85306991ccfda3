// The client settings as the café staff use them, on the offscreen platform
// with real widgets: the password that guards them, the games added there,
// and the catalogue editor's page.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QtTest>
#include <filesystem>
#include <functional>

#include "client/menu/InpassDialog.h"
#include "client/menu/MenuWindow.h"
#include "client/menu/Password.h"
#include "client/menu/SettingsDialog.h"
#include "shared/gamelist/Dialogs.h"
#include "platform/system.h"
#include "tests/client/menu/MenuTestUtil.h"

class SettingsGuiTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<menutest::ScratchDir> dirs_;
    std::string home_, drive_g_;
    std::unique_ptr<TDialogs> dialogs_;
    std::unique_ptr<TForm5> window_;
    std::function<int(QDialog&)> answer_;
    QStringList dialogs_seen_;

    void WriteSysset(const std::string& key, const std::string& value) {
        std::string err;
        QVERIFY(IniWriteString(ConfigFilePath(home_), "sysset", key, value, &err) == 0);
    }
    std::string Sysset(const std::string& key) {
        return IniReadString(ConfigFilePath(home_), "sysset", key, "");
    }
    void MakeWindow() {
        window_ = std::make_unique<TForm5>(home_, dialogs_.get(), nullptr);
        window_->SetDialogRunner([this](QDialog& d) {
            dialogs_seen_ << d.metaObject()->className();
            return answer_ ? answer_(d) : int(QDialog::Rejected);
        });
        window_->show();
    }
    // The prompt is answered with typed (keys sent to its focused box).
    void AnswerPrompt(const QString& typed) {
        answer_ = [typed](QDialog& d) {
            auto* p = dynamic_cast<TinpassForm1*>(&d);
            if (!p) return int(QDialog::Rejected);
            p->show();
            p->activateWindow();
            if (!QTest::qWaitForWindowActive(p)) return int(QDialog::Rejected);
            p->PassEdit->setFocus();
            QTest::keyClicks(QApplication::focusWidget(), typed);
            return int(QDialog::Accepted);
        };
    }

  private slots:
    void init() {
        dirs_ = std::make_unique<menutest::ScratchDir>();
        home_ = dirs_->Folder("menu");
        drive_g_ = dirs_->Folder("drive_g");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dirs_->Folder("xdg")));
        TDriveMap map;
        map['G'] = {"/dev/fakeg", drive_g_.substr(0, drive_g_.size() - 1)};
        std::string err;
        QVERIFY(WriteDriveMap(home_, map, &err) == 0);
        dialogs_ = std::make_unique<TDialogs>();
        dialogs_->SetNonInteractive(true);
        answer_ = nullptr;
        dialogs_seen_.clear();
    }

    void cleanup() {
        window_.reset();
        dialogs_.reset();
        dirs_.reset();
    }

    // Setting yespass=0 in the file must not open protected settings.
    void flippingTheYesNoValueInTheFileOpensNothing() {
        std::string stored;
        QCOMPARE(menu::ProtectPassword("boss", &stored), 0);
        WriteSysset("pass", stored);
        WriteSysset("yespass", "0");
        MakeWindow();
        AnswerPrompt("wrong");
        window_->SettingsButtonClick();
        QCOMPARE(dialogs_seen_, QStringList{"TinpassForm1"});

        AnswerPrompt("boss");
        answer_ = [inner = answer_](QDialog& d) {
            if (auto* s = dynamic_cast<TsetForm1*>(&d)) {
                // The dialog shows what is in force: a password is required.
                return s->NeedPassBox->isChecked() ? int(QDialog::Accepted)
                                                   : int(QDialog::Rejected);
            }
            return inner(d);
        };
        dialogs_seen_.clear();
        window_->SettingsButtonClick();
        QCOMPARE(dialogs_seen_, (QStringList{"TinpassForm1", "TsetForm1"}));
    }

    // A password from an earlier version longer than the old box limit.
    void longEarlierPasswordCanBeTyped() {
        const QString old_pass = "an-old-clear-password-of-forty-two-chars!!";
        QCOMPARE(old_pass.size(), 42);
        WriteSysset("yespass", "1");
        WriteSysset("pass", old_pass.toStdString());
        MakeWindow();
        AnswerPrompt(old_pass);
        answer_ = [inner = answer_](QDialog& d) {
            return dynamic_cast<TsetForm1*>(&d) ? int(QDialog::Rejected) : inner(d);
        };
        window_->SettingsButtonClick();
        QCOMPARE(dialogs_seen_, (QStringList{"TinpassForm1", "TsetForm1"}));

        TsetForm1 dlg(home_, dialogs_.get());
        QCOMPARE(dlg.PassEdit->maxLength(), menu::kMaxPasswordLength);
        QCOMPARE(dlg.PassConfirmEdit->maxLength(), menu::kMaxPasswordLength);
    }

    void enablingThePasswordNeedsItTypedTwice() {
        const struct {
            const char* name;
            const char* stored;  // "" none, "hash" a protected "boss", else clear text
            bool ticked;
            const char* typed;
            const char* confirm;
            const char* message;  // "" = saved
            const char* opens;    // afterwards: this entry opens ("-" = no password at all)
        } cases[] = {
            {"typed once", "", true, "boss", "", "两次输入的密码不一致", nullptr},
            {"typed differently", "", true, "boss", "bos", "两次输入的密码不一致", nullptr},
            {"nothing typed, none stored", "", true, "", "", "请输入密码", nullptr},
            {"typed twice", "", true, "boss", "boss", "", "boss"},
            {"nothing typed keeps the stored one", "hash", true, "", "", "", "boss"},
            {"new one replaces it", "hash", true, "new", "new", "", "new"},
            {"unticked removes it", "hash", false, "", "", "", "-"},
            {"unticked removes an earlier clear one", "old", false, "", "", "", "-"},
        };
        for (const auto& c : cases) {
            std::filesystem::remove(ConfigFilePath(home_));
            std::string stored = c.stored;
            if (stored == "hash") QCOMPARE(menu::ProtectPassword("boss", &stored), 0);
            WriteSysset("yespass", c.ticked ? "1" : "0");
            WriteSysset("pass", stored);
            dialogs_->ClearShown();
            TsetForm1 dlg(home_, dialogs_.get());
            dlg.Load();
            dlg.show();
            dlg.NeedPassBox->setChecked(c.ticked);
            dlg.PassEdit->setText(c.typed);
            dlg.PassConfirmEdit->setText(c.confirm);
            const int rc = dlg.Save();
            if (*c.message) {
                QVERIFY2(rc < 0, c.name);
                QVERIFY2(dlg.isVisible(), c.name);
                QCOMPARE(dialogs_->shown().size(), size_t(1));
                QVERIFY2(dialogs_->shown()[0].text.contains(c.message), c.name);
                QCOMPARE(Sysset("pass"), stored);  // nothing written
                continue;
            }
            QVERIFY2(rc == 0, c.name);
            if (std::string(c.opens) == "-") {
                QVERIFY2(Sysset("pass").empty(), c.name);
                QVERIFY2(!menu::SettingsPasswordRequired(LoadClientConfig(home_).yespass,
                                                         Sysset("pass")),
                         c.name);
            } else {
                QVERIFY2(menu::IsProtectedPassword(Sysset("pass")), c.name);
                QVERIFY2(menu::CheckSettingsPassword(home_, c.opens), c.name);
                QCOMPARE(Sysset("yespass"), std::string("1"));
            }
        }
    }

    // Added through the menu's own settings, browsed on a mapped drive and
    // typed for a program of this PC: both show after Save, no restart.
    void gamesAddedInTheSettingsAppearInTheMenu() {
        menutest::WriteText(drive_g_ + "Games/mine.exe", "");
        // A program of this PC, named in the system's own form.
        const std::string tool =
            plat::fs_text(plat::fs_path(dirs_->Folder("local") + "tool.sh").make_preferred());
        menutest::WriteText(tool, "");
        MakeWindow();
        QVERIFY(window_->GamePaes().games.empty());
        QStringList browsed;
        answer_ = [&](QDialog& d) {
            auto& s = dynamic_cast<TsetForm1&>(d);
            auto* ed = s.Editor;
            auto edit = [ed](const char* name) { return ed->findChild<QLineEdit*>(name); };
            edit("categoryEdit")->setText("本地");
            ed->findChild<QPushButton*>("categoryAddButton")->click();
            edit("gameNameEdit")->setText("Mine");
            // The file as the system's chooser names it: under the drive's
            // mount folder on POSIX; by its letter on Windows, where a
            // shared disk is a drive of its own.
            dialogs_->SetNextAnswer(QString::fromStdString(
                plat::path_sep() == '/' ? drive_g_ + "Games/mine.exe" : "G:/Games/mine.exe"));
            ed->findChild<QPushButton*>("browseProgramButton")->click();
            browsed << edit("gamePathEdit")->text();
            ed->findChild<QPushButton*>("gameAddButton")->click();
            edit("gameNameEdit")->setText("Tool");
            dialogs_->SetNextAnswer(QString::fromStdString(tool));
            ed->findChild<QPushButton*>("browseProgramButton")->click();
            browsed << edit("gamePathEdit")->text();
            ed->findChild<QPushButton*>("gameAddButton")->click();
            return s.Save() == 0 ? int(QDialog::Accepted) : int(QDialog::Rejected);
        };
        window_->SettingsButtonClick();
        QCOMPARE(dialogs_seen_, QStringList{"TsetForm1"});
        // On a mapped drive: drive-letter form; on none: the path as it is.
        QCOMPARE(browsed, (QStringList{"G:\\Games\\mine.exe", QString::fromStdString(tool)}));

        std::vector<std::string> names, paths;
        for (const auto& g : window_->GamePaes().games) {
            names.push_back(g.name);
            paths.push_back(g.path);
        }
        QCOMPARE(names, (std::vector<std::string>{"Mine", "Tool"}));
        QCOMPARE(paths, (std::vector<std::string>{"G:\\Games\\mine.exe", tool}));
        QCOMPARE(window_->GamePaes().showpages, std::vector<std::string>{"本地"});
        auto* list = window_->findChild<QListView*>("ListView1");
        QCOMPARE(list->model()->rowCount(), 2);
        // The file carries the field the loader needs, in this folder's form.
        QCOMPARE(QString::fromStdString(IniReadString(ConfigFilePath(home_), "gamemi", "dirpami", "")),
                 QString::fromStdString(plat::fs_text(plat::fs_path(home_).make_preferred())));
    }

    // At the dialog's fixed size every column of the game list is in view.
    void editorShowsAllFiveColumnsWithoutScrolling() {
        std::string err;
        QVERIFY(IniWriteString(
                    ConfigFilePath(home_), "pagea", "a0",
                    EncodeGame({"一个名字相当长的游戏", "G:\\Games\\Some Long Folder\\game.exe",
                                "-window -noborder", "G:\\fix\\patch.reg", "网络游戏"}),
                    &err) == 0);
        TsetForm1 dlg(home_, dialogs_.get());
        dlg.Load();
        dlg.show();
        dlg.Pages->setCurrentIndex(1);
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        auto* table = dlg.Editor->findChild<QTableView*>("gameList");
        QVERIFY(table);
        QApplication::processEvents();
        int sum = 0;
        for (int c = 0; c < 5; ++c) {
            QVERIFY2(table->columnWidth(c) >= 50, qPrintable(QString::number(c)));
            sum += table->columnWidth(c);
        }
        QVERIFY2(sum <= table->viewport()->width(),
                 qPrintable(QString("%1 > %2").arg(sum).arg(table->viewport()->width())));
        QCOMPARE(table->horizontalScrollBar()->maximum(), 0);
        // Wider columns where the texts are longer: the paths get the most room.
        QVERIFY(table->columnWidth(1) > table->columnWidth(2));
        QVERIFY(menutest::SavePicture(dlg.grab(), "menu-settings-games.png"));
    }
};

QTEST_MAIN(SettingsGuiTest)
#include "SettingsGuiTest.moc"
