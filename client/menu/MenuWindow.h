// The game menu window: borderless over the screen above the taskbar, the
// category bar, the game list, search, refresh, help and web site, the web
// strip, the tray icon, and the standalone billing timer. Starting a game is
// ListView1DblClick. GUI thread only.
//
// Besides sysset, the window reads section "menu" of the program folder's
// qv_game.ini: "website" (opened by "澄川网站"), "webpage" (shown in the web
// strip; empty = the strip stays empty), and the launch keys of Launch.h.
// Drive letters come from section "drivemap" (Config.h).
#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <QMainWindow>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/billing/Billing.h"
#include "client/menu/Catalogue.h"
#include "client/menu/Launch.h"
#include "platform/process.h"
#include "shared/config/Config.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QToolBox;
class QToolButton;
class QVBoxLayout;
class TDataModule1;
class TExhaustedForm;
class TDialogs;
class TMenuGameModel;
class TMenuListView;
class TWebStrip;

class TForm5 : public QMainWindow {
    Q_OBJECT
  public:
    // Runs a modal dialog and returns its result; tests replace it to answer
    // the password prompt, the settings and the start dialog.
    using DialogRunner = std::function<int(QDialog&)>;

    static constexpr int kBillingStepMs = 30000;  // the billing timer's step
    // How often the running session's record is brought up to the second
    // between steps, so a menu that is killed loses at most this much.
    static constexpr int kRecordMs = 5000;

    // folder: the program folder (native, trailing separator). dialogs and
    // db are borrowed and must outlive the window; db may be null (billing
    // then keeps no records).
    TForm5(const std::string& folder, TDialogs* dialogs, TDataModule1* db,
           QWidget* parent = nullptr);
    ~TForm5() override;

    void SetDialogRunner(DialogRunner runner) { run_dialog_ = std::move(runner); }

    // Reads sysset and the menu's own settings of the program folder's file.
    void ReadSettings();
    // "刷新": drops the catalogue, enumerates the drives and loads it again.
    void RefreshButtonClick();
    // Shows the games of one category.
    void ShowCategory(const std::string& category);
    // "查找": the games named as the search text (exact names first, else
    // every name holding it); says so when there is none. An empty box shows
    // the current category again.
    void FindButtonClick();
    // Double click on the game list: starts the selected game.
    void ListView1DblClick();
    // "设置菜单": the password check, then the settings dialog.
    void SettingsButtonClick();
    // "计费记录": the password check, then the records view.
    void RecordsButtonClick();
    // One step of the billing timer: the fee, the record, the top bar; while
    // the money is used up, the notice comes back to the front and the
    // games the menu started are held again.
    void BillingTimerTick();
    // Writes the running session's record as if it ended now (the time since
    // the last step billed pro rata), leaving the session as it is.
    void RecordTick();
    // "结束计时": asks the settings password when one is set, then ends the
    // session (EndSession).
    void EndSessionButtonClick();
    // Ends the running session: the time since the last step billed, the
    // final record row, the engine reset, the games held for the notice let
    // go, the top bar cleared so the next customer starts at zero, and the
    // session's time and fee shown to the operator.
    void EndSession();
    // Compares the mounted file systems and drive folders with the last look
    // and refreshes the catalogue when they changed (the device-change message).
    void CheckDrives();

    const menu::TMenuCatalogue& GamePaes() const { return catalogue_; }
    const std::vector<std::string>& driaa() const { return driaa_; }
    TLlves& Fw() { return *Fw_; }
    bool launch_busy() const { return launch_busy_; }
    const QString& warning_text() const { return warning_text_; }
    // Text of the last tray message ("" when none was given).
    const QString& tray_message() const { return tray_message_; }
    // The open exhausted notice, or null.
    TExhaustedForm* exhausted_notice() const { return notice_; }
    // The games started through the launcher that are still tracked.
    const std::vector<plat::program_group>& started_games() const { return games_; }

