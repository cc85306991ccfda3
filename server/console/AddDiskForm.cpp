/*
 * Builds the dialog for adding a shared disk: a name, a remark, a temp-file option and a drive
 * letter to share, plus a panel for first mapping a free letter to a device or image file, with an
 * optional mount folder. DriveChoices lists the letters the dialog may share. RefillDrives and
 * RefillMapLetters rebuild the two letter combos from map_, system_, rows_ and kept_letter_, so
 * each must run after any of those change. SetRows supplies the existing share rows, which
 * RowSharing uses to refuse a letter or device another row already shares, skipping the row being
 * edited. Confirm maps any typed device through MapLetter before it checks the chosen letter and
 * accepts.
 */
#include "server/console/AddDiskForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>

#include "shared/gamelist/Dialogs.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Any kind without its own case falls back to the generic disk label.
QString KindText(plat::drive_kind k) {
    switch (k) {
        case plat::kDriveFixed:
            return QStringLiteral("本地磁盘");
        case plat::kDriveRemovable:
            return QStringLiteral("可移动磁盘");
        case plat::kDriveRemote:
            return QStringLiteral("网络驱动器");
        case plat::kDriveOptical:
            return QStringLiteral("光驱");
        case plat::kDriveRam:
            return QStringLiteral("内存盘");
        default:
            return QStringLiteral("磁盘");
    }
}

// One device or image however it was written: links (/dev/disk/by-uuid/...)
// and relative or doubled parts resolved, so two spellings compare equal.
std::string Canonical(const std::string& path) {
    if (path.empty()) return path;
    std::error_code ec;
    const std::filesystem::path c = std::filesystem::weakly_canonical(path, ec);
    // On any filesystem error the path comes back unchanged, so comparison falls back to the text
    // as typed.
    return ec ? path : c.string();
}

// ASCII-only: 'c' becomes 'C'; upper-case letters, digits and every other byte pass through
// unchanged.
char UpperLetter(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// A partition such as "d:" yields 'D'; an empty partition yields 0, which matches no letter from A
// to Z.
char LetterOf(const std::string& partition) {
    return partition.empty() ? 0 : UpperLetter(partition[0]);
}

}  // namespace

// Walks A to Z once, so choices come out in letter order with at most one per letter. A mapped
// letter wins over a system drive with the same letter; a system drive shows only when it is fixed
// or removable; a letter with neither shows only when it equals kept, so kept 0 adds nothing.
std::vector<TDriveChoice> DriveChoices(const TDriveMap& map,
                                       const std::vector<plat::system_drive>& system, char kept) {
    std::vector<TDriveChoice> out;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        // The root, such as "D:\" followed by two spaces, prefixes either the mapped device or the
        // drive kind.
        const QString root = QString(QChar(letter)) + QStringLiteral(":\\  ");
        if (const auto it = map.find(letter); it != map.end()) {
            QString text = root + Q(it->second.device);
            if (!it->second.folder.empty())
                text += QStringLiteral("  (") + Q(it->second.folder) + QLatin1Char(')');
            out.push_back({letter, text});
            continue;
        }
        const plat::system_drive* own = nullptr;
        // The loop does not stop at a match, so if system lists a letter twice, the last fixed or
        // removable entry is the one shown.
        for (const plat::system_drive& d : system)
            if (UpperLetter(d.letter) == letter &&
                (d.kind == plat::kDriveFixed || d.kind == plat::kDriveRemovable))
                own = &d;
        if (own) {
            QString text = root + KindText(own->kind);
            if (!own->label.empty()) text += QLatin1Char(' ') + Q(own->label);
            if (!own->file_system.empty())
                text += QStringLiteral(" (") + Q(own->file_system) + QLatin1Char(')');
            out.push_back({letter, text});
        } else if (letter == kept) {
            // The row being changed keeps its letter even when this machine
            // has no device for it.
            out.push_back({letter, root + QStringLiteral("（未映射）")});
        }
    }
    return out;
}

