// Tu_utgtsForm1: the operator's console. Starts, stops and updates the
// service, lists the clients with their counters (one row refreshed per
// second), hosts the traffic view and the settings dialog, and answers the
// companion program's commands on the GUI thread.
//
// The window never waits on the service: a stop (also the first half of an
// update, and what exit, the close box and command 123 do) runs on a worker
// thread while the buttons are off and the status bar says so; the disks of
// a new run are checked on another thread and reported when they answer.
#pragma once

#include <QDateTime>
#include <QMainWindow>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/target/Service.h"

class QAction;
class QLabel;
class QSortFilterProxyModel;
class QSocketNotifier;
class QSystemTrayIcon;
class QTabWidget;
class QTableView;
class QTextEdit;
class QTimer;
class TClientListModel;
class TDialogs;
class TTrafficView;
namespace plat {
struct cmdchannel;
}

class Tu_utgtsForm1 : public QMainWindow {
    Q_OBJECT
  public:
    // svc and dialogs are borrowed and outlive the window. start_flag: the
    // program was started with -F (minimise and start once shown).
    Tu_utgtsForm1(Service* svc, TDialogs* dialogs, bool start_flag, QWidget* parent = nullptr);
    ~Tu_utgtsForm1() override;

    // Hooks a test replaces: ending the program ("退出", command 123),
    // opening the web address, and whether the desktop has a tray.
    std::function<void(int)> end_program;
    std::function<int(const std::string&)> open_url;
    std::function<bool()> tray_available;
    // How long the companion command's red background stays.
    int command_highlight_ms = 5000;

    // Shows the window as the program starts: with the start flag and a
    // tray, only the tray icon shows and the service starts; otherwise the
    // window shows (the start flag then minimises it, see showEvent).
    void ShowAtStart();

    // Toolbar and menu actions, public so tests drive them like clicks.
    // Stop and update ask first while clients are connected, naming how
    // many; exit (the toolbar's and the tray's) always asks while the
    // service runs; the stop runs off this thread. The close box hides the
    // window to the tray while the service runs (asks like exit when the
    // desktop has no tray).
    void StartService();
    void StopService();
    void UpdateFiles();
    void ExitProgram();
    void OpenSettings();
    void VisitWebSite();
    void ShowAbout();
    // One tick of the client-list refresh.
    void RefreshTick();
    // Carries out one companion command on this thread; true when a reply
    // (*reply_text, *reply_number) is to be sent.
    bool HandleCommand(int cmd, const std::string& text, std::string* reply_text,
                       int* reply_number);
    // Listens on the command channel named by key (the program folder).
    // Returns what cmdchannel_open returned.
    int OpenCommandChannel(const std::string& key);
    // Daily restart check, normally once a second: runs Update files when
    // the configured time of day passed since the previous check.
    void DailyRestartCheck(const QDateTime& now);

    // True while a stop runs on the worker thread.
    bool busy() const { return busy_; }
    QSystemTrayIcon* tray() const { return tray_; }
    QAction* exit_action() const { return exit_; }
    TClientListModel* clients() const { return clients_; }
    TTrafficView* traffic() const { return traffic_; }
    QAction* start_action() const { return start_; }
    QAction* stop_action() const { return stop_; }
    QAction* update_action() const { return update_; }
    QTextEdit* info_box() const { return info_; }
    bool closing() const { return closing_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

  private:
    // What a stop is for; decides the busy text and what follows it.
    enum class StopFor { kStop, kUpdate, kEnd };
    // Shared with the disk check, which may outlive the window on a hung disk.
    struct Gate;

    void SetRunning(bool running);
    void Report(const std::string& text, bool failure = false);
    void CommandReady();
    bool StartRun(bool recreate_overlays);
    // Stops the service on the worker thread, then runs then on this one.
    void RunStop(StopFor why, std::function<void()> then);
    void StopDone(int rc);
    void RunUpdate();
    // Asks before an action that cuts connected clients; true to go on.
    bool ConfirmDisruptive(const QString& question);
    // Asks before exit stops the service, whether or not clients are
    // connected now ("停止共享，N 台客户机将断开"); true to go on.
    bool ConfirmStopSharing();
    void CheckDisks();
    void DisksChecked(int run, const std::vector<service_disk_state>& disks);
    void UpdateStatus();
    void ShowFromTray();
    void EndHighlight();
    // Column widths of the client list for its current width: the preferred
    // ones when they fit, else narrowed, never below what a caption needs.
    void FitClientColumns();

    Service* svc_;       // borrowed: the service and its kept listener
    TDialogs* dialogs_;  // borrowed
    bool start_flag_;    // -F given
    bool shown_once_ = false;
    int refresh_index_ = 0;                          // registry position of the next row to refresh
    bool closing_ = false;                           // set before closing: the refresh stops
    QDateTime last_restart_check_;                   // previous daily restart check
    bool busy_ = false;                              // a stop runs on stop_worker_
    QString busy_text_;                              // what the status bar says meanwhile
    std::thread stop_worker_;                        // the running (or finished, not joined) stop
    std::vector<std::function<void()>> after_stop_;  // what follows the running stop, in order
    bool allow_close_ = false;                       // the service is down: the close box may close
    bool started_hidden_ = false;                    // -F with a tray: the window was never shown
    bool told_hidden_ = false;  // the tray said once that closing left the service running
    int run_ = 0;                            // number of the current run, for late disk reports
    bool disks_checked_ = false;             // the current run's disks have answered
    std::vector<service_disk_state> disks_;  // their states
    std::shared_ptr<Gate> gate_;             // closed when the window goes
    plat::cmdchannel* channel_ = nullptr;    // command endpoint, owned
    QSocketNotifier* channel_notifier_ = nullptr;

    TClientListModel* clients_;
    QSortFilterProxyModel* client_sort_;
    QTableView* client_view_;
    TTrafficView* traffic_;
    QTabWidget* left_pages_;
    QTextEdit* info_;
    QTimer* refresh_timer_;
    QTimer* restart_timer_;
    QAction* start_;
    QAction* stop_;
    QAction* update_;
    QAction* traffic_action_;
    QAction* exit_;
    QLabel* status_state_;    // service state, "服务运行中：2/3个共享盘"
    QLabel* status_clients_;  // "客户机：N台"
    QLabel* status_disks_;    // the disks that are not served
    QSystemTrayIcon* tray_;
    QTimer* highlight_timer_;
};

// A text of the service as 信息 shows it: the service's English lines for
// the log (a listen failure with the system's reason) said in Chinese.
QString InfoText(const QString& text);

// True when the time of day target lies in (previous, now]: the moment a
// daily action is due. An invalid previous time is never due.
bool DailyTimeDue(const QTime& target, const QDateTime& previous, const QDateTime& now);
