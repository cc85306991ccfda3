#include "shared/gamelist/GameListEditor.h"

#include <QComboBox>
#include <QEvent>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStringListModel>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>
#include <numeric>

#include "platform/system.h"
#include "shared/gamelist/Dialogs.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

const char* const kCaptions[5] = {"名称", "路径", "命令行", "启动游戏前先运行", "游戏类别"};

// Programs, shortcuts and batch files, "exe" proposed when none is typed.
const char* const kProgramFilter = "*.exe (*.exe);;*.lnk (*.lnk);;*.bat (*.bat)";

const std::string& Field(const TGameEntry& g, int column) {
    switch (column) {
        case 0:
            return g.name;
        case 1:
            return g.path;
        case 2:
            return g.args;
        case 3:
            return g.prerun;
        default:
            return g.category;
    }
}

QIcon DefaultIcon() {
    static const QFileIconProvider provider;
    return provider.icon(QFileIconProvider::File);
}

}  // namespace

// ---------------------------------------------------------------------------
// TGameListModel

TGameListModel::TGameListModel(TGameListVariant variant, QObject* parent)
    : QAbstractTableModel(parent), variant_(variant) {}

int TGameListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(games_.size());
}

int TGameListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 5;
}

QVariant TGameListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= 5) return {};
    const TGameEntry& g = games_[index.row()];
    if (role == Qt::DisplayRole || role == Qt::EditRole) return Q(Field(g, index.column()));
    if (role == Qt::DecorationRole && index.column() == 0) return icons_[index.row()];
    return {};
}

QVariant TGameListModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 5)
        return QString::fromUtf8(kCaptions[section]);
    return QAbstractTableModel::headerData(section, o, role);
}

Qt::ItemFlags TGameListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    if (variant_ == TGameListVariant::kClient && index.column() == 0) f |= Qt::ItemIsEditable;
    return f;
}

bool TGameListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable)) return false;
    games_[index.row()].name = S(value.toString());
    emit dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole});
    return true;
}

void TGameListModel::SetGames(const std::vector<TGameEntry>& games,
                              const std::vector<QIcon>& icons) {
    beginResetModel();
    games_ = games;
    icons_ = icons;
    icons_.resize(games_.size());
    endResetModel();
}

void TGameListModel::Append(const TGameEntry& game, const QIcon& icon) {
    const int row = rowCount();
    beginInsertRows(QModelIndex(), row, row);
    games_.push_back(game);
    icons_.push_back(icon);
    endInsertRows();
}

void TGameListModel::Replace(int row, const TGameEntry& game) {
    if (row < 0 || row >= rowCount()) return;
    games_[row] = game;
    emit dataChanged(index(row, 0), index(row, 4), {Qt::DisplayRole, Qt::EditRole});
}

void TGameListModel::Remove(int row) {
    if (row < 0 || row >= rowCount()) return;
    beginRemoveRows(QModelIndex(), row, row);
    games_.erase(games_.begin() + row);
    icons_.erase(icons_.begin() + row);
    endRemoveRows();
}

// ---------------------------------------------------------------------------
// TGameListEditor

