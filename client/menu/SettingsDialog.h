// The client settings dialog: start with the system, window below the others,
// the password protection, the background picture, the standalone billing
// (on or off, and its hourly rate; on only with the password set), and the
// game catalogue (the client variant of the game list editor). Everything goes to the
// menu folder's qv_game.ini; nothing is kept between openings.
#pragma once

#include <QDialog>
#include <string>

#include "shared/config/Config.h"
#include "shared/gamelist/GameListEditor.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTabWidget;
class TDialogs;

class TsetForm1 : public QDialog {
    Q_OBJECT
  public:
    // menu_folder: native, with its trailing separator. dialogs is borrowed
    // and must outlive the dialog. icons: the menu window's icon lookup
    // (empty: the editor's own).
    TsetForm1(const std::string& menu_folder, TDialogs* dialogs, TGameIconLookup icons = {},
              QWidget* parent = nullptr);

    // Fills the controls from the file (also when the file is missing).
    void Load();
    // "保存返回": writes everything and closes; on a refused write shows
    // "无法写入文件：<path>" and stays open. Returns the save's code.
    int Save();

    QTabWidget* Pages = nullptr;
    QCheckBox* AutoRunBox = nullptr;          // "自动运行"
    QCheckBox* BottomBox = nullptr;           // "窗口菜单总是最低下"
    QCheckBox* NeedPassBox = nullptr;         // "设置需要密码"
    QLineEdit* PassEdit = nullptr;            // new password, '*' shown, empty = keep
    QLineEdit* PassConfirmEdit = nullptr;     // the new password once more
    QLineEdit* BackgroundEdit = nullptr;      // "背景图："
    QPushButton* BackgroundButton = nullptr;  // ".."
    QCheckBox* BillingBox = nullptr;          // "起用单机计费功能": needs the password on
    QLineEdit* RateEdit = nullptr;            // "计费标准：" in 元/小时 (sysset/gamewei)
    TGameListEditor* Editor = nullptr;        // page "菜单设置"
    QPushButton* SaveButton = nullptr;        // "保存返回"
    QPushButton* LeaveButton = nullptr;       // "退出"

  private:
    void AutoRunToggled(bool on);
    void BrowseBackground();

    std::string folder_;                // the menu folder, with trailing separator
    TDialogs* dialogs_;                 // borrowed
    std::string stored_pass_;           // `pass` as read at Load (never shown)
};