// map_ is built from the const reference and is later modified by MapLetter, so mappings made in
// the dialog change the dialog's own map, not the caller's.
TAddDiskForm1::TAddDiskForm1(const TDriveMap& map, TDialogs* dialogs, QWidget* parent,
                             std::vector<plat::system_drive> system)
    : QDialog(parent), map_(map), system_(std::move(system)), dialogs_(dialogs) {
    setObjectName(QStringLiteral("TAddDiskForm1"));
    setWindowTitle(QStringLiteral("增加："));
    setWindowFlags(windowFlags() | Qt::MSWindowsFixedSizeDialogHint);

    name_edit_ = new QLineEdit(this);
    name_edit_->setObjectName(QStringLiteral("diskNameEdit"));
    drive_combo_ = new QComboBox(this);
    drive_combo_->setObjectName(QStringLiteral("driveCombo"));
    remark_edit_ = new QLineEdit(QStringLiteral("游戏共享"), this);
    remark_edit_->setObjectName(QStringLiteral("diskRemarkEdit"));
    save_temp_check_ = new QCheckBox(QStringLiteral("保存临时文件"), this);
    save_temp_check_->setObjectName(QStringLiteral("saveTempCheck"));
    save_temp_check_->setChecked(true);
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QStringLiteral("okButton"));
    // As the default button, Enter pressed in a line edit runs Confirm.
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("名称:"), this), 0, 0);
    grid->addWidget(name_edit_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("服务器共享盘："), this), 1, 0);
    grid->addWidget(drive_combo_, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("备注："), this), 2, 0);
    grid->addWidget(remark_edit_, 2, 1);
    grid->addWidget(save_temp_check_, 3, 1);

    // Without drive letters on this platform, a letter stands for a device or
    // an image file (and the folder its file system is mounted on).
    auto* map_group = new QGroupBox(QStringLiteral("映射盘符"), this);
    map_letter_combo_ = new QComboBox(map_group);
    map_letter_combo_->setObjectName(QStringLiteral("mapLetterCombo"));
    map_device_edit_ = new QLineEdit(map_group);
    map_device_edit_->setObjectName(QStringLiteral("mapDeviceEdit"));
    map_folder_edit_ = new QLineEdit(map_group);
    map_folder_edit_->setObjectName(QStringLiteral("mapFolderEdit"));
    auto* device_browse = new QPushButton(QStringLiteral("浏览..."), map_group);
    device_browse->setObjectName(QStringLiteral("mapDeviceBrowse"));
    auto* folder_browse = new QPushButton(QStringLiteral("浏览..."), map_group);
    folder_browse->setObjectName(QStringLiteral("mapFolderBrowse"));
    auto* map_button = new QPushButton(QStringLiteral("映射"), map_group);
    map_button->setObjectName(QStringLiteral("mapAddButton"));
    // What the operator's guide says about serving a partition that is mounted.
    auto* folder_hint = new QLabel(
        QStringLiteral("挂载目录：该盘的文件系统在本机挂载的文件夹，映像文件可以不填。游戏菜单编辑器"
                       "从这里找游戏，保存设置时游戏菜单写到这里（不填则该盘不写游戏菜单）。"
                       "共享中的分区不要以读写方式挂载，否则客户机看到的盘会损坏：请只读挂载或不挂载；"
                       "更新游戏或游戏菜单时先停止服务，见操作手册“安全更新游戏”。"),
        map_group);
    folder_hint->setObjectName(QStringLiteral("mapFolderHint"));
    folder_hint->setWordWrap(true);
    map_folder_edit_->setToolTip(folder_hint->text());
    auto* mg = new QGridLayout(map_group);
    mg->addWidget(new QLabel(QStringLiteral("盘符："), map_group), 0, 0);
    mg->addWidget(map_letter_combo_, 0, 1);
    mg->addWidget(map_button, 0, 2);
    mg->addWidget(new QLabel(QStringLiteral("设备或映像："), map_group), 1, 0);
    mg->addWidget(map_device_edit_, 1, 1);
    mg->addWidget(device_browse, 1, 2);
    mg->addWidget(new QLabel(QStringLiteral("挂载目录："), map_group), 2, 0);
    mg->addWidget(map_folder_edit_, 2, 1);
    mg->addWidget(folder_browse, 2, 2);
    mg->addWidget(folder_hint, 3, 1, 1, 2);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* top = new QVBoxLayout(this);
    top->addLayout(grid);
    top->addWidget(map_group);
    top->addLayout(buttons);

    connect(ok, &QPushButton::clicked, this, &TAddDiskForm1::Confirm);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The returned letter is dropped; MapLetter refreshes both combos and reports its own
    // failures.
    connect(map_button, &QPushButton::clicked, this, [this] { (void)MapLetter(); });
    connect(device_browse, &QPushButton::clicked, this, [this] {
        const QString f =
            dialogs_->OpenFile(this, QStringLiteral("设备或映像："), QString(), QString());
        if (!f.isEmpty()) map_device_edit_->setText(f);
    });
    connect(folder_browse, &QPushButton::clicked, this, [this] {
        const QString d = dialogs_->BrowseFolder(this, QStringLiteral("请选择一个文件夹:"));
        if (!d.isEmpty()) map_folder_edit_->setText(d);
    });
    // With select 0, no item matches, so the combo keeps its first entry until SetValues passes a
    // real letter.
    RefillDrives(0);
    RefillMapLetters();
}