TGameListEditor::TGameListEditor(TGameListVariant variant, TDialogs* dialogs, QWidget* parent)
    : QWidget(parent),
      variant_(variant),
      dialogs_(dialogs),
      model_(new TGameListModel(variant, this)),
      categories_(new QStringListModel(this)) {
    setObjectName(QStringLiteral("gameListEditor"));
    auto make_edit = [this](const char* name) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QString::fromLatin1(name));
        return e;
    };
    auto make_button = [this](const char* text, const char* name) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setObjectName(QString::fromLatin1(name));
        return b;
    };
    name_edit_ = make_edit("gameNameEdit");
    path_edit_ = make_edit("gamePathEdit");
    args_edit_ = make_edit("gameArgsEdit");
    prerun_edit_ = make_edit("gamePreRunEdit");
    category_combo_ = new QComboBox(this);
    category_combo_->setObjectName(QStringLiteral("gameCategoryCombo"));
    category_combo_->setEditable(true);
    category_combo_->setInsertPolicy(QComboBox::NoInsert);
    QPushButton* browse_path = make_button("浏览..", "browseProgramButton");
    QPushButton* browse_prerun = make_button("浏览..", "browsePreRunButton");
    QPushButton* add = make_button("添加", "gameAddButton");
    QPushButton* modify = make_button("修改", "gameModifyButton");
    QPushButton* remove = make_button("删除", "gameDeleteButton");

    auto* boxes = new QGridLayout;
    boxes->addWidget(new QLabel(QStringLiteral("图标显示名称："), this), 0, 0);
    boxes->addWidget(name_edit_, 0, 1);
    boxes->addWidget(new QLabel(QStringLiteral("程序路径："), this), 1, 0);
    boxes->addWidget(path_edit_, 1, 1);
    boxes->addWidget(browse_path, 1, 2);
    boxes->addWidget(new QLabel(QStringLiteral("命令行："), this), 2, 0);
    boxes->addWidget(args_edit_, 2, 1);
    boxes->addWidget(new QLabel(QStringLiteral("启动游戏前先运行："), this), 3, 0);
    boxes->addWidget(prerun_edit_, 3, 1);
    boxes->addWidget(browse_prerun, 3, 2);
    boxes->addWidget(new QLabel(QStringLiteral("游戏类别："), this), 4, 0);
    boxes->addWidget(category_combo_, 4, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(add);
    buttons->addWidget(modify);
    buttons->addWidget(remove);
    buttons->addStretch();

    game_view_ = new QTableView(this);
    game_view_->setObjectName(QStringLiteral("gameList"));
    game_view_->setModel(model_);
    game_view_->setShowGrid(true);
    game_view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    game_view_->setSelectionMode(QAbstractItemView::SingleSelection);
    game_view_->verticalHeader()->hide();
    game_view_->setIconSize(QSize(16, 16));
    game_view_->setEditTriggers(variant_ == TGameListVariant::kClient
                                    ? QAbstractItemView::DoubleClicked |
                                          QAbstractItemView::EditKeyPressed
                                    : QAbstractItemView::NoEditTriggers);
    const int widths[5] = {130, 150, 100, 150, variant_ == TGameListVariant::kServer ? 60 : 80};
    for (int c = 0; c < 5; ++c) {
        column_weights_[c] = widths[c];
        game_view_->setColumnWidth(c, widths[c]);
    }
    game_view_->viewport()->installEventFilter(this);

    auto* left = new QVBoxLayout;
    left->addLayout(boxes);
    left->addLayout(buttons);
    left->addWidget(game_view_, 1);

    auto* group = new QGroupBox(QStringLiteral("游戏类别"), this);
    category_edit_ = make_edit("categoryEdit");
    category_edit_->setParent(group);
    QPushButton* cat_add = make_button("添加", "categoryAddButton");
    QPushButton* cat_del = make_button("删除", "categoryDeleteButton");
    category_view_ = new QListView(group);
    category_view_->setObjectName(QStringLiteral("categoryList"));
    category_view_->setModel(categories_);
    category_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    category_view_->setSelectionMode(QAbstractItemView::SingleSelection);
    auto* cat_row = new QHBoxLayout;
    cat_row->addWidget(new QLabel(QStringLiteral("类别："), group));
    cat_row->addWidget(category_edit_, 1);
    auto* cat_buttons = new QHBoxLayout;
    cat_buttons->addWidget(cat_add);
    cat_buttons->addWidget(cat_del);
    auto* right = new QVBoxLayout(group);
    right->addLayout(cat_row);
    right->addLayout(cat_buttons);
    right->addWidget(category_view_, 1);

    auto* page = new QHBoxLayout(this);
    page->addLayout(left, 1);
    page->addWidget(group);

    connect(add, &QPushButton::clicked, this, &TGameListEditor::AddGame);
    connect(modify, &QPushButton::clicked, this, &TGameListEditor::ModifyGame);
    connect(remove, &QPushButton::clicked, this, &TGameListEditor::DeleteGame);
    connect(cat_add, &QPushButton::clicked, this, &TGameListEditor::AddCategory);
    connect(cat_del, &QPushButton::clicked, this, &TGameListEditor::DeleteCategory);
    connect(browse_path, &QPushButton::clicked, this, &TGameListEditor::BrowseProgram);
    connect(browse_prerun, &QPushButton::clicked, this, &TGameListEditor::BrowsePreRun);
    // A click copies the row into the boxes, as does moving through the list
    // with the keyboard; a row that becomes current because another one was
    // deleted does not overwrite what the operator typed.
    connect(game_view_, &QTableView::clicked, this, &TGameListEditor::RowSelected);
    connect(game_view_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current, const QModelIndex&) {
                if (game_view_->hasFocus()) RowSelected(current);
            });
}

