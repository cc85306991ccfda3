#include "server/console/SetForm.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <climits>
#include <filesystem>
#include <fstream>

#include "platform/autostart.h"
#include "platform/system.h"
#include "platform/fspath.h"
#include "server/console/AddDiskForm.h"
#include "shared/gamelist/Dialogs.h"
#include "shared/gamelist/GameListEditor.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

struct Column {
    const char* caption;
    int width;
};
const Column kDiskColumns[5] = {
    {"虑似盘名", 130},         {"虑似盘分区名", 130}, {"保存临时文件", 160},
    {"是否虑似成移动盘", 160}, {"备注", 150},
};

const char kCacheAdvice[] =
    "  缓存大小根据服务器内存大小决定，如1G  "
    "内存可设置200M,2G内存可设置800M，4G内存可设置1.6G来做缓存。"
    "缓存越大，网络传输速度就越大。缓存设置大小以服务器不忙为准。最好使用推荐数。";

}  // namespace

// ---------------------------------------------------------------------------
// TDiskListModel

TDiskListModel::TDiskListModel(QObject* parent) : QAbstractTableModel(parent) {}

int TDiskListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(disks_.size());
}

int TDiskListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 5;
}

QVariant TDiskListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole || index.row() >= rowCount() ||
        index.column() >= 5)
        return {};
    const TSharedDiskEntry& d = disks_[index.row()];
    switch (index.column()) {
        case 0:
            return Q(d.name);
        case 1:
            return Q(d.partition);
        case 2:
            return QString(d.save_temp ? QStringLiteral("1") : QStringLiteral("0"));
        case 3:
            return QString(d.removable ? QStringLiteral("1") : QStringLiteral("0"));
        default:
            return Q(d.remark);
    }
}

QVariant TDiskListModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 5)
        return QString::fromUtf8(kDiskColumns[section].caption);
    return QAbstractTableModel::headerData(section, o, role);
}

void TDiskListModel::SetDisks(const std::vector<TSharedDiskEntry>& disks) {
    beginResetModel();
    disks_ = disks;
    endResetModel();
}

void TDiskListModel::Append(const TSharedDiskEntry& disk) {
    const int at = rowCount();
    beginInsertRows(QModelIndex(), at, at);
    disks_.push_back(disk);
    endInsertRows();
}

void TDiskListModel::Replace(int row, const TSharedDiskEntry& disk) {
    if (row < 0 || row >= rowCount()) return;
    disks_[row] = disk;
    emit dataChanged(index(row, 0), index(row, 4), {Qt::DisplayRole});
}

void TDiskListModel::Remove(int row) {
    if (row < 0 || row >= rowCount()) return;
    beginRemoveRows(QModelIndex(), row, row);
    disks_.erase(disks_.begin() + row);
    endRemoveRows();
}

// ---------------------------------------------------------------------------
// TsetForm1

