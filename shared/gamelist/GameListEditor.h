// The game catalogue editor: the page "游戏菜单" of the server settings dialog
// and "菜单设置" of the client settings dialog. It edits its own controls only;
// the owning dialog calls Fill when it opens and Collect when it saves.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shared/config/Config.h"

class QComboBox;
class QLineEdit;
class QListView;
class QPushButton;
class QStringListModel;
class QTableView;
class TDialogs;

enum class TGameListVariant {
    kServer,  // sharetgt: drop-down filled at Fill, names not editable in place
    kClient,  // gamemenu: drop-down empty until a category is added, names editable
};

// Maps a program path (as stored, possibly "D:\\...") to the icon shown in
// its row. The default resolves drive letters through the drive map and asks
// QFileIconProvider; the client menu passes its own window's icon lookup.
using TGameIconLookup = std::function<QIcon(const std::string& program_path)>;

// The game list: one row per TGameEntry, five columns, the row's icon as the
// decoration of column 0. GUI thread only.
class TGameListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit TGameListModel(TGameListVariant variant, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Client only: renames a game in place (column 0, EditRole).
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    void SetGames(const std::vector<TGameEntry>& games, const std::vector<QIcon>& icons);
    void Append(const TGameEntry& game, const QIcon& icon);
    // Rewrites the five fields of a row; the row keeps its icon.
    void Replace(int row, const TGameEntry& game);
    void Remove(int row);
    const TGameEntry& Game(int row) const { return games_[row]; }
    const std::vector<TGameEntry>& Games() const { return games_; }
    QIcon Icon(int row) const { return icons_[row]; }

  private:
    TGameListVariant variant_;       // decides in-place editing
    std::vector<TGameEntry> games_;  // catalogue order
    std::vector<QIcon> icons_;       // one per row, set when the row was added
};

class TGameListEditor : public QWidget {
    Q_OBJECT
  public:
    // dialogs is borrowed and must outlive the editor.
    TGameListEditor(TGameListVariant variant, TDialogs* dialogs, QWidget* parent = nullptr);

    // "游戏菜单" on the server, "菜单设置" on the client.
    QString PageCaption() const;
    // Drive letters used to find the files behind "D:\\..." paths for icons.
    void SetDriveMap(const TDriveMap& map) { drive_map_ = map; }
    // Server: the letters of the shared disks ("DE"). A program chosen with
    // "浏览.." must lie on one of them, or the clients could never start it.
    void SetSharedDrives(const std::string& letters) { shared_drives_ = letters; }
    // Replaces the icon lookup (client menu). Call before Fill.
    void SetIconLookup(TGameIconLookup lookup) { icon_lookup_ = std::move(lookup); }

    // Loads the rows and category lines; the server's drop-down then offers
    // the categories with the first as its text, the client's stays empty.
    void Fill(const std::vector<TGameEntry>& games, const std::vector<std::string>& categories);
    // The rows and category lines in list order.
    void Collect(std::vector<TGameEntry>* games, std::vector<std::string>* categories) const;

    TGameListModel* model() const { return model_; }

    // Actions of the page's buttons, public so the owning dialog and tests
    // can drive them like clicks. Add and modify check a typed program path
    // (and pre-run program) as "浏览.." checks a chosen one, store it in the
    // same form, and refuse it with the reason when the clients could not
    // reach it.
    void AddGame();
    void ModifyGame();
    void DeleteGame();
    void AddCategory();
    void DeleteCategory();
    // "浏览..": a file on a mapped drive goes into the box in drive-letter
    // form ("D:\\games\\x.exe"). The server refuses, with a message, a file
    // that lies on none of its shared disks; the client keeps such a file's
    // own path (a program of the PC itself).
    void BrowseProgram();
    void BrowsePreRun();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The five columns share the list's width in their first widths'
    // proportions, so no dialog size leaves a column out of view.
    void FitColumns();
    QIcon IconFor(const std::string& program_path) const;
    // "浏览..": chooses a program and puts it into box (see BrowseProgram).
    void BrowseInto(QLineEdit* box);
    TGameEntry FromBoxes() const;
    // The form the catalogue stores a program path in. Server: the
    // drive-letter form of a file that lies on a shared disk (and exists
    // where the server can see it), else "" with *why set; an empty path
    // stays empty. Client: the drive-letter form on a mapped drive, else the
    // path as typed.
    std::string CatalogueForm(const std::string& typed, QString* why) const;
    // The boxes as a row, the paths checked and put in their catalogue form
    // (the boxes then show it); false after saying why not.
    bool CheckedFromBoxes(TGameEntry* out);
    void RowSelected(const QModelIndex& index);
    void RefillCategoryChoices();
    int SelectedRow() const;

    TGameListVariant variant_;
    TDialogs* dialogs_;             // borrowed
    TDriveMap drive_map_;           // letter -> device and mounted folder
    std::string shared_drives_;     // server: upper-case letters of the shared disks
    TGameIconLookup icon_lookup_;   // empty: the file icon provider
    TGameListModel* model_;         // owned by this widget
    QStringListModel* categories_;  // the category lines, owned by this widget

    QLineEdit* name_edit_;
    QLineEdit* path_edit_;
    QLineEdit* args_edit_;
    QLineEdit* prerun_edit_;
    QComboBox* category_combo_;
    QTableView* game_view_;
    int column_weights_[5];         // the columns' first widths
    QLineEdit* category_edit_;
    QListView* category_view_;
};
