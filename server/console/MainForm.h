// Tu_utgtsForm1: the operator's console. Starts, stops and updates the
// service, lists the clients with their counters (one row refreshed per
// second), hosts the traffic view and the settings dialog, and answers the
// companion program's commands on the GUI thread.
#pragma once

#include <QDateTime>
#include <QMainWindow>
#include <functional>
#include <memory>
#include <string>

#include "server/target/Service.h"

class QAction;
class QSocketNotifier;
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

    // Hooks a test replaces: ending the program ("退出", command 123) and
    // opening the web address.
    std::function<void(int)> end_program;
    std::function<int(const std::string&)> open_url;

    // Toolbar and menu actions, public so tests drive them like clicks.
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

    TClientListModel* clients() const { return clients_; }
    TTrafficView* traffic() const { return traffic_; }
    QAction* start_action() const { return start_; }
    QAction* stop_action() const { return stop_; }
    QAction* update_action() const { return update_; }
    QTextEdit* info_box() const { return info_; }
    bool closing() const { return closing_; }

  protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

  private:
    void SetRunning(bool running);
    void Report(const std::string& text);
    void CommandReady();

    Service* svc_;       // borrowed: the service and its kept listener
    TDialogs* dialogs_;  // borrowed
    bool start_flag_;    // -F given
    bool shown_once_ = false;
    int refresh_index_ = 0;                // registry position of the next row to refresh
    bool closing_ = false;                 // set before closing: the refresh stops
    QDateTime last_restart_check_;         // previous daily restart check
    plat::cmdchannel* channel_ = nullptr;  // command endpoint, owned
    QSocketNotifier* channel_notifier_ = nullptr;

    TClientListModel* clients_;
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
};

// True when the time of day target lies in (previous, now]: the moment a
// daily action is due. An invalid previous time is never due.
bool DailyTimeDue(const QTime& target, const QDateTime& previous, const QDateTime& now);
