#include "server/console/MainForm.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QHeaderView>
#include <QHostInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableView>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <algorithm>
#include <exception>
#include <mutex>

#include "platform/cmdchannel.h"
#include "platform/error.h"
#include "platform/shell.h"
#include "platform/system.h"
#include "server/console/ClientList.h"
#include "server/console/Console.h"
#include "server/console/ConsoleSettings.h"
#include "server/console/SetForm.h"
#include "server/console/TrafficView.h"
#include "server/target/Mylog.h"
#include "shared/gamelist/Dialogs.h"

namespace {

const char kVersion[] = "V 1.60";
const char kBuild[] = ".20110416";
const char kTitle[] = "澄川极速游戏共享";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The state as a small coloured disk, for the tray and the window.
QIcon StateIcon(const QColor& colour) {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour.darker(160), 2));
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(3, 7, 26, 18), 4, 4);
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(20, 13, 5, 5));
    return QIcon(pm);
}

// Why a disk is not served, in one phrase.
QString DiskProblem(const service_disk_state& d) {
    switch (d.kind) {
        case kDiskEmpty:
            return QStringLiteral("大小为0（%1）").arg(Q(d.path));
        case kDiskUnmapped:
            return d.drive.empty() ? QStringLiteral("没有盘符")
                                   : QStringLiteral("无法打开：盘符没有对应的设备或映像");
        case kDiskOpenFailed: {
            QString why = d.code == plat::kErrNotFound ? QStringLiteral("文件不存在")
                          : d.code == plat::kErrAccess ? QStringLiteral("没有权限")
                          : d.code == plat::kErrInUse  ? QStringLiteral("正被占用")
                                                       : QStringLiteral("错误%1").arg(d.code);
            return QStringLiteral("无法打开：%1（%2）").arg(Q(d.path), why);
        }
        case kDiskNotLoaded:
            return QStringLiteral("没有加载（前面的共享盘打开失败）");
        case kDiskHung:
            return QStringLiteral("无响应：%1").arg(Q(d.path));
        default:
            return QString();
    }
}

// The system's reason for a failed listen, as the operator reads it.
QString ListenReason(const QString& why) {
    struct {
        const char* system;
        const char* ours;
    } const known[] = {
        {"Address already in use", "端口已被其他程序占用"},
        {"Cannot assign requested address", "本机没有这个地址"},
        {"Permission denied", "没有权限（1024 以下的端口需要管理员权限）"},
        {"Address family not supported by protocol", "系统不支持这种地址（没有启用 IPv6？）"},
        {"Invalid argument", "地址无效"},
        {"it failed once and works now; try again", "刚才失败，现在可以监听了，请再启动一次"},
    };
    for (const auto& k : known)
        if (why.compare(QLatin1String(k.system), Qt::CaseInsensitive) == 0)
            return QString::fromUtf8(k.ours);
    return QStringLiteral("系统错误（%1）").arg(why);
}

}  // namespace

QString InfoText(const QString& text) {
    // The service's listen failure comes with a line for the log and the
    // terminal: "cannot listen on ADDRESS:PORT: why".
    static const QRegularExpression listen(QStringLiteral("^cannot listen on (.+):(\\d+): (.*)$"),
                                           QRegularExpression::MultilineOption);
    QString out = text;
    QRegularExpressionMatch m;
    while ((m = listen.match(out)).hasMatch())
        out.replace(m.capturedStart(), m.capturedLength(),
                    QStringLiteral("无法在 %1 的端口 %2 上监听：%3")
                        .arg(m.captured(1), m.captured(2), ListenReason(m.captured(3))));
    return out;
}

// Closed by the window's destructor, so a disk check that returns after the
// window is gone reports to no one.
struct Tu_utgtsForm1::Gate {
    std::mutex lock;
    bool open = true;  // the window still exists; guarded by lock
};

bool DailyTimeDue(const QTime& target, const QDateTime& previous, const QDateTime& now) {
    if (!target.isValid() || !previous.isValid() || !now.isValid()) return false;
    QDateTime candidate(now.date(), target);
    if (candidate > now) candidate = candidate.addDays(-1);
    return candidate > previous;
}