QString TGameListEditor::PageCaption() const {
    return variant_ == TGameListVariant::kServer ? QStringLiteral("游戏菜单")
                                                 : QStringLiteral("菜单设置");
}

QIcon TGameListEditor::IconFor(const std::string& program_path) const {
    if (icon_lookup_) {
        QIcon icon = icon_lookup_(program_path);
        return icon.isNull() ? DefaultIcon() : icon;
    }
    const std::string resolved = ResolveDrivePath(drive_map_, program_path);
    if (resolved.empty()) return DefaultIcon();
    const QFileInfo info(Q(resolved));
    if (!info.exists()) return DefaultIcon();
    static const QFileIconProvider provider;
    QIcon icon = provider.icon(info);
    return icon.isNull() ? DefaultIcon() : icon;
}

void TGameListEditor::Fill(const std::vector<TGameEntry>& games,
                           const std::vector<std::string>& categories) {
    std::vector<QIcon> icons;
    icons.reserve(games.size());
    for (const TGameEntry& g : games) icons.push_back(IconFor(g.path));
    model_->SetGames(games, icons);
    QStringList lines;
    for (const std::string& c : categories) lines << Q(c);
    categories_->setStringList(lines);
    category_combo_->clear();
    if (variant_ == TGameListVariant::kServer) RefillCategoryChoices();
}

void TGameListEditor::Collect(std::vector<TGameEntry>* games,
                              std::vector<std::string>* categories) const {
    *games = model_->Games();
    categories->clear();
    for (const QString& c : categories_->stringList()) categories->push_back(S(c));
}

TGameEntry TGameListEditor::FromBoxes() const {
    TGameEntry g;
    g.name = S(name_edit_->text());
    g.path = S(path_edit_->text());
    g.args = S(args_edit_->text());
    g.prerun = S(prerun_edit_->text());
    g.category = S(category_combo_->currentText());
    return g;
}