TsetForm1::TsetForm1(const std::string& program_folder, uint64_t memory_bytes, TDialogs* dialogs,
                     QWidget* parent)
    : QDialog(parent),
      program_folder_(program_folder),
      dialogs_(dialogs),
      disks_(new TDiskListModel(this)) {
    setObjectName(QStringLiteral("TsetForm1"));
    setWindowTitle(QStringLiteral("设置系统："));
    resize(788, 466);
    run_add_disk = [](TAddDiskForm1& f) { return f.exec(); };

    pages_ = new QTabWidget(this);
    pages_->setObjectName(QStringLiteral("setPages"));

    // Page "设置游戏盘".
    auto* disk_page = new QWidget(pages_);
    auto make_button = [](const char* text, const char* name, QWidget* parent) {
        auto* b = new QPushButton(QString::fromUtf8(text), parent);
        b->setObjectName(QString::fromLatin1(name));
        return b;
    };
    QPushButton* add = make_button("增加", "diskAddButton", disk_page);
    QPushButton* modify = make_button("修改", "diskModifyButton", disk_page);
    QPushButton* remove = make_button("删除", "diskDeleteButton", disk_page);
    QPushButton* browse = make_button("浏览...", "tempFolderBrowse", disk_page);
    folder_edit_ = new QLineEdit(disk_page);
    folder_edit_->setObjectName(QStringLiteral("tempFolderEdit"));
    auto* bar = new QHBoxLayout;
    bar->addWidget(add);
    bar->addWidget(modify);
    bar->addWidget(remove);
    bar->addWidget(new QLabel(QStringLiteral("临时文件存放路径："), disk_page));
    bar->addWidget(folder_edit_, 1);
    bar->addWidget(browse);
    disk_view_ = new QTableView(disk_page);
    disk_view_->setObjectName(QStringLiteral("diskList"));
    disk_view_->setModel(disks_);
    disk_view_->setShowGrid(true);
    disk_view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    disk_view_->setSelectionMode(QAbstractItemView::SingleSelection);
    disk_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    disk_view_->verticalHeader()->hide();
    for (int c = 0; c < 5; ++c) disk_view_->setColumnWidth(c, kDiskColumns[c].width);
    auto* dl = new QVBoxLayout(disk_page);
    dl->addLayout(bar);
    dl->addWidget(disk_view_, 1);
    pages_->addTab(disk_page, QStringLiteral("设置游戏盘"));

    // Page "系统设置".
    auto* sys_page = new QWidget(pages_);
    auto* auto_group = new QGroupBox(QStringLiteral("自动功能"), sys_page);
    restart_check_ = new QCheckBox(QStringLiteral("每天自动重启动时间"), auto_group);
    restart_check_->setObjectName(QStringLiteral("restartCheck"));
    restart_time_ = new QTimeEdit(QTime(21, 31, 45), auto_group);
    restart_time_->setObjectName(QStringLiteral("restartTime"));
    restart_time_->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    check_clients_check_ = new QCheckBox(QStringLiteral("自动检测客户端是否关机"), auto_group);
    check_clients_check_->setObjectName(QStringLiteral("checkClientsCheck"));
    autorun_check_ = new QCheckBox(QStringLiteral("启动WINDWOS时自动运行"), auto_group);
    autorun_check_->setObjectName(QStringLiteral("autorunCheck"));
    auto* al = new QVBoxLayout(auto_group);
    al->addWidget(restart_check_);
    al->addWidget(restart_time_);
    al->addWidget(check_clients_check_);
    al->addWidget(autorun_check_);

    auto* cache_group = new QGroupBox(QStringLiteral("缓存设置"), sys_page);
    memory_label_ = new QLabel(cache_group);
    memory_label_->setObjectName(QStringLiteral("memoryLabel"));
    recommended_label_ = new QLabel(cache_group);
    recommended_label_->setObjectName(QStringLiteral("recommendedLabel"));
    cache_spin_ = new QSpinBox(cache_group);
    cache_spin_->setObjectName(QStringLiteral("cacheSpin"));
    cache_spin_->setRange(0, 10000);
    cache_spin_->setValue(200);
    auto* advice = new QLabel(QString::fromUtf8(kCacheAdvice), cache_group);
    advice->setWordWrap(true);
    auto* cg = new QGridLayout(cache_group);
    cg->addWidget(new QLabel(QStringLiteral("系统可用内存："), cache_group), 0, 0);
    cg->addWidget(memory_label_, 0, 1);
    cg->addWidget(new QLabel(QStringLiteral("推荐缓存："), cache_group), 1, 0);
    cg->addWidget(recommended_label_, 1, 1);
    cg->addWidget(new QLabel(QStringLiteral("设置缓存大小："), cache_group), 2, 0);
    cg->addWidget(cache_spin_, 2, 1);
    cg->addWidget(new QLabel(QStringLiteral("MB"), cache_group), 2, 2);
    cg->addWidget(advice, 3, 0, 1, 3);

    // "其它设置" holds the web address the help menu opens.
    auto* other_group = new QGroupBox(QStringLiteral("其它设置"), sys_page);
    web_edit_ = new QLineEdit(other_group);
    web_edit_->setObjectName(QStringLiteral("webAddressEdit"));
    auto* og = new QHBoxLayout(other_group);
    og->addWidget(new QLabel(QStringLiteral("官方网站："), other_group));
    og->addWidget(web_edit_, 1);

    // How clients reach the service: section iscsi, in the program folder only.
    auto* net_group = new QGroupBox(QStringLiteral("网络与认证"), sys_page);
    listen_edit_ = new QLineEdit(net_group);
    listen_edit_->setObjectName(QStringLiteral("listenEdit"));
    listen_edit_->setToolTip(
        QStringLiteral("0.0.0.0 为本机所有IPv4地址；127.0.0.1 只有本机能连接；多个地址用逗号分开"));
    port_spin_ = new QSpinBox(net_group);
    port_spin_->setObjectName(QStringLiteral("portSpin"));
    port_spin_->setRange(1, 65535);
    chap_user_edit_ = new QLineEdit(net_group);
    chap_user_edit_->setObjectName(QStringLiteral("chapUserEdit"));
    chap_user_edit_->setPlaceholderText(QStringLiteral("不填则不要求CHAP"));
    chap_secret_edit_ = new QLineEdit(net_group);
    chap_secret_edit_->setObjectName(QStringLiteral("chapSecretEdit"));
    chap_secret_edit_->setEchoMode(QLineEdit::Password);
    chap_secret_edit_->setMaxLength(64);
    ms_window_spin_ = new QSpinBox(net_group);
    ms_window_spin_->setObjectName(QStringLiteral("msWindowSpin"));
    ms_window_spin_->setRange(1, 63);
    // The measured trade-off, in one line.
    auto* window_note = new QLabel(
        QStringLiteral("为1时每台客户机一次只处理一个命令；调大后并发小块读取快4–12倍，1MB读取不变"),
        net_group);
    window_note->setObjectName(QStringLiteral("msWindowNote"));
    window_note->setToolTip(
        QStringLiteral("Windows自带的iSCSI发起程序可同时发出的命令数（1–63）。1为设计值：每台客户机"
                       "同时只有一个命令在处理；调大后，128KB×8、32KB×32这类多路并发读取比1快4–12倍，"
                       "1MB的单路读取不受影响，代价是每台客户机可同时占用更多服务器资源。"));
    auto* ng = new QGridLayout(net_group);
    ng->addWidget(new QLabel(QStringLiteral("监听地址："), net_group), 0, 0);
    ng->addWidget(listen_edit_, 0, 1);
    ng->addWidget(new QLabel(QStringLiteral("端口："), net_group), 0, 2);
    ng->addWidget(port_spin_, 0, 3);
    ng->addWidget(new QLabel(QStringLiteral("CHAP用户名："), net_group), 1, 0);
    ng->addWidget(chap_user_edit_, 1, 1);
    ng->addWidget(new QLabel(QStringLiteral("CHAP密码："), net_group), 1, 2);
    ng->addWidget(chap_secret_edit_, 1, 3);
    auto* window_row = new QHBoxLayout;
    window_row->addWidget(new QLabel(QStringLiteral("Windows客户机命令窗口："), net_group));
    ms_window_spin_->setFixedWidth(60);
    window_row->addWidget(ms_window_spin_);
    window_row->addWidget(window_note, 1);
    ng->addLayout(window_row, 2, 0, 1, 4);

    auto* sl = new QGridLayout(sys_page);
    sl->addWidget(auto_group, 0, 0);
    sl->addWidget(cache_group, 0, 1, 2, 1);
    sl->addWidget(other_group, 1, 0);
    sl->addWidget(net_group, 2, 0, 1, 2);
    pages_->addTab(sys_page, QStringLiteral("系统设置"));

    // Page "游戏菜单".
    editor_ = new TGameListEditor(TGameListVariant::kServer, dialogs_, pages_);
    pages_->addTab(editor_, editor_->PageCaption());

    QPushButton* save = make_button("保存返回", "saveButton", this);
    QPushButton* cancel = make_button("取消", "cancelButton", this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    auto* top = new QVBoxLayout(this);
    top->addWidget(pages_, 1);
    top->addLayout(buttons);

    // The catalogue may only name programs on the disks the clients see.
    auto share_letters = [this] {
        std::string letters;
        for (const TSharedDiskEntry& d : disks_->Disks())
            if (IsDrivePath(d.partition))
                letters += static_cast<char>(QChar(d.partition[0]).toUpper().toLatin1());
        editor_->SetSharedDrives(letters);
    };
    connect(disks_, &QAbstractItemModel::rowsInserted, this, share_letters);
    connect(disks_, &QAbstractItemModel::rowsRemoved, this, share_letters);
    connect(disks_, &QAbstractItemModel::dataChanged, this, share_letters);
    connect(disks_, &QAbstractItemModel::modelReset, this, share_letters);
    connect(add, &QPushButton::clicked, this, &TsetForm1::AddDisk);
    connect(modify, &QPushButton::clicked, this, &TsetForm1::ModifyDisk);
    connect(remove, &QPushButton::clicked, this, &TsetForm1::DeleteDisk);
    connect(browse, &QPushButton::clicked, this, &TsetForm1::BrowseTempFolder);
    connect(save, &QPushButton::clicked, this, [this] { Save(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    Load(memory_bytes);
}

void TsetForm1::Load(uint64_t memory_bytes) {
    pages_->setCurrentIndex(0);
    const uint64_t memory_mb = memory_bytes / 1000 / 1000;
    const uint64_t recommended = memory_mb / 4;
    memory_label_->setText(QString::number(memory_mb) + QStringLiteral(" MB"));
    recommended_label_->setText(QString::number(recommended) + QStringLiteral(" MB"));
    cache_spin_->setValue(static_cast<int>(std::min<uint64_t>(recommended, 10000)));
    folder_edit_->setText(Q(program_folder_));

    const std::string path = ConfigFilePath(program_folder_);
    new_file_ = !plat::file_exists(path);
    const TServerConfig cfg = LoadServerConfig(program_folder_);
    if (!IniReadString(path, "liptahs", "lipaths", "").empty())
        folder_edit_->setText(Q(cfg.lipaths));
    // A key that is missing or not a number leaves the recommendation.
    const int cache = IniReadInt(path, "srvesw", "cahesize", INT_MIN);
    if (cache != INT_MIN) cache_spin_->setValue(cache);  // the box keeps it within 0..10000
    disks_->SetDisks(cfg.disks);
    drive_map_ = ReadDriveMap(program_folder_);
    editor_->SetDriveMap(drive_map_);
    editor_->Fill(cfg.games, cfg.categories);

    console_ = LoadConsoleSettings(program_folder_);
    restart_check_->setChecked(console_.daily_restart);
    const QTime t = QTime::fromString(Q(console_.restart_time), QStringLiteral("HH:mm:ss"));
    if (t.isValid()) restart_time_->setTime(t);
    check_clients_check_->setChecked(console_.check_clients);
    // What is really installed, not what was last asked for: an entry
    // removed by hand, or written for another program folder, shows unticked.
    autorun_installed_ = ServerAutoRunInstalled(program_folder_);
    autorun_check_->setChecked(autorun_installed_);
    web_edit_->setText(Q(console_.web_address));

    // A file still to be made gets the loopback-only start of the README;
    // otherwise what is in force is shown.
    iscsi_ = new_file_ ? NewFileIscsiDefaults() : ReadIscsiConfig(program_folder_);
    listen_edit_->setText(Q(iscsi_.listen));
    port_spin_->setValue(iscsi_.port);
    chap_user_edit_->setText(Q(iscsi_.chap_user));
    chap_secret_edit_->clear();
    chap_secret_edit_->setPlaceholderText(iscsi_.chap_secret.empty()
                                              ? QStringLiteral("12到16个字符")
                                              : QStringLiteral("已设置，不改请留空"));
    ms_window_spin_->setValue(iscsi_.ms_cmd_window);
}

int TsetForm1::SelectedDisk() const {
    const QModelIndexList rows = disk_view_->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

TSharedDiskEntry TsetForm1::FromAddForm(const TAddDiskForm1& f) const {
    TSharedDiskEntry d;
    d.name = f.Name();
    d.partition = std::string(1, f.Drive()) + ":\\";
    d.save_temp = f.SaveTemp();
    d.removable = false;
    d.remark = f.Remark();
    return d;
}

void TsetForm1::AddDisk() {
    TAddDiskForm1 form(drive_map_, dialogs_, this, system_drives());
    form.SetRows(disks_->Disks(), -1);
    if (run_add_disk(form) != QDialog::Accepted) return;
    drive_map_ = form.Map();
    editor_->SetDriveMap(drive_map_);
    disks_->Append(FromAddForm(form));
}

void TsetForm1::ModifyDisk() {
    const int row = SelectedDisk();
    if (row < 0) return;
    const TSharedDiskEntry d = disks_->Disks()[row];
    TAddDiskForm1 form(drive_map_, dialogs_, this, system_drives());
    form.SetRows(disks_->Disks(), row);
    const char letter =
        d.partition.empty() ? 0 : static_cast<char>(QChar(d.partition[0]).toUpper().toLatin1());
    form.SetValues(d.name, letter, d.save_temp, d.remark);
    if (run_add_disk(form) != QDialog::Accepted) return;
    drive_map_ = form.Map();
    editor_->SetDriveMap(drive_map_);
    // What the operator did not change stays as it was: the partition text
    // of an unchanged drive and the removable flag no control sets.
    TSharedDiskEntry changed = FromAddForm(form);
    if (form.Drive() == letter) changed.partition = d.partition;
    changed.removable = d.removable;
    disks_->Replace(row, changed);
}

void TsetForm1::DeleteDisk() {
    const int row = SelectedDisk();
    if (row >= 0) disks_->Remove(row);
}

void TsetForm1::BrowseTempFolder() {
    const QString dir = dialogs_->BrowseFolder(this, QStringLiteral("请选择一个文件夹:"));
    if (!dir.isEmpty()) folder_edit_->setText(dir);
}

bool TsetForm1::Save() {
    TServerConfig cfg;
    cfg.lipaths = folder_edit_->text().toStdString();
    cfg.cahesize = cache_spin_->value();
    cfg.disks = disks_->Disks();
    editor_->Collect(&cfg.games, &cfg.categories);

    TConsoleSettings console = console_;
    console.daily_restart = restart_check_->isChecked();
    console.restart_time = restart_time_->time().toString(QStringLiteral("HH:mm:ss")).toStdString();
    console.check_clients = check_clients_check_->isChecked();
    console.autorun = autorun_check_->isChecked();
    console.web_address = web_edit_->text().trimmed().toStdString();

    TIscsiConfig iscsi = iscsi_;
    iscsi.listen = listen_edit_->text().trimmed().toStdString();
    iscsi.port = port_spin_->value();
    iscsi.chap_user = chap_user_edit_->text().trimmed().toStdString();
    if (!chap_secret_edit_->text().isEmpty()) iscsi.chap_secret = chap_secret_edit_->text().toStdString();
    if (iscsi.chap_user.empty()) iscsi.chap_secret.clear();
    iscsi.ms_cmd_window = ms_window_spin_->value();
    if (const std::string why = CheckIscsiSettings(iscsi); !why.empty()) {
        // Nothing is written: the operator corrects the value first.
        pages_->setCurrentIndex(1);
        dialogs_->Message(this, windowTitle(), Q(why), TDialogs::kWarning);
        return false;
    }

    std::string error;
    std::vector<TCopyProblem> problems;
    const std::string path = ConfigFilePath(program_folder_);
    if (!plat::file_exists(path)) {
        // The file will hold the CHAP secret: private from its first byte.
        std::ofstream(plat::fs_path(path)).flush();
        std::error_code ec;
        std::filesystem::permissions(plat::fs_path(path),
                                     std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, ec);
    }
    // The drive map goes first: the copies on the partitions are found through it.
    int rc = WriteDriveMap(program_folder_, drive_map_, &error);
    if (rc == 0) rc = SaveServerConfigCopies(program_folder_, cfg, &error, &problems);
    if (rc >= 0) {
        const int console_rc = SaveConsoleSettings(program_folder_, console, &error);
        if (console_rc < 0) rc = console_rc;
    }
    if (rc >= 0) {
        const int iscsi_rc = SaveIscsiSettings(program_folder_, iscsi, iscsi_, new_file_, &error);
        if (iscsi_rc < 0) rc = iscsi_rc;
    }
    if (rc < 0) {
        // The program folder's own file: nothing is saved until it can be.
        dialogs_->Message(this, windowTitle(), Q(error), TDialogs::kError);
        return false;
    }
    console_ = console;
    iscsi_ = iscsi;
    new_file_ = false;
    chap_secret_edit_->clear();
    QStringList notes;
    for (const TCopyProblem& p : problems) notes << Q(p.text);
    if (console.autorun != autorun_installed_) {
        const int arc = SetServerAutoRun(console.autorun, program_folder_);
        if (arc < 0)
            notes << QStringLiteral("无法%1开机自动运行：无法写入文件：%2")
                         .arg(console.autorun ? QStringLiteral("设置") : QStringLiteral("取消"),
                              Q(plat::autostart_entry_path("qviscsp")));
        autorun_installed_ = ServerAutoRunInstalled(program_folder_);
    }
    if (!notes.isEmpty())
        dialogs_->Message(this, windowTitle(),
                          QStringLiteral("设置已保存。\n") + notes.join(QLatin1Char('\n')),
                          TDialogs::kWarning);
    accept();
    return true;
}