Tu_utgtsForm1::Tu_utgtsForm1(Service* svc, TDialogs* dialogs, bool start_flag, QWidget* parent)
    : QMainWindow(parent), svc_(svc), dialogs_(dialogs), start_flag_(start_flag) {
    setObjectName(QStringLiteral("Tu_utgtsForm1"));
    setWindowTitle(QStringLiteral("澄川极速游戏共享：") + QString::fromLatin1(kVersion) +
                   QString::fromLatin1(kBuild));
    resize(1010, 545);
    end_program = [](int code) { QCoreApplication::exit(code); };
    open_url = [](const std::string& url) { return plat::shell_open(url); };
    tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    gate_ = std::make_shared<Gate>();

    // Toolbar.
    auto* bar = addToolBar(QStringLiteral("工具栏"));
    bar->setObjectName(QStringLiteral("toolBar"));
    bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    bar->setMovable(false);
    auto make_action = [this](const char* text, const char* name) {
        auto* a = new QAction(QString::fromUtf8(text), this);
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    start_ = make_action("启动服务", "startAction");
    stop_ = make_action("停止服务", "stopAction");
    update_ = make_action("更新文件", "updateAction");
    traffic_action_ = make_action("网络速度", "trafficAction");
    exit_ = make_action("退出", "exitAction");
    bar->addAction(start_);
    bar->addAction(stop_);
    bar->addSeparator();
    bar->addAction(update_);
    bar->addAction(traffic_action_);
    bar->addSeparator();
    bar->addAction(exit_);

    // Menus. "退出" of the file menu and "刷新" and "帮助" do nothing.
    QMenu* file = menuBar()->addMenu(QStringLiteral("文件(&F)"));
    file->addAction(make_action("退出", "menuExit"));
    QMenu* view = menuBar()->addMenu(QStringLiteral("查看(&V)"));
    view->addAction(make_action("刷新", "menuRefresh"));
    QMenu* settings = menuBar()->addMenu(QStringLiteral("设置(&S)"));
    QAction* settings_action = make_action("设置系统", "menuSettings");
    settings->addAction(settings_action);
    QMenu* help = menuBar()->addMenu(QStringLiteral("帮助(&H)"));
    help->addAction(make_action("帮助", "menuHelp"));
    QAction* web_action = make_action("访问官方网站", "menuWebSite");
    help->addAction(web_action);
    help->addSeparator();
    QAction* about_action = make_action("关于...", "menuAbout");
    help->addAction(about_action);

    // Left pane with its two pages, tabs at the bottom.
    left_pages_ = new QTabWidget(this);
    left_pages_->setObjectName(QStringLiteral("leftPages"));
    left_pages_->setTabPosition(QTabWidget::South);
    left_pages_->setFixedWidth(216);
    auto* status_page = new QWidget(left_pages_);
    status_page->setAutoFillBackground(true);
    QPalette white = status_page->palette();
    white.setColor(QPalette::Window, Qt::white);
    status_page->setPalette(white);
    info_ = new QTextEdit(left_pages_);
    info_->setObjectName(QStringLiteral("infoBox"));
    info_->setReadOnly(true);
    info_->clear();
    left_pages_->addTab(status_page, QStringLiteral("状态"));
    left_pages_->addTab(info_, QStringLiteral("信息"));
    left_pages_->setCurrentIndex(0);

    // Right pane: the client list over the (hidden) traffic view.
    clients_ = new TClientListModel(this);
    client_sort_ = new QSortFilterProxyModel(this);
    client_sort_->setSourceModel(clients_);
    client_sort_->setSortRole(TClientListModel::kSortRole);
    client_sort_->setDynamicSortFilter(true);
    client_view_ = new QTableView(this);
    client_view_->setObjectName(QStringLiteral("clientList"));
    client_view_->setModel(client_sort_);
    client_view_->setShowGrid(true);
    client_view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    client_view_->setSelectionMode(QAbstractItemView::SingleSelection);
    client_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    client_view_->verticalHeader()->hide();
    client_view_->setWordWrap(false);
    client_view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    for (int c = 0; c < TClientListModel::kColumns; ++c)
        client_view_->setColumnWidth(c, TClientListModel::ColumnWidth(c));
    // The last column takes what is left, so the list has no dead gap at any
    // width; rows keep their order of appearance until a header is clicked.
    client_view_->horizontalHeader()->setStretchLastSection(true);
    client_view_->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    client_view_->setSortingEnabled(true);
    client_view_->viewport()->installEventFilter(this);
    traffic_ = new TTrafficView(this);
    traffic_->setMinimumHeight(229);
    traffic_->hide();
    auto* right = new QSplitter(Qt::Vertical, this);
    right->addWidget(client_view_);
    right->addWidget(traffic_);
    right->setStretchFactor(0, 1);
    auto* main = new QSplitter(Qt::Horizontal, this);
    main->addWidget(left_pages_);
    main->addWidget(right);
    main->setStretchFactor(1, 1);
    main->setCollapsible(0, false);
    // The left pane is exactly 216 pixels: its section no wider than it.
    main->setSizes({216, 1010 - 216});
    setCentralWidget(main);

    // Four panels of 150 pixels; a longer text widens its panel.
    QLabel* panels[4];
    for (QLabel*& panel : panels) {
        panel = new QLabel(this);
        panel->setMinimumWidth(150);
        statusBar()->addWidget(panel);
    }
    status_state_ = panels[0];
    status_state_->setObjectName(QStringLiteral("statusState"));
    status_clients_ = panels[1];
    status_clients_->setObjectName(QStringLiteral("statusClients"));
    status_disks_ = panels[2];
    status_disks_->setObjectName(QStringLiteral("statusDisks"));

    tray_ = new QSystemTrayIcon(this);
    tray_->setObjectName(QStringLiteral("trayIcon"));
    auto* tray_menu = new QMenu(this);
    QAction* tray_show = tray_menu->addAction(QStringLiteral("显示主窗口"));
    tray_show->setObjectName(QStringLiteral("trayShowAction"));
    QAction* tray_exit = tray_menu->addAction(QStringLiteral("退出"));
    tray_exit->setObjectName(QStringLiteral("trayExitAction"));
    tray_->setContextMenu(tray_menu);
    connect(tray_show, &QAction::triggered, this, &Tu_utgtsForm1::ShowFromTray);
    connect(tray_exit, &QAction::triggered, this, &Tu_utgtsForm1::ExitProgram);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) ShowFromTray();
    });

    highlight_timer_ = new QTimer(this);
    highlight_timer_->setSingleShot(true);
    connect(highlight_timer_, &QTimer::timeout, this, &Tu_utgtsForm1::EndHighlight);

    refresh_timer_ = new QTimer(this);
    refresh_timer_->setInterval(1000);
    refresh_timer_->setSingleShot(true);
    restart_timer_ = new QTimer(this);
    restart_timer_->setInterval(1000);
    last_restart_check_ = QDateTime::currentDateTime();

    connect(start_, &QAction::triggered, this, &Tu_utgtsForm1::StartService);
    connect(stop_, &QAction::triggered, this, &Tu_utgtsForm1::StopService);
    connect(update_, &QAction::triggered, this, &Tu_utgtsForm1::UpdateFiles);
    connect(traffic_action_, &QAction::triggered, traffic_, &TTrafficView::Toggle);
    connect(exit_, &QAction::triggered, this, &Tu_utgtsForm1::ExitProgram);
    connect(settings_action, &QAction::triggered, this, &Tu_utgtsForm1::OpenSettings);
    connect(web_action, &QAction::triggered, this, &Tu_utgtsForm1::VisitWebSite);
    connect(about_action, &QAction::triggered, this, &Tu_utgtsForm1::ShowAbout);
    connect(refresh_timer_, &QTimer::timeout, this, &Tu_utgtsForm1::RefreshTick);
    connect(restart_timer_, &QTimer::timeout, this,
            [this] { DailyRestartCheck(QDateTime::currentDateTime()); });
    restart_timer_->start();

    SetRunning(false);
}

