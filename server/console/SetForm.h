// TsetForm1: the server settings dialog. Edits the shared disks, the
// temporary-file folder, the cache size, the catalogue, the console's own
// options and the network side of section iscsi (listen address, port, the
// CHAP account, the Windows command window), so an operator who only has the
// console never edits the file; writes nothing until "保存返回". GUI thread
// only.
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/drives.h"
#include "server/console/ConsoleSettings.h"
#include "shared/config/Config.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTabWidget;
class QTableView;
class QTimeEdit;
class TAddDiskForm1;
class TDialogs;
class TGameListEditor;

// The shared disks as the dialog lists them: five columns, one row per disk.
class TDiskListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit TDiskListModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;

    void SetDisks(const std::vector<TSharedDiskEntry>& disks);
    void Append(const TSharedDiskEntry& disk);
    void Replace(int row, const TSharedDiskEntry& disk);
    void Remove(int row);
    const std::vector<TSharedDiskEntry>& Disks() const { return disks_; }

  private:
    std::vector<TSharedDiskEntry> disks_;  // LUN order
};

class TsetForm1 : public QDialog {
    Q_OBJECT
  public:
    // program_folder: where qv_game.ini lives (ends with a separator).
    // memory_bytes: the machine's physical memory, for the recommended cache.
    // dialogs is borrowed.
    TsetForm1(const std::string& program_folder, uint64_t memory_bytes, TDialogs* dialogs,
              QWidget* parent = nullptr);

    // Runs the add-disk dialog; returns its result code. Replaceable so a
    // test can fill and answer the small dialog.
    std::function<int(TAddDiskForm1&)> run_add_disk;
    // The machine's own drive letters the add-disk dialog offers.
    // Replaceable so a test sees the same machine on every system.
    std::function<std::vector<plat::system_drive>()> system_drives = plat::system_drives;

    // Button actions, public so the window and tests drive them like clicks.
    void AddDisk();
    void ModifyDisk();
    void DeleteDisk();
    void BrowseTempFolder();
    // "保存返回": writes the drive map, the configuration with its copies on
    // the partitions and the console options, then closes. When the program
    // folder's file is refused it says so ("无法写入文件：<file>") and keeps
    // the dialog open; returns false then. A disk whose copy could not be
    // written (no mount folder, refused, text GBK cannot hold) is named in
    // one line of a box shown before the dialog closes; the rest is saved.
    bool Save();

    TDiskListModel* disks() const { return disks_; }
    TGameListEditor* editor() const { return editor_; }
    const TDriveMap& drive_map() const { return drive_map_; }

  private:
    void Load(uint64_t memory_bytes);
    int SelectedDisk() const;
    TSharedDiskEntry FromAddForm(const TAddDiskForm1& f) const;

    std::string program_folder_;      // the server's folder
    TDialogs* dialogs_;               // borrowed
    TDriveMap drive_map_;             // edited copy of section drivemap
    TConsoleSettings console_;        // options as loaded, for fields this dialog does not show
    TIscsiConfig iscsi_;              // section iscsi as loaded (the secret never shown)
    bool new_file_ = false;           // the program folder had no qv_game.ini when loaded
    bool autorun_installed_ = false;  // the autostart entry for this program folder exists
    TDiskListModel* disks_;
    QTabWidget* pages_;
    QLineEdit* folder_edit_;
    QTableView* disk_view_;
    QCheckBox* restart_check_;
    QTimeEdit* restart_time_;
    QCheckBox* check_clients_check_;
    QCheckBox* autorun_check_;
    QLabel* memory_label_;
    QLabel* recommended_label_;
    QSpinBox* cache_spin_;
    QLineEdit* web_edit_;
    QLineEdit* listen_edit_;
    QSpinBox* port_spin_;
    QLineEdit* chap_user_edit_;
    QLineEdit* chap_secret_edit_;  // new secret, masked; empty = keep the stored one
    QSpinBox* ms_window_spin_;
    TGameListEditor* editor_;
};