// editing_row is the index RowSharing skips, so a row being edited never clashes with itself; -1
// skips none. The letter combo is refilled because its "already shared" marks depend on rows_.
void TAddDiskForm1::SetRows(const std::vector<TSharedDiskEntry>& rows, int editing_row) {
    rows_ = rows;
    editing_row_ = editing_row;
    RefillMapLetters();
}

// Compares against the upper-cased system letter, so callers must pass 'A' to 'Z'.
bool TAddDiskForm1::IsSystemLetter(char letter) const {
    for (const plat::system_drive& d : system_)
        if (UpperLetter(d.letter) == letter) return true;
    return false;
}

// If select is not among the choices, the combo stays on the first item the refill left current.
void TAddDiskForm1::RefillDrives(char select) {
    drive_combo_->clear();
    for (const TDriveChoice& c : DriveChoices(map_, system_, kept_letter_))
        drive_combo_->addItem(c.text, QChar(c.letter));
    const int at = drive_combo_->findData(QChar(select));
    if (at >= 0) drive_combo_->setCurrentIndex(at);
}

void TAddDiskForm1::RefillMapLetters() {
    // The letters a new device may take, the free ones first in view: a
    // letter already standing for something says so.
    const QVariant keep = map_letter_combo_->currentData();
    map_letter_combo_->clear();
    int first_free = -1;
    // Starts at C, so A and B are never offered for mapping. Marks are tested in the order system,
    // mapped, shared, and a letter gets only the first that fits; only unmarked letters count as
    // free. With C and D as system drives and E mapped, first_free becomes F's index, 3.
    for (char c = 'C'; c <= 'Z'; ++c) {
        QString text = QString(QChar(c)) + QLatin1Char(':');
        int position = -1;
        if (IsSystemLetter(c))
            text += QStringLiteral("（本机磁盘）");
        else if (map_.count(c))
            text += QStringLiteral("（已映射）");
        else if (RowSharing(c, &position))
            text += QStringLiteral("（已共享）");
        else if (first_free < 0)
            first_free = map_letter_combo_->count();
        map_letter_combo_->addItem(text, QChar(c));
    }
    const int kept = keep.isValid() ? map_letter_combo_->findData(keep) : -1;
    // Falls back to the first free letter, or to index 0 (C) when none is free.
    map_letter_combo_->setCurrentIndex(kept >= 0 ? kept : std::max(first_free, 0));
}

void TAddDiskForm1::SetValues(const std::string& name, char drive, bool save_temp,
                              const std::string& remark) {
    name_edit_->setText(Q(name));
    // Stored upper-case so DriveChoices still lists this letter even when neither the map nor this
    // machine has a device for it.
    kept_letter_ = UpperLetter(drive);
    RefillDrives(kept_letter_);
    save_temp_check_->setChecked(save_temp);
    remark_edit_->setText(Q(remark));
}

std::string TAddDiskForm1::Name() const { return name_edit_->text().toStdString(); }

char TAddDiskForm1::Drive() const {
    const QVariant v = drive_combo_->currentData();
    // Yields 0 when the combo is empty, which Confirm reports as nothing to share.
    return v.isValid() ? static_cast<char>(v.toChar().toLatin1()) : 0;
}

bool TAddDiskForm1::SaveTemp() const { return save_temp_check_->isChecked(); }

std::string TAddDiskForm1::Remark() const { return remark_edit_->text().toStdString(); }

void TAddDiskForm1::Say(const QString& text) {
    dialogs_->Message(this, windowTitle(), text, TDialogs::kWarning);
}

// A row matches when its partition letter equals letter, or, if letter is mapped, when the row's
// letter maps to the same device after Canonical, so two letters mapped to one image count as one
// disk. The first match wins, editing_row_ is skipped, and *position is written only on a match.
const TSharedDiskEntry* TAddDiskForm1::RowSharing(char letter, int* position) const {
    const auto mapped = map_.find(letter);
    const std::string device =
        mapped != map_.end() ? Canonical(mapped->second.device) : std::string();
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (static_cast<int>(i) == editing_row_) continue;
        const char other = LetterOf(rows_[i].partition);
        bool same = other == letter;
        // Only a mapped letter has a device to compare; without this guard, an empty device would
        // equal any map entry whose device is also empty.
        if (!same && !device.empty()) {
            const auto it = map_.find(other);
            same = it != map_.end() && Canonical(it->second.device) == device;
        }
        if (same) {
            *position = static_cast<int>(i);
            return &rows_[i];
        }
    }
    return nullptr;
}