Tu_utgtsForm1::~Tu_utgtsForm1() {
    closing_ = true;
    {
        std::lock_guard<std::mutex> lk(gate_->lock);
        gate_->open = false;
    }
    // A stop in progress finishes first (its waits are bounded); what it
    // would have run next is dropped with the window.
    if (stop_worker_.joinable()) stop_worker_.join();
    delete channel_notifier_;
    plat::cmdchannel_close(channel_);
    if (service_running(*svc_)) (void)service_stop(*svc_);
}

void Tu_utgtsForm1::SetRunning(bool running) {
    start_->setEnabled(!running && !busy_);
    stop_->setEnabled(running && !busy_);
    update_->setEnabled(running && !busy_);
    exit_->setEnabled(!busy_);
    UpdateStatus();
}

void Tu_utgtsForm1::Report(const std::string& text, bool failure) {
    if (text.empty()) return;
    // Each line with the moment it was said: 信息 is read hours later.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("MM-dd HH:mm:ss "));
    for (const QString& line : InfoText(Q(text)).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        info_->append(stamp + line);
    // A failure brings 信息 forward, where the operator reads why.
    if (failure) left_pages_->setCurrentWidget(info_);
}

void Tu_utgtsForm1::UpdateStatus() {
    const bool running = service_running(*svc_);
    QString state;
    QColor colour(150, 150, 150);
    if (busy_) {
        state = busy_text_;
        colour = QColor(60, 110, 200);
    } else if (!running) {
        state = QStringLiteral("服务已停止");
    } else if (!disks_checked_) {
        state = QStringLiteral("服务运行中：正在检查共享盘……");
        colour = QColor(40, 160, 70);
    } else {
        int served = 0;
        for (const service_disk_state& d : disks_) served += d.kind == kDiskServed ? 1 : 0;
        state = QStringLiteral("服务运行中：%1/%2个共享盘").arg(served).arg(disks_.size());
        colour =
            served == static_cast<int>(disks_.size()) ? QColor(40, 160, 70) : QColor(230, 140, 20);
    }
    QStringList problems;
    if (running && disks_checked_ && !busy_)
        for (const service_disk_state& d : disks_)
            if (d.kind != kDiskServed)
                problems << Q(d.drive) + (d.kind == kDiskNotLoaded ? QStringLiteral("没有加载")
                                                                   : QStringLiteral("无法打开"));
    const int clients = running ? service_client_count(*svc_) : 0;
    const QString client_text = QStringLiteral("客户机：%1台").arg(clients);
    status_state_->setText(state);
    status_clients_->setText(client_text);
    status_disks_->setText(problems.join(QStringLiteral("、")));
    const QIcon icon = StateIcon(colour);
    tray_->setIcon(icon);
    tray_->setToolTip(QString::fromUtf8(kTitle) + QLatin1Char('\n') + state + QLatin1Char('\n') +
                      client_text);
    setWindowIcon(icon);
}

bool Tu_utgtsForm1::eventFilter(QObject* watched, QEvent* e) {
    if (watched == client_view_->viewport() && e->type() == QEvent::Resize) FitClientColumns();
    return QMainWindow::eventFilter(watched, e);
}

void Tu_utgtsForm1::FitClientColumns() {
    QHeaderView* header = client_view_->horizontalHeader();
    const int n = TClientListModel::kColumns;
    const int avail = client_view_->viewport()->width();
    std::vector<int> want(n), least(n);
    int total = 0, slack = 0;
    // The start time is read whole; the others may elide their values.
    const int time_width =
        client_view_->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + 12;
    for (int c = 0; c < n; ++c) {
        least[c] = std::max(header->sectionSizeHint(c), c == 1 ? time_width : 0);
        want[c] = std::max(TClientListModel::ColumnWidth(c), least[c]);
        total += want[c];
        slack += want[c] - least[c];
    }
    // Narrow each column by its share of what it could give, the last one
    // too: the header never stretches the last section below the size it
    // was last given, so a last column left at its wide default would push
    // the list past its view whenever the others had to give (a large font).
    const int over = std::min(std::max(total - avail, 0), slack);
    for (int c = 0; c < n; ++c) {
        const int give = slack > 0 ? (over * (want[c] - least[c]) + slack - 1) / slack : 0;
        header->resizeSection(c, want[c] - give);
    }
    // The last one then takes the rest (stretched by the header).
}

void Tu_utgtsForm1::ShowAtStart() {
    const bool tray = tray_available && tray_available();
    if (tray) tray_->show();
    if (start_flag_ && tray) {
        // Minimised to the tray: the window shows when the operator asks.
        started_hidden_ = true;
        StartService();
        return;
    }
    show();
}

void Tu_utgtsForm1::ShowFromTray() {
    showNormal();
    raise();
    activateWindow();
}

void Tu_utgtsForm1::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    if (shown_once_) return;
    shown_once_ = true;
    if (QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
    if (start_flag_ && !started_hidden_) {
        showMinimized();
        StartService();
    }
    traffic_->PrepareChart();
}

void Tu_utgtsForm1::closeEvent(QCloseEvent* e) {
    if (allow_close_ || (!busy_ && !service_running(*svc_))) {
        closing_ = true;
        QMainWindow::closeEvent(e);
        return;
    }
    e->ignore();
    // While the service runs the close box only puts the window away: the
    // clients keep their disks, the tray icon brings the window back.
    if (tray_available && tray_available()) {
        tray_->show();
        hide();
        if (!told_hidden_) {
            told_hidden_ = true;
            tray_->showMessage(QString::fromUtf8(kTitle),
                               QStringLiteral("服务仍在运行，客户机照常使用游戏盘。"
                                              "双击托盘图标打开窗口；要停止共享请用“退出”。"),
                               QSystemTrayIcon::Information, 5000);
        }
        return;
    }
    // No tray to go to: closing ends the program, so it is asked first.
    auto close_after = [this] {
        allow_close_ = true;
        close();
    };
    if (busy_) {
        after_stop_.push_back(close_after);
        return;
    }
    if (!ConfirmStopSharing()) return;
    closing_ = true;
    RunStop(StopFor::kEnd, close_after);
}

bool Tu_utgtsForm1::ConfirmStopSharing() {
    const int clients = service_running(*svc_) ? service_client_count(*svc_) : 0;
    return dialogs_->Question(
        this, QStringLiteral("提示："),
        QStringLiteral("退出将停止共享，%1 台客户机将断开，游戏盘会从这些客户机上消失。确定要退出吗？")
            .arg(clients));
}

bool Tu_utgtsForm1::ConfirmDisruptive(const QString& question) {
    const int clients = service_running(*svc_) ? service_client_count(*svc_) : 0;
    if (clients <= 0) return true;
    return dialogs_->Question(this, QStringLiteral("提示："),
                              QStringLiteral("现在有%1台客户机连接着，").arg(clients) + question);
}

bool Tu_utgtsForm1::StartRun(bool recreate_overlays) {
    try {
        std::string message, warnings;
        const int rc = service_start(*svc_, recreate_overlays, &message, &warnings);
        Report(warnings);
        if (rc == kServiceNothingToStart) {
            Report("没有设置共享盘，请先在“设置系统”中增加共享盘！", true);
            SetRunning(false);
            return false;
        }
        if (rc < 0) {
            // Stay Stopped and say why, rather than show a service that is not there.
            Report(message, true);
            SetRunning(false);
            return false;
        }
        ++run_;
        disks_checked_ = false;
        disks_.clear();
        SetRunning(true);
        if (!closing_) refresh_timer_->start();
        CheckDisks();
        return true;
    } catch (const std::exception& ex) {
        Report(ex.what(), true);
    }
    return false;
}

void Tu_utgtsForm1::StartService() {
    if (busy_) return;
    (void)StartRun(false);
}

void Tu_utgtsForm1::CheckDisks() {
    const int run = run_;
    const std::vector<std::string> drives = svc_->drives;
    std::shared_ptr<Gate> gate = gate_;
    // Detached: a disk that hangs holds this thread, never the window.
    std::thread([this, run, drives, gate] {
        std::vector<service_disk_state> disks;
        service_check_disks(drives, &disks);
        std::lock_guard<std::mutex> lk(gate->lock);
        if (!gate->open) return;
        QMetaObject::invokeMethod(
            this, [this, run, disks] { DisksChecked(run, disks); }, Qt::QueuedConnection);
    }).detach();
}

void Tu_utgtsForm1::DisksChecked(int run, const std::vector<service_disk_state>& disks) {
    if (run != run_ || !service_running(*svc_)) return;  // a run that is over
    disks_ = disks;
    disks_checked_ = true;
    for (const service_disk_state& d : disks_)
        if (d.kind != kDiskServed)
            Report(QStringLiteral("共享盘 %1 %2，客户机看不到该盘！")
                       .arg(d.drive.empty() ? QStringLiteral("（无盘符）") : Q(d.drive),
                            DiskProblem(d))
                       .toStdString(),
                   true);
    UpdateStatus();
}

void Tu_utgtsForm1::RunStop(StopFor why, std::function<void()> then) {
    if (then) after_stop_.push_back(std::move(then));
    if (busy_) return;
    busy_ = true;
    busy_text_ = why == StopFor::kUpdate ? QStringLiteral("正在更新文件，请稍候……")
                                         : QStringLiteral("正在停止服务，请稍候……");
    std::shared_ptr<mainHread> listener = service_begin_stop(*svc_);
    SetRunning(false);
    if (stop_worker_.joinable()) stop_worker_.join();
    const bool release = why == StopFor::kUpdate;
    stop_worker_ = std::thread([this, listener, release] {
        int rc = 0;
        try {
            rc = service_stop_listener(listener);
            if (rc == 0 && release) service_release_cache();
        } catch (...) {
            rc = kServiceStopFailed;
        }
        QMetaObject::invokeMethod(
            this, [this, rc] { StopDone(rc); }, Qt::QueuedConnection);
    });
}

void Tu_utgtsForm1::StopDone(int rc) {
    if (stop_worker_.joinable()) stop_worker_.join();
    busy_ = false;
    SetRunning(false);
    std::vector<std::function<void()>> next;
    next.swap(after_stop_);
    if (rc < 0) {
        // As before the stop went off-thread: an error while stopping ends the program.
        closing_ = true;
        allow_close_ = true;
        close();
        end_program(1);
        return;
    }
    for (auto& f : next) f();
}

void Tu_utgtsForm1::StopService() {
    if (busy_ || !service_running(*svc_)) return;
    if (!ConfirmDisruptive(QStringLiteral("停止服务后这些客户机都会断开。确定要停止服务吗？")))
        return;
    RunStop(StopFor::kStop, nullptr);
}

void Tu_utgtsForm1::RunUpdate() {
    if (busy_) return;
    RunStop(StopFor::kUpdate, [this] {
        if (closing_) return;
        // The new listener gives every client new, empty overlays.
        (void)StartRun(true);
    });
}

void Tu_utgtsForm1::UpdateFiles() {
    if (busy_ || !service_running(*svc_)) return;
    if (!ConfirmDisruptive(
            QStringLiteral("更新文件后所有客户机的临时文件都将清空并重新连接。确定要更新文件吗？")))
        return;
    RunUpdate();
}

void Tu_utgtsForm1::ExitProgram() {
    if (busy_) {
        after_stop_.push_back([this] { end_program(0); });
        return;
    }
    if (!service_running(*svc_)) {
        end_program(0);
        return;
    }
    if (!ConfirmStopSharing()) return;
    closing_ = true;
    RunStop(StopFor::kEnd, [this] { end_program(0); });
}

void Tu_utgtsForm1::OpenSettings() {
    TsetForm1 form(plat::program_dir(), plat::physical_memory_bytes(), dialogs_, this);
    form.exec();
}

void Tu_utgtsForm1::VisitWebSite() {
    const TConsoleSettings s = LoadConsoleSettings(plat::program_dir());
    if (s.web_address.empty()) {
        dialogs_->Message(this, QStringLiteral("访问官方网站"),
                          QStringLiteral("尚未设置官方网站地址（设置系统 → 系统设置）。"),
                          TDialogs::kInformation);
        return;
    }
    if (open_url(s.web_address) < 0)
        dialogs_->Message(this, QStringLiteral("访问官方网站"),
                          QStringLiteral("无法打开 ") + QString::fromStdString(s.web_address),
                          TDialogs::kWarning);
}

void Tu_utgtsForm1::ShowAbout() {
    dialogs_->Message(this, QStringLiteral("关于"), QString::fromLatin1(kVersion),
                      TDialogs::kInformation);
}

void Tu_utgtsForm1::RefreshTick() {
    refresh_timer_->stop();
    try {
        if (svc_->listener) {
            const int count = service_client_count(*svc_);
            if (refresh_index_ >= count) refresh_index_ = 0;
            client_stats_row row;
            if (service_client_stats(*svc_, refresh_index_, &row) == 1) {
                const int before = clients_->rowCount();
                clients_->Upsert(row, service_cache_bytes_in_use());
                if (clients_->rowCount() > before) {
                    // A new PC: its name, when the network knows it, for 计算机名.
                    const std::string address = row.address;
                    QHostInfo::lookupHost(Q(address), this, [this, address](const QHostInfo& info) {
                        if (info.error() == QHostInfo::NoError && !info.hostName().isEmpty() &&
                            info.hostName() != Q(address))
                            clients_->SetHostName(address, info.hostName());
                    });
                }
            }
            ++refresh_index_;
        }
        if (!busy_) UpdateStatus();
    } catch (...) {
        // A failed refresh only skips this row.
    }
    if (!closing_) refresh_timer_->start();
}

bool Tu_utgtsForm1::HandleCommand(int cmd, const std::string& text, std::string* reply_text,
                                  int* reply_number) {
    // Red while the command's effect is shown, then the normal colours again.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::red);
    setPalette(pal);
    highlight_timer_->start(command_highlight_ms);
    if (cmd == 123) closing_ = true;
    if (cmd == 125 && !busy_ && service_running(*svc_)) {
        // The companion's update is this window's 更新文件 (off this thread),
        // without the question: one action, whoever asks for it.
        RunUpdate();
        *reply_text = "OK";
        *reply_number = 123;
        return true;
    }
    const int has_reply = service_command(*svc_, cmd, text, reply_text, reply_number);
    if (cmd == 123) {
        auto end = [this] {
            allow_close_ = true;
            close();
            end_program(0);
        };
        if (busy_ || service_running(*svc_))
            RunStop(StopFor::kEnd, end);
        else
            end();
    }
    return has_reply == 1;
}

void Tu_utgtsForm1::EndHighlight() {
    setAutoFillBackground(false);
    setPalette(QPalette());
}

int Tu_utgtsForm1::OpenCommandChannel(const std::string& key) {
    const int rc = plat::cmdchannel_open(key, &channel_);
    if (rc != 0) {
        mylog("command channel not available (%d)", rc);
        channel_ = nullptr;
        return rc;
    }
    // The companion program's window form too where the system has one (Windows).
    (void)plat::cmdchannel_add_window(channel_);
    const int handle = plat::cmdchannel_handle(channel_);
    if (handle >= 0) {
        channel_notifier_ = new QSocketNotifier(handle, QSocketNotifier::Read, this);
        connect(channel_notifier_, &QSocketNotifier::activated, this, [this] { CommandReady(); });
    } else {
        // No pollable handle (Windows): look for commands ten times a second.
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this] { CommandReady(); });
        poll->start(100);
    }
    return 0;
}

