// TAddDiskForm1: adds or changes one shared disk. The drive selector lists
// the machine's own drive letters (where the system has them) and the letters
// of the drive map, each with the device or image behind it; the operator can
// map a further letter here. GUI thread only.
//
// What the operator typed is what gets added: a device or image typed in the
// map boxes is mapped (under the letter chosen there, never silently under
// another device's letter) before the dialog closes, and a disk that another
// row already shares is refused with that row named.
#pragma once

#include <QDialog>
#include <QString>
#include <utility>
#include <vector>

#include "platform/drives.h"
#include "shared/config/Config.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class TDialogs;

// One line of the drive selector: the letter and what it shows.
struct TDriveChoice {
    char letter;   // upper case
    QString text;  // "D:\  /dev/sdb1  (/mnt/d)", "E:\  本地磁盘 游戏 (NTFS)"
};
// The drive selector's lines, in letter order: every mapped letter with its
// device or image (and mount folder), every fixed or removable drive of the
// machine that the map does not name, and kept (a modified row's letter)
// marked "（未映射）" when it is neither. Pure function.
std::vector<TDriveChoice> DriveChoices(const TDriveMap& map,
                                       const std::vector<plat::system_drive>& system, char kept);

class TAddDiskForm1 : public QDialog {
    Q_OBJECT
  public:
    // map: the drive map being edited (copied; read the result with Map()).
    // dialogs is borrowed. system: the machine's drive letters
    // (plat::system_drives(); a test passes its own).
    TAddDiskForm1(const TDriveMap& map, TDialogs* dialogs, QWidget* parent = nullptr,
                  std::vector<plat::system_drive> system = plat::system_drives());

    // The rows of the disk list, and the position of the row being changed
    // (-1 when adding), so the dialog can refuse a disk already shared.
    void SetRows(const std::vector<TSharedDiskEntry>& rows, int editing_row);

    // Fills the boxes from an existing row (modify). Its drive stays listed,
    // marked "（未映射）" when the drive map has no entry for it.
    void SetValues(const std::string& name, char drive, bool save_temp, const std::string& remark);

    std::string Name() const;
    char Drive() const;  // selected letter, 0 when the selector is empty
    bool SaveTemp() const;
    std::string Remark() const;
    const TDriveMap& Map() const { return map_; }

    // "映射": maps the device or image of the map boxes, with its mount
    // folder, to the letter chosen there and selects it. A device already
    // mapped is selected under its letter; a letter of this machine or one
    // another row shares is refused; re-pointing a mapped letter is asked
    // first. Returns the letter selected, 0 when nothing was mapped (and the
    // reason shown).
    char MapLetter();
    // "确定": maps what the map boxes hold first, then closes with OK when a
    // drive is selected and no other row shares the same drive, device or
    // image; otherwise says why and stays open.
    void Confirm();

  private:
    void RefillDrives(char select);
    void RefillMapLetters();
    // Rows other than the one being changed that share letter or its
    // device: (position, row), first one only.
    const TSharedDiskEntry* RowSharing(char letter, int* position) const;
    bool IsSystemLetter(char letter) const;
    void Say(const QString& text);

    TDriveMap map_;         // letter -> device or image and mounted folder
    std::vector<plat::system_drive> system_;  // the machine's own drive letters
    std::vector<TSharedDiskEntry> rows_;      // the disk list, for the duplicate check
    int editing_row_ = -1;                    // row being modified, -1 when adding
    char kept_letter_ = 0;  // the modified row's letter (upper case), listed even unmapped
    TDialogs* dialogs_;     // borrowed
    QLineEdit* name_edit_;
    QComboBox* drive_combo_;
    QLineEdit* remark_edit_;
    QCheckBox* save_temp_check_;
    QComboBox* map_letter_combo_;
    QLineEdit* map_device_edit_;
    QLineEdit* map_folder_edit_;
};