int TGameListEditor::SelectedRow() const {
    const QModelIndexList rows = game_view_->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void TGameListEditor::RowSelected(const QModelIndex& index) {
    if (!index.isValid()) return;
    const TGameEntry& g = model_->Game(index.row());
    name_edit_->setText(Q(g.name));
    path_edit_->setText(Q(g.path));
    args_edit_->setText(Q(g.args));
    prerun_edit_->setText(Q(g.prerun));
    category_combo_->setEditText(Q(g.category));
}

std::string TGameListEditor::CatalogueForm(const std::string& typed, QString* why) const {
    const std::string text = S(Q(typed).trimmed());
    // The catalogue travels to the clients, which see the shared disks under
    // their drive letters: a file on a mapped drive is stored in that form.
    const std::string letter_form = text.empty() ? std::string() : ToDrivePath(drive_map_, text);
    if (variant_ == TGameListVariant::kClient)
        return letter_form.empty() ? text : letter_form;  // the PC's own programs may be anywhere
    if (text.empty()) return text;  // an empty field is kept as the design allows
    const bool shared =
        !letter_form.empty() && shared_drives_.find(letter_form[0]) != std::string::npos;
    if (!shared) {
        QString drives;
        for (char c : shared_drives_) {
            if (!drives.isEmpty()) drives += QStringLiteral("、");
            drives += QChar(c) + QStringLiteral(":\\");
        }
        *why = QStringLiteral("“%1”不在共享盘上，客户机无法运行它。").arg(Q(text)) +
               (drives.isEmpty() ? QStringLiteral("请先在“设置游戏盘”页增加共享盘。")
                                 : QStringLiteral("请选择共享盘（%1）上的程序。").arg(drives));
        return std::string();
    }
    // Where the server can look, the file must be there: a typing error
    // would only show on the clients as "文件没找到！".
    const std::string native = IsDrivePath(text) ? ResolveDrivePath(drive_map_, letter_form) : text;
    if (!native.empty() && !plat::file_exists(native)) {
        *why = QStringLiteral("共享盘上没有这个文件：%1").arg(Q(letter_form));
        return std::string();
    }
    return letter_form;
}

bool TGameListEditor::CheckedFromBoxes(TGameEntry* out) {
    TGameEntry g = FromBoxes();
    QString why;
    const std::string path = CatalogueForm(g.path, &why);
    std::string prerun;
    if (why.isEmpty() && !Q(g.prerun).trimmed().isEmpty()) {
        prerun = CatalogueForm(g.prerun, &why);
        if (!why.isEmpty()) why = QStringLiteral("启动游戏前先运行：") + why;
    }
    if (!why.isEmpty()) {
        dialogs_->Message(this, PageCaption(), why, TDialogs::kWarning);
        return false;
    }
    g.path = path;
    g.prerun = prerun;
    path_edit_->setText(Q(g.path));
    prerun_edit_->setText(Q(g.prerun));
    *out = g;
    return true;
}

void TGameListEditor::AddGame() {
    TGameEntry g;
    if (!CheckedFromBoxes(&g)) return;
    model_->Append(g, IconFor(g.path));
}

void TGameListEditor::ModifyGame() {
    const int row = SelectedRow();
    if (row < 0) return;
    TGameEntry g;
    if (!CheckedFromBoxes(&g)) return;
    model_->Replace(row, g);
}

void TGameListEditor::DeleteGame() {
    const int row = SelectedRow();
    if (row < 0) return;
    model_->Remove(row);
}

void TGameListEditor::RefillCategoryChoices() {
    const QStringList lines = categories_->stringList();
    category_combo_->clear();
    category_combo_->addItems(lines);
    category_combo_->setEditText(lines.isEmpty() ? QString() : lines.first());
}

void TGameListEditor::AddCategory() {
    const QString text = category_edit_->text();
    if (text.trimmed().isEmpty()) return;
    const int row = categories_->rowCount();
    categories_->insertRows(row, 1);
    categories_->setData(categories_->index(row), text);
    RefillCategoryChoices();
}

void TGameListEditor::DeleteCategory() {
    const QModelIndexList sel = category_view_->selectionModel()->selectedIndexes();
    if (sel.isEmpty()) return;
    categories_->removeRows(sel.first().row(), 1);
}

void TGameListEditor::BrowseInto(QLineEdit* box) {
    const QString file = dialogs_->OpenFile(this, QString(), QString::fromLatin1(kProgramFilter),
                                            QStringLiteral("exe"));
    if (file.isEmpty()) return;
    QString why;
    const std::string form = CatalogueForm(S(file), &why);
    if (!why.isEmpty()) {
        dialogs_->Message(this, PageCaption(), why, TDialogs::kWarning);
        return;
    }
    box->setText(Q(form));
}

void TGameListEditor::BrowseProgram() { BrowseInto(path_edit_); }

void TGameListEditor::BrowsePreRun() { BrowseInto(prerun_edit_); }

bool TGameListEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == game_view_->viewport() && event->type() == QEvent::Resize) FitColumns();
    return QWidget::eventFilter(watched, event);
}

void TGameListEditor::FitColumns() {
    const int total = std::accumulate(std::begin(column_weights_), std::end(column_weights_), 0);
    const int width = game_view_->viewport()->width();
    int used = 0;
    for (int c = 0; c < 4; ++c) {
        const int w = width * column_weights_[c] / total;
        game_view_->setColumnWidth(c, w);
        used += w;
    }
    game_view_->setColumnWidth(4, std::max(0, width - used));
}