void Tu_utgtsForm1::CommandReady() {
    plat::cmd_request req;
    while (channel_ && plat::cmdchannel_wait(channel_, 0, &req) == 1) {
        if (req.number == kCmdShowConsole) {
            // A second console on this folder: this window is the one to use.
            plat::cmdchannel_reply(&req, true, kCmdShowConsole, "OK");
            ShowFromTray();
            continue;
        }
        if (req.number == 123) {
            // The companion hears "yes close" before the program goes away.
            plat::cmdchannel_reply(&req, true, 124, "yes close");
            std::string t;
            int n = 0;
            HandleCommand(123, req.text, &t, &n);
            return;
        }
        std::string reply;
        int number = 0;
        const bool has_reply = HandleCommand(req.number, req.text, &reply, &number);
        plat::cmdchannel_reply(&req, has_reply, number, reply);
    }
}

void Tu_utgtsForm1::DailyRestartCheck(const QDateTime& now) {
    const QDateTime previous = last_restart_check_;
    last_restart_check_ = now;
    const TConsoleSettings s = LoadConsoleSettings(plat::program_dir());
    if (!s.daily_restart || !service_running(*svc_)) return;
    const QTime at =
        QTime::fromString(QString::fromStdString(s.restart_time), QStringLiteral("HH:mm:ss"));
    if (!DailyTimeDue(at, previous, now)) return;
    mylog("每天自动重启动: %s", s.restart_time.c_str());
    RunUpdate();
}