// Returns the letter now standing for the typed device, or 0 after telling the operator why
// nothing was mapped. A device already in map_ reuses its letter whatever the letter combo shows.
// Otherwise the combo's letter is refused if it belongs to this machine or another row shares it,
// and replacing an existing mapping needs the operator's yes.
char TAddDiskForm1::MapLetter() {
    const std::string device = map_device_edit_->text().trimmed().toStdString();
    const std::string folder = map_folder_edit_->text().trimmed().toStdString();
    if (device.empty()) {
        Say(QStringLiteral("请在“设备或映像”中填写分区或映像文件（或按“浏览...”选择），再按“映射”。"));
        return 0;
    }
    std::error_code ec;
    // exists fills ec instead of throwing, and any error is reported as not found.
    if (!std::filesystem::exists(device, ec)) {
        Say(QStringLiteral("找不到设备或映像文件：%1").arg(Q(device)));
        return 0;
    }
    const std::string canonical = Canonical(device);
    char letter = 0;
    for (auto& [l, entry] : map_) {
        if (Canonical(entry.device) != canonical) continue;
        // Already mapped: the same device keeps its letter (one device, one
        // letter), with the folder typed now if there is one.
        letter = l;
        // An empty folder leaves the stored folder as it was instead of clearing it.
        if (!folder.empty()) entry.folder = folder;
        break;
    }
    if (!letter) {
        letter = static_cast<char>(map_letter_combo_->currentData().toChar().toLatin1());
        if (IsSystemLetter(letter)) {
            Say(QStringLiteral("盘符 %1: 是本机的磁盘，请在“盘符”中另选一个空闲的盘符。")
                    .arg(QChar(letter)));
            return 0;
        }
        int position = -1;
        // A letter already mapped to another device is refused if a row shares it, by letter or by
        // that device, and is otherwise replaced only after confirmation.
        if (const auto it = map_.find(letter); it != map_.end()) {
            if (const TSharedDiskEntry* row = RowSharing(letter, &position)) {
                Say(QStringLiteral("盘符 %1: 已经对应 %2，并在第 %3 行（%4）共享，"
                                   "请在“盘符”中另选一个空闲的盘符。")
                        .arg(QChar(letter))
                        .arg(Q(it->second.device))
                        .arg(position + 1)
                        .arg(Q(row->name.empty() ? row->partition
                                                 : row->name + " " + row->partition)));
                return 0;
            }
            if (!dialogs_->Question(this, windowTitle(),
                                    QStringLiteral("盘符 %1: 现在对应 %2，改为对应 %3 吗？")
                                        .arg(QChar(letter))
                                        .arg(Q(it->second.device), Q(device))))
                return 0;
        } else if (const TSharedDiskEntry* row = RowSharing(letter, &position)) {
            Say(QStringLiteral("盘符 %1: 已在第 %2 行（%3）共享，请在“盘符”中另选一个空闲的盘符。")
                    .arg(QChar(letter))
                    .arg(position + 1)
                    .arg(Q(row->name.empty() ? row->partition : row->name + " " + row->partition)));
            return 0;
        }
        // Overwrites any earlier mapping of this letter, including its folder.
        map_[letter] = TDriveMapEntry{device, folder};
    }
    // Clearing the fields keeps a later Confirm from mapping the same device again.
    map_device_edit_->clear();
    map_folder_edit_->clear();
    // The new letter becomes the selected share drive, which Drive then reads.
    RefillDrives(letter);
    RefillMapLetters();
    return letter;
}

void TAddDiskForm1::Confirm() {
    // A device typed but not yet mapped is what the operator means to add.
    if (!map_device_edit_->text().trimmed().isEmpty() && MapLetter() == 0) return;
    const char letter = Drive();
    if (letter == 0) {
        Say(QStringLiteral("还没有可以共享的盘：请在下面的“设备或映像”中填写分区或映像文件"
                           "（或按“浏览...”选择），选好“盘符”，再按“确定”。"));
        return;
    }
    int position = -1;
    // Checked again because the operator can pick a mapped letter, or a system letter, directly in
    // the drive combo without going through MapLetter.
    if (const TSharedDiskEntry* row = RowSharing(letter, &position)) {
        Say(QStringLiteral("这个盘已经在第 %1 行（%2）共享，同一个分区或映像不能共享两次。")
                .arg(position + 1)
                .arg(Q(row->name.empty() ? row->partition : row->name + " " + row->partition)));
        return;
    }
    accept();
}