  signals:
    // A double click finished (result: the launch code, or -1 when nothing
    // was started).
    void launchFinished(int result);

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void BuildWidgets();
    void BuildTray();
    void PlaceWindow();
    void LayoutTopBar();
    void LoadCatalogue();
    void ClearCategoryButtons();
    void LoadBackground();
    void ApplyBottomMost();
    void OpenWebPage();
    void SearchTextChanged(const QString& text);
    void ChooseFromDropDown();
    void CategoryButtonClick(const std::string& category);
    void FinishLaunch(const menu::TGameRecord& game, const menu::TLaunchPlan& plan,
                      const menu::TLaunchSettings& settings, int prerun_rc);
    // One box with every failure of a launch (and the result's message),
    // each also written to the menu's log.
    void ReportLaunch(const menu::TGameRecord& game, std::vector<std::string> problems, int result);
    void EndLaunch(int result);
    void MaximizeButtonClick();
    void MinimizeButtonClick();
    void RestoreFromTray();
    void OpenWebSite();
    void OpenHelp();
    std::string DriveSnapshot() const;
    bool StartBillingSession();
    void UpdateBillingDisplay();
    void BillingWarning();
    void BillingExhausted();
    // Brings the notice to the front and holds the games (every step while unpaid).
    void PresentNotice();
    void HoldGames();
    void ReleaseGames();
    // The notice's figures: prepaid, fee so far, owed, time used.
    QString NoticeText() const;
    void ExhaustedEndRequested();
    void ExhaustedTopUpRequested();
    // Closes the exhausted notice for good, if one is open.
    void CloseNotice();
    bool PasswordRequired() const;
    bool AskSettingsPassword();
    bool OperatorPasswordOk(const std::string& entered) const;
    int RunDialog(QDialog& dialog) { return run_dialog_ ? run_dialog_(dialog) : dialog.exec(); }

    // Program state.
    std::string folder_;                // program folder with trailing separator
    TDialogs* dialogs_;                 // message boxes and file choosers; borrowed
    TDataModule1* db_;                  // billing records; borrowed, may be null
    DialogRunner run_dialog_;           // modal dialogs; empty = exec()
    menu::TMenuCatalogue catalogue_;    // GamePaes, showpages, serclientdir
    std::vector<std::string> driaa_;    // drive roots searched ("g:\")
    TDriveMap drive_map_;               // drive letters of this PC (section drivemap)
    QPixmap bitmap1_;                   // background picture, as loaded
    bool Fdixian_ = false;              // keep the window below all others
    bool Fyespass_ = false;             // settings ask for the password
    std::string Fpass_;                 // protected password (never shown)
    bool Fyesjisied_ = false;           // standalone billing is on
    std::string Fmi_;                   // computer name, at most 60 characters
    std::unique_ptr<TLlves> Fw_;        // billing engine
    int64_t record_id_ = -1;            // JILU row of the running session, -1 none
    QString warning_text_;              // prepared warning for the customer
    QString tray_message_;              // last tray message given
    TExhaustedForm* notice_ = nullptr;  // open exhausted notice (child), or null
    std::string web_site_;              // menu/website: "澄川网站"
    std::string web_page_;              // menu/webpage: the web strip's page
    std::string drive_snapshot_;        // last look at mounts and drive folders
    bool launch_busy_ = false;          // a pre-run program is being waited for
    std::string current_category_;      // category last shown by its button
    bool choosing_ = false;             // the search box's text is being set, not typed
    bool shown_once_ = false;           // FormShow work done

    // Widgets (owned by Qt parents).
    QWidget* top_bar_ = nullptr;
    QLabel* title_label_ = nullptr;
    QLabel* billing_label_ = nullptr;  // the session's figures
    QLabel* warning_label_ = nullptr;  // the warning, on a line of its own
    QPushButton* end_session_button_ = nullptr;
    QPushButton* site_button_ = nullptr;
    QPushButton* help_button_ = nullptr;
    QPushButton* min_button_ = nullptr;
    QPushButton* max_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
    QPushButton* find_button_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QLineEdit* search_edit_ = nullptr;
    QListWidget* drop_down_ = nullptr;
    TWebStrip* web_strip_ = nullptr;  // the vendor's page, or a link to it
    QToolBox* category_bar_ = nullptr;
    QWidget* category_page_ = nullptr;
    QVBoxLayout* category_layout_ = nullptr;
    std::vector<QToolButton*> category_buttons_;
    TMenuListView* game_list_ = nullptr;
    TMenuGameModel* game_model_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;  // qvmyTrayIcon1
    QMenu* tray_menu_ = nullptr;
    QTimer billing_timer_;              // 30-second billing step
    QTimer record_timer_;               // brings the session's record up to the second
    std::vector<plat::program_group> games_;  // games started through the launcher, in order
    QTimer drive_timer_;                // looks at the drives every 2 seconds
    QFutureWatcher<int> prerun_watch_;  // the pre-run program's wait
};
