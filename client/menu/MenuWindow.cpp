/*
 * Builds and runs the game menu's main window. The constructor sets up the billing engine,
 * widgets, tray icon and three timers, and the first show reads settings, loads the catalogue and
 * starts drive polling. Refresh re-reads the drive map, enumerates drives and rebuilds the
 * category buttons; ShowCategory and the two search paths then feed game indices into the model,
 * which points into catalogue_. A double click plans a launch, may wait for a pre-run program on a
 * worker thread, then FinishLaunch starts the game, tracks its program group and reports any
 * problems.
 */
#include "client/menu/MenuWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QToolBox>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cstdio>


#include "client/billing/Datamodule.h"
#include "client/billing/ui/ExhaustedDialog.h"
#include "client/billing/ui/StartDialog.h"
#include "client/menu/InpassDialog.h"
#include "client/menu/MenuModel.h"
#include "client/menu/Password.h"
#include "client/menu/SettingsDialog.h"
#include "client/menu/WebStrip.h"
#include "platform/process.h"
#include "platform/system.h"
#include "shared/gamelist/Dialogs.h"

namespace {

// Height of the two fixed top-bar rows; extra lines for the billing figures or the warning start
// at this y and push the category bar and list down.
constexpr int kTopBarHeight = 60;
// Width of the category bar; the game list starts at this x and takes the rest of the width.
constexpr int kCategoryBarWidth = 170;
// Polling interval of CheckDrives; each tick builds a whole DriveSnapshot string and compares it
// with the last one.
constexpr int kDriveCheckMs = 2000;
// Longest wait, in milliseconds, handed to RunPreRun on the worker thread.
constexpr int kPreRunWaitMs = 10000;
const char kCaption[] = "澄川极速游戏共享游戏菜单";
// Fallback background looked up in the program folder when the configured picture is unset or
// missing.
const char kDefaultPicture[] = "a000199621.jpg";

// fromStdString reads the bytes as UTF-8, so every std::string shown in the window is expected in
// that encoding.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// NoFocus keeps a click on a top-bar button from taking keyboard focus away from where it is, such
// as the search box.
QPushButton* MakeButton(const QString& text, const char* name, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

}  // namespace

TForm5::TForm5(const std::string& folder, TDialogs* dialogs, TDataModule1* db, QWidget* parent)
    : QMainWindow(parent), folder_(folder), dialogs_(dialogs), db_(db) {
    // FormCreate.
    // Windows ends a folder with '/' as well as '\': one more would double it
    // in every path made from the folder (and in the catalogue's dirpami).
    if (!folder_.empty() && folder_.back() != plat::path_sep() && folder_.back() != '/')
        folder_ += plat::path_sep();
    setObjectName("TForm5");
    setWindowTitle(kCaption);
    // Frameless, so the window has no system title bar; the min, max and close buttons placed by
    // LayoutTopBar take its place.
    setWindowFlag(Qt::FramelessWindowHint, true);

    // The same truncated name is handed to the billing engine when it is created.
    Fmi_ = plat::computer_name().substr(0, 60);
    Fw_ = std::make_unique<TLlves>(Fmi_);
    Fw_->JiFeifanfa.zuxx = 0;
    Fw_->JiFeifanfa.Time35 = 0;
    Fw_->JiFeifanfa.rounddd = true;
    Fw_->JiFeifanfa.intdd = true;
    // Both callbacks capture this; Fw_ is owned by the window through unique_ptr, so the engine
    // cannot call them after the window is gone.
    Fw_->setOnShenfeiEvent([this](TLlves& sender) {
        sender.settisi(true);  // warned once per session
        BillingWarning();
    });
    Fw_->setOnFeiExitEvent([this](TLlves&) { BillingExhausted(); });

    // Widgets come before the tray and the timers; the tray menu's quit action and the close
    // button both end in closeEvent.
    BuildWidgets();
    BuildTray();

    // The timers are only configured here; drive_timer_ starts on the first show.
    billing_timer_.setInterval(kBillingStepMs);
    connect(&billing_timer_, &QTimer::timeout, this, &TForm5::BillingTimerTick);
    record_timer_.setInterval(kRecordMs);
    connect(&record_timer_, &QTimer::timeout, this, &TForm5::RecordTick);
    drive_timer_.setInterval(kDriveCheckMs);
    connect(&drive_timer_, &QTimer::timeout, this, &TForm5::CheckDrives);
}

TForm5::~TForm5() {
    // Ended without the close box (the program told to quit): the session is
    // billed to this second and recorded as ended.
    Fw_->Settle();
    if (db_ && record_id_ >= 0) (void)db_->RecordUpdate(record_id_, *Fw_, true);
    // Games held while the prepaid amount was used up are let go so they do not stay held after
    // the menu ends.
    ReleaseGames();
    // A pre-run program still being waited for holds no pointer to the window.
    prerun_watch_.disconnect();
}

void TForm5::BuildWidgets() {
    auto* central = new QWidget(this);
    central->setObjectName("central");
    setCentralWidget(central);

    top_bar_ = new QWidget(central);
    top_bar_->setObjectName("topBar");
    title_label_ = new QLabel("澄川游戏菜单：V1.0", top_bar_);
    title_label_->setObjectName("titleLabel");
    billing_label_ = new QLabel(top_bar_);
    billing_label_->setObjectName("billingLabel");
    // Rich text for the session figures, while the warning below is plain text so its words are
    // never read as markup.
    billing_label_->setTextFormat(Qt::RichText);
    billing_label_->setStyleSheet("font-weight: bold;");
    warning_label_ = new QLabel(top_bar_);
    warning_label_->setObjectName("billingWarningLabel");
    warning_label_->setTextFormat(Qt::PlainText);
    warning_label_->setWordWrap(true);
    warning_label_->setStyleSheet("color: red; font-weight: bold;");
    // Hidden until LayoutTopBar finds text in it.
    warning_label_->hide();
    end_session_button_ = MakeButton("结束计时", "endSessionButton", top_bar_);
    end_session_button_->hide();
    site_button_ = MakeButton("澄川网站", "siteButton", top_bar_);
    help_button_ = MakeButton("帮助", "helpButton", top_bar_);
    min_button_ = MakeButton("-", "minButton", top_bar_);
    max_button_ = MakeButton("口", "maxButton", top_bar_);
    // The tooltip doubles as the maximise state read by MaximizeButtonClick: "0" means the next
    // click restores, "1" means it maximises.
    max_button_->setToolTip("0");
    close_button_ = MakeButton("X", "closeButton", top_bar_);
    find_button_ = MakeButton("查找", "findButton", top_bar_);
    refresh_button_ = MakeButton("刷新", "refreshButton", top_bar_);
    search_edit_ = new QLineEdit(top_bar_);
    search_edit_->setObjectName("searchEdit");
    search_edit_->setPlaceholderText("输入游戏名称");
    // The filter catches Down to move into the drop-down and hides the drop-down when an empty box
    // loses focus.
    search_edit_->installEventFilter(this);
    // Links from the strip are opened with the opener from the launch settings, read again on
    // every click so a changed setting applies at once.
    web_strip_ = new TWebStrip(
        TWebStrip::BestKind(),
        [this](const std::string& address) {
            (void)plat::open_with_default_app(address, menu::ReadLaunchSettings(folder_).opener);
        },
        top_bar_);

    // The drop-down floats over the game list, under the search box.
    drop_down_ = new QListWidget(central);
    drop_down_->setObjectName("searchDropDown");
    drop_down_->hide();
    // The filter lets Return or Enter in the drop-down choose the current name.
    drop_down_->installEventFilter(this);

    category_bar_ = new QToolBox(central);
    category_bar_->setObjectName("categoryBar");
    category_bar_->setStyleSheet(
        "QToolBox::tab { background: navy; color: white; font-weight: bold; }");
    category_page_ = new QWidget(category_bar_);
    category_page_->setObjectName("categoryPage");
    category_layout_ = new QVBoxLayout(category_page_);
    // The stretch goes in first; LoadCatalogue inserts button i at index i, which keeps the
    // buttons in catalogue order above it.
    category_layout_->addStretch();
    category_bar_->addItem(category_page_, "游戏分类");
    auto* settings_page = new QWidget(category_bar_);
    settings_page->setObjectName("settingsPage");
    auto* settings_layout = new QVBoxLayout(settings_page);
    auto* settings_button = new QToolButton(settings_page);
    settings_button->setObjectName("settingsButton");
    settings_button->setText("设置菜单");
    settings_button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto* other_button = new QToolButton(settings_page);
    other_button->setObjectName("otherSettingsButton");
    other_button->setText("其它设置");
    auto* records_button = new QToolButton(settings_page);
    records_button->setObjectName("recordsButton");
    records_button->setText("计费记录");
    records_button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    settings_layout->addWidget(settings_button);
    settings_layout->addWidget(other_button);
    settings_layout->addWidget(records_button);
    settings_layout->addStretch();
    category_bar_->addItem(settings_page, "设置系统");
    // The category page is open on start, not the settings page.
    category_bar_->setCurrentIndex(0);

    game_list_ = new TMenuListView(central);
    game_list_->setObjectName("ListView1");
    // Parented to the list view, so Qt deletes the model with it.
    game_model_ = new TMenuGameModel(game_list_);
    game_list_->setModel(game_model_);
    game_list_->setItemDelegate(new TMenuItemDelegate(game_list_));

    connect(end_session_button_, &QPushButton::clicked, this, &TForm5::EndSessionButtonClick);
    connect(site_button_, &QPushButton::clicked, this, &TForm5::OpenWebSite);
    connect(help_button_, &QPushButton::clicked, this, &TForm5::OpenHelp);
    connect(min_button_, &QPushButton::clicked, this, &TForm5::MinimizeButtonClick);
    connect(max_button_, &QPushButton::clicked, this, &TForm5::MaximizeButtonClick);
    // Routed through close() so closeEvent's password check and session ending apply.
    connect(close_button_, &QPushButton::clicked, this, &QWidget::close);
    connect(find_button_, &QPushButton::clicked, this, &TForm5::FindButtonClick);
    connect(refresh_button_, &QPushButton::clicked, this, &TForm5::RefreshButtonClick);
    connect(search_edit_, &QLineEdit::textChanged, this, &TForm5::SearchTextChanged);
    // Enter in the box runs the same exact search as the find button.
    connect(search_edit_, &QLineEdit::returnPressed, this, &TForm5::FindButtonClick);
    connect(drop_down_, &QListWidget::itemDoubleClicked, this, [this] { ChooseFromDropDown(); });
    connect(settings_button, &QToolButton::clicked, this, &TForm5::SettingsButtonClick);
    connect(records_button, &QToolButton::clicked, this, &TForm5::RecordsButtonClick);
    connect(game_list_, &QListView::doubleClicked, this, [this] { ListView1DblClick(); });
}

void TForm5::BuildTray() {
    tray_menu_ = new QMenu(this);
    tray_menu_->setObjectName("trayMenu");
    QAction* show_action = tray_menu_->addAction("显示菜单");
    tray_menu_->addSeparator();
    QAction* quit_action = tray_menu_->addAction("退出");
    connect(show_action, &QAction::triggered, this, &TForm5::RestoreFromTray);
    connect(quit_action, &QAction::triggered, this, &QWidget::close);

    QIcon icon = QApplication::windowIcon();
    // A tray icon needs a non-null icon; the standard computer icon is used when the application
    // has none.
    if (icon.isNull()) icon = style()->standardIcon(QStyle::SP_ComputerIcon);
    tray_ = new QSystemTrayIcon(icon, this);
    tray_->setObjectName("qvmyTrayIcon1");
    tray_->setToolTip(kCaption);
    tray_->setContextMenu(tray_menu_);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                if (why == QSystemTrayIcon::DoubleClick) RestoreFromTray();
            });
    // Without a tray the icon stays hidden, and changeEvent then leaves a minimised window on the
    // taskbar instead of hiding it.
    if (QSystemTrayIcon::isSystemTrayAvailable()) tray_->show();
}

void TForm5::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Placement runs on every show; the rest runs once, guarded by shown_once_.
    PlaceWindow();
    if (shown_once_) return;
    shown_once_ = true;
    ReadSettings();
    RefreshButtonClick();
    OpenWebPage();
    // The first snapshot is taken before the timer starts, so the first tick compares against the
    // drives as loaded.
    drive_snapshot_ = DriveSnapshot();
    drive_timer_.start();
}

void TForm5::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    LayoutTopBar();
}

void TForm5::PlaceWindow() {
    // A maximised or minimised window keeps its state; only a normal window is stretched over the
    // available area.
    if (isMaximized() || isMinimized()) return;
    // The available area of the screen leaves the taskbar free, whichever edge it is on.
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (s) setGeometry(s->availableGeometry());
}

void TForm5::LayoutTopBar() {
    const int w = centralWidget() ? centralWidget()->width() : width();
    const int h = centralWidget() ? centralWidget()->height() : height();
    // Right-aligned from the width: with w = 1000 the close button sits at x 968, max at 936, min
    // at 904, find at 904, the search box at 699 and refresh at 624.
    close_button_->setGeometry(w - 32, 2, 30, 24);
    max_button_->setGeometry(w - 64, 2, 30, 24);
    min_button_->setGeometry(w - 96, 2, 30, 24);
    find_button_->setGeometry(w - 96, 30, 94, 26);
    search_edit_->setGeometry(find_button_->x() - 5 - 200, 30, 200, 26);
    refresh_button_->setGeometry(search_edit_->x() - 5 - 70, 30, 70, 26);
    title_label_->setGeometry(8, 4, title_label_->sizeHint().width(), 22);
    site_button_->setGeometry(8, 30, 80, 26);
    help_button_->setGeometry(92, 30, 60, 26);
    end_session_button_->setGeometry(160, 30, 80, 26);

    // Row one: the running session's figures right of the title when they
    // fit there whole, then the web strip. Whatever does not fit, and the
    // warning always, goes on lines of its own below row two, which push
    // the game list down: nothing the customer must read is cut short or
    // lies under a button.
    const int row_end = min_button_->x() - 5;
    const int figures_x = title_label_->geometry().right() + 13;
    int strip_x = figures_x;
    int bar_height = kTopBarHeight;
    // Each extra line spans the width less 8-pixel margins, is as tall as its wrapped text needs
    // but at least 22, and is followed by a 4-pixel gap: a 22-pixel line at y 60 grows the bar to
    // 86.
    auto add_line = [&](QLabel* label) {
        label->setWordWrap(true);
        const int line_w = std::max(0, w - 16);
        const int line_h = std::max(label->heightForWidth(line_w), 22);
        label->setGeometry(8, bar_height, line_w, line_h);
        bar_height += line_h + 4;
    };
    if (billing_label_->text().isEmpty()) {
        // No figures: a zero-width label, so the web strip starts where the figures would.
        billing_label_->setGeometry(figures_x, 2, 0, 26);
    } else {
        // Word wrap is turned off again each time because add_line turns it on; without this,
        // sizeHint would not give the one-line width.
        billing_label_->setWordWrap(false);
        const int need = billing_label_->sizeHint().width();
        // Example: figures at x 150 needing 400 pixels fit before 899, and the strip starts at
        // 560; needing 800 they go to a line of their own and the strip keeps x 150.
        if (figures_x + need <= row_end) {
            billing_label_->setGeometry(figures_x, 2, need, 26);
            strip_x = figures_x + need + 10;
        } else {
            add_line(billing_label_);
        }
    }
    const bool warned = !warning_label_->text().isEmpty();
    warning_label_->setVisible(warned);
    if (warned) add_line(warning_label_);
    web_strip_->setGeometry(strip_x, 2, std::max(0, row_end - strip_x), 26);
    top_bar_->setGeometry(0, 0, w, bar_height);

    // Both the category bar and the game list start below the grown bar, with heights clamped at
    // zero on a tiny window.
    category_bar_->setGeometry(0, bar_height, kCategoryBarWidth, std::max(0, h - bar_height));
    game_list_->setGeometry(kCategoryBarWidth, bar_height, std::max(0, w - kCategoryBarWidth),
                            std::max(0, h - bar_height));
    // Right under the search box, over the warning line while the customer searches.
    drop_down_->setGeometry(search_edit_->x(), kTopBarHeight, search_edit_->width(), 240);
    // Created before the category bar and the game list, the drop-down would paint under them as a
    // sibling without this raise.
    drop_down_->raise();
}

void TForm5::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Only a minimise while the tray icon shows sends the window to the tray.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_ &&
        tray_->isVisible()) {
        // Minimised to the tray: the tray icon brings the menu back.
        QTimer::singleShot(0, this, &QWidget::hide);
    }
}

void TForm5::closeEvent(QCloseEvent* event) {
    if (Fw_->Enabled()) {
        // A customer cannot close the session away: the operator's password
        // first, then the session is ended and recorded before the menu goes.
        if (PasswordRequired()) {
            TinpassForm1 prompt(this);
            prompt.setWindowTitle("结束计时并退出：");
            // Cancelling the prompt or a wrong password ignores the close, so both the window and
            // the running session stay.
            if (RunDialog(prompt) != QDialog::Accepted || !OperatorPasswordOk(prompt.Entered())) {
                event->ignore();
                return;
            }
        }
        // The session is ended before the base handler accepts the close.
        EndSession();
    }
    QMainWindow::closeEvent(event);
    // Closing ends the program even while the window sits hidden in the tray.
    if (event->isAccepted()) QCoreApplication::quit();
}

void TForm5::ReadSettings() {
    TClientConfig cfg = LoadClientConfig(folder_);
    Fyespass_ = cfg.yespass;
    Fyesjisied_ = cfg.yesjisi;
    Fdixian_ = cfg.dixian;
    Fpass_ = cfg.pass;
    const std::string ini = ConfigFilePath(folder_);
    web_site_ = IniReadString(ini, "menu", "website", "");
    web_page_ = IniReadString(ini, "menu", "webpage", "");
    drive_map_ = ReadDriveMap(folder_);
    std::string picture = cfg.bordbmp;
    // An empty bordbmp resolves to nothing and falls straight to the default picture.
    std::string native = picture.empty() ? std::string() : ResolveDrivePath(drive_map_, picture);
    if (native.empty() || !plat::file_exists(native)) native = folder_ + kDefaultPicture;
    QImage image;
    // When the default picture is missing too, the image stays null and the list gets an empty
    // pixmap.
    if (plat::file_exists(native)) {
        // The name decides the decoder first; a mislabelled file still loads by its content.
        QImageReader reader(
            Q(native), menu::UpperText(native).find(".JPG") != std::string::npos ? "jpg" : "bmp");
        reader.setDecideFormatFromContent(true);
        image = reader.read();
    }
    bitmap1_ = QPixmap::fromImage(image);
    game_list_->SetBackground(bitmap1_);
    // Runs after Fdixian_ is read so the flag follows the settings just loaded.
    ApplyBottomMost();
}

void TForm5::ApplyBottomMost() {
    const bool was = windowFlags().testFlag(Qt::WindowStaysOnBottomHint);
    // Nothing to change: the window is not touched, avoiding a needless hide and show.
    if (was == Fdixian_) return;
    const bool visible = isVisible();
    // In Qt, changing window flags hides a visible window, so it is shown again below.
    setWindowFlag(Qt::WindowStaysOnBottomHint, Fdixian_);
    if (visible) show();
}

void TForm5::RefreshButtonClick() {
    // The model is given &catalogue_ by SetRows, so its rows are dropped before the catalogue and
    // buttons are rebuilt.
    game_model_->Clear();
    ClearCategoryButtons();
    drive_map_ = ReadDriveMap(folder_);
    // The drive map is read again so letters added in the settings or on disk are searched.
    driaa_ = menu::EnumerateDrives(drive_map_);
    LoadCatalogue();
}

void TForm5::ClearCategoryButtons() {
    // Deleting a button also removes it from the category layout.
    for (QToolButton* b : category_buttons_) delete b;
    category_buttons_.clear();
}

void TForm5::LoadCatalogue() {
    menu::LoadMenuCatalogue(driaa_, folder_, drive_map_, &catalogue_);
    for (size_t i = 0; i < catalogue_.showpages.size(); ++i) {
        // Copied, because the click lambda keeps the name after catalogue_ is reloaded.
        const std::string page = catalogue_.showpages[i];
        auto* b = new QToolButton(category_page_);
        b->setObjectName(QString("categoryButton%1").arg(i));
        b->setText(Q(page));
        b->setProperty("imageIndex", static_cast<int>(i));
        QFont f = b->font();
        f.setBold(true);
        b->setFont(f);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setCheckable(true);  // checked: the category on show
        // Auto-exclusive buttons sharing one parent page keep at most one category checked at a
        // time.
        b->setAutoExclusive(true);
        b->setStyleSheet("QToolButton:checked { background: navy; color: white; }");
        connect(b, &QToolButton::clicked, this, [this, page] { CategoryButtonClick(page); });
        category_layout_->insertWidget(static_cast<int>(i), b);
        category_buttons_.push_back(b);
    }
    // The category the customer chose stays on show while it still exists
    // (a drive that comes or goes reloads the catalogue under them).
    const auto& pages = catalogue_.showpages;
    // When the catalogue has no pages, nothing is shown and the list stays as Refresh cleared it.
    if (std::find(pages.begin(), pages.end(), current_category_) != pages.end())
        ShowCategory(current_category_);
    else if (!pages.empty())
        ShowCategory(pages.front());
}

void TForm5::ShowCategory(const std::string& category) {
    current_category_ = category;
    for (QToolButton* b : category_buttons_) {
        // Buttons are matched by their text against the category name.
        const bool on = b->text().toStdString() == category;
        if (b->isChecked() != on) {
            // Auto-exclusive buttons refuse to uncheck themselves directly.
            b->setAutoExclusive(false);
            b->setChecked(on);
            b->setAutoExclusive(true);
        }
    }
    // The rows are indices into catalogue_.games picked for the category.
    game_model_->SetRows(&catalogue_, drive_map_, menu::GamesOfCategory(catalogue_, category));
}

void TForm5::CategoryButtonClick(const std::string& category) {
    if (!search_edit_->text().isEmpty()) {
        // choosing_ also stops SearchTextChanged from showing the old category before the new one.
        choosing_ = true;  // the box no longer describes the list
        search_edit_->clear();
        choosing_ = false;
        drop_down_->hide();
    }
    ShowCategory(category);
}

void TForm5::FindButtonClick() {
    const std::string text = search_edit_->text().toStdString();
    // A box holding only spaces counts as empty and shows the current category again.
    if (menu::TrimText(text).empty()) {
        ShowCategory(current_category_);
        return;
    }
    const std::vector<int> found = menu::FindGamesByName(catalogue_, text);
    drop_down_->hide();  // the search is made: the list shows its result
    game_model_->SetRows(&catalogue_, drive_map_, found);
    // The message names the trimmed text the search used.
    if (found.empty())
        dialogs_->Message(this, "提示：", "没有找到游戏：" + Q(menu::TrimText(text)),
                          TDialogs::kInformation);
}

void TForm5::SearchTextChanged(const QString& text) {
    // Text set by the code rather than typed leaves the list and drop-down as they are.
    if (choosing_) return;
    if (text.isEmpty()) {
        drop_down_->hide();
        ShowCategory(current_category_);
        return;
    }
    // The list follows the typing; the drop-down offers the same names.
    const std::vector<int> found = menu::SearchGames(catalogue_, text.toStdString());
    game_model_->SetRows(&catalogue_, drive_map_, found);
    drop_down_->clear();
    // Names are taken by the same indices the list shows, so the drop-down and the list name the
    // same games in the same order.
    for (int i : found) drop_down_->addItem(Q(catalogue_.games[static_cast<size_t>(i)].name));
    drop_down_->setVisible(!found.empty());
    if (drop_down_->isVisible()) drop_down_->raise();
}

void TForm5::ChooseFromDropDown() {
    QListWidgetItem* item = drop_down_->currentItem();
    if (!item) return;
    // The guard keeps setText from refilling the drop-down before the exact search below runs on
    // the chosen name.
    choosing_ = true;
    search_edit_->setText(item->text());
    choosing_ = false;
    drop_down_->hide();
    search_edit_->setFocus();
    FindButtonClick();
}

bool TForm5::eventFilter(QObject* watched, QEvent* event) {
    if (watched == search_edit_) {
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down) {
            if (drop_down_->count() > 0) {
                drop_down_->show();
                drop_down_->raise();
                drop_down_->setFocus();
                drop_down_->setCurrentRow(0);
            }
            // Down is always consumed, even when the drop-down is empty, so the line edit never
            // gets it.
            return true;
        }
        // An empty box losing focus hides the drop-down, but not when focus went into the
        // drop-down itself, as it does after Down.
        if (event->type() == QEvent::FocusOut && search_edit_->text().isEmpty() &&
            !drop_down_->hasFocus())
            drop_down_->hide();
    } else if (watched == drop_down_ && event->type() == QEvent::KeyPress) {
        int key = static_cast<QKeyEvent*>(event)->key();
        // Return and Enter are consumed so the drop-down does not also act on them.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            ChooseFromDropDown();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

bool TForm5::AskSettingsPassword() {
    // With no password required the settings open straight away.
    if (!PasswordRequired()) return true;
    TinpassForm1 prompt(this);
    if (RunDialog(prompt) != QDialog::Accepted) return false;
    return menu::CheckSettingsPassword(folder_, prompt.Entered());
}

void TForm5::SettingsButtonClick() {
    if (!AskSettingsPassword()) return;
    bool saved = false;
    {
        // The icon callback gets its own copy of the map, because ReadSettings replaces drive_map_
        // after the dialog.
        TDriveMap map = drive_map_;
        TsetForm1 dlg(
            folder_, dialogs_, [map](const std::string& path) { return MenuIconFor(map, path); },
            this);
        dlg.Load();
        saved = RunDialog(dlg) == QDialog::Accepted;
    }
    // Settings are read again even after a cancel; only a save also reloads the catalogue.
    ReadSettings();
    // The games and categories just saved show at once.
    if (saved) RefreshButtonClick();
    // Repaints the list so a new background shows at once.
    game_list_->viewport()->update();
}

void TForm5::ListView1DblClick() {
    // A launch waiting for its pre-run program ignores further double clicks.
    if (launch_busy_) return;
    const menu::TGameRecord* picked = game_model_->Game(game_list_->currentIndex());
    if (!picked) return;
    const menu::TGameRecord game = *picked;  // a refresh during the wait must not pull it away
    // Every path from here on ends in EndLaunch, which restores this cursor once.
    QApplication::setOverrideCursor(Qt::WaitCursor);

    if (notice_) {
        // The prepaid amount is used up: nothing starts until the operator
        // has ended the session or added an amount.
        notice_->raise();
        notice_->activateWindow();
        EndLaunch(-1);
        return;
    }
    // With standalone billing on and no session running, a session must start first; a refused
    // start launches nothing.
    if (Fyesjisied_ && !Fw_->Enabled() && !StartBillingSession()) {
        EndLaunch(-1);
        return;
    }

    const menu::TLaunchSettings settings = menu::ReadLaunchSettings(folder_);
    const menu::TLaunchPlan plan = menu::PlanLaunch(game, settings);
    // A nonzero code from CheckGameFile is both reported and returned through launchFinished.
    if (const int missing = menu::CheckGameFile(plan); missing != 0) {
        // Nothing runs for a game that is not there, not even its pre-run step.
        ReportLaunch(game, {}, missing);
        EndLaunch(missing);
        return;
    }
    if (plan.prerun_argv.empty()) {
        // No pre-run program: the game starts at once, with a pre-run result of 0.
        FinishLaunch(game, plan, settings, 0);
        return;
    }
    // The pre-run program is waited for off the window's thread, so the
    // window keeps painting; further double clicks wait for this launch.
    launch_busy_ = true;
    // Drops the previous launch's handler so only this launch's lambda runs when the wait
    // finishes.
    prerun_watch_.disconnect();
    // The lambda keeps copies of the game, plan and settings, since this method returns before the
    // wait ends.
    connect(&prerun_watch_, &QFutureWatcher<int>::finished, this, [this, game, plan, settings] {
        FinishLaunch(game, plan, settings, prerun_watch_.result());
    });
    prerun_watch_.setFuture(
        QtConcurrent::run([plan] { return menu::RunPreRun(plan, kPreRunWaitMs); }));
}

void TForm5::FinishLaunch(const menu::TGameRecord& game, const menu::TLaunchPlan& plan,
                          const menu::TLaunchSettings& settings, int prerun_rc) {
    std::vector<std::string> problems;
    // A pre-run failure is reported, but the game is still started.
    const std::string prerun = menu::PreRunProblem(plan, prerun_rc);
    if (!prerun.empty()) problems.push_back(prerun);
    // Stays kNoProgramGroup when StartGame gives no group, and then nothing is tracked.
    plat::program_group group = plat::kNoProgramGroup;
    const int r = menu::StartGame(plan, settings, &problems, &group);
    // Kept so the game can be held while a customer's money is used up;
    // games that have ended are forgotten.
    games_.erase(std::remove_if(games_.begin(), games_.end(),
                                [](plat::program_group g) { return !plat::program_group_alive(g); }),
                 games_.end());
    if (group != plat::kNoProgramGroup) games_.push_back(group);
    ReportLaunch(game, problems, r);
    EndLaunch(r);
}

void TForm5::ReportLaunch(const menu::TGameRecord& game, std::vector<std::string> problems,
                          int result) {
    const std::string message = menu::LaunchMessage(result);
    // The result's message, if any, comes after the launch's problems.
    if (!message.empty()) problems.push_back(message);
    // A launch without problems or message shows no box.
    if (problems.empty()) return;
    QString text;
    for (const std::string& p : problems) {
        menu::MenuLog(folder_, game.name + " (" + game.path + "): " + p);
        // Each problem is logged with the game's name and path, and the box lists them one per
        // line.
        text += (text.isEmpty() ? "" : "\n") + Q(p);
    }
    // Which game: the customer may have clicked several.
    text += "\n游戏：" + Q(game.name) + "（" + Q(game.path) + "）";
    dialogs_->Message(this, "提示：", text, TDialogs::kWarning);
}

void TForm5::EndLaunch(int result) {
    // Clears the busy flag before emitting, so a handler of launchFinished may start another
    // launch.
    launch_busy_ = false;
    QApplication::restoreOverrideCursor();
    emit launchFinished(result);
}

std::string TForm5::DriveSnapshot() const {
    std::string snap = plat::mount_table_text();
    // Each mapped letter adds its letter, folder and two flags, folder present and config present:
    // letter g with folder /mnt/g present but no config file adds "g/mnt/g+-".
    for (const auto& [letter, entry] : ReadDriveMap(folder_)) {
        snap += letter;
        snap += entry.folder;
        snap += plat::dir_exists(entry.folder) ? '+' : '-';
        snap += plat::file_exists(ConfigFilePath(entry.folder)) ? '+' : '-';
    }
    return snap;
}

void TForm5::CheckDrives() {
    std::string now = DriveSnapshot();
    // Equal text means no mount or drive-folder change and no reload.
    if (now == drive_snapshot_) return;
    drive_snapshot_ = now;
    RefreshButtonClick();
}

void TForm5::MaximizeButtonClick() {
    // "0" restores the window to normal size and flips the state to "1"; "1" maximises and flips
    // it back.
    if (max_button_->toolTip() == "0") {
        showNormal();
        max_button_->setToolTip("1");
    } else {
        showMaximized();
        max_button_->setToolTip("0");
    }
}

void TForm5::MinimizeButtonClick() { showMinimized(); }

void TForm5::RestoreFromTray() {
    // showNormal undoes both a tray hide and a minimise.
    showNormal();
    raise();
    activateWindow();
}

void TForm5::OpenWebSite() {
    // With no address configured the customer is told so instead of opening nothing.
    if (web_site_.empty()) {
        dialogs_->Message(this, "提示：", "没有设置网站地址", TDialogs::kInformation);
        return;
    }
    (void)plat::open_with_default_app(web_site_, menu::ReadLaunchSettings(folder_).opener);
}

void TForm5::OpenHelp() {
    // Like the shell's "open" verb: a missing file or viewer is not reported.
    (void)plat::open_with_default_app(folder_ + "sharhelp.chm",
                                      menu::ReadLaunchSettings(folder_).opener);
}

void TForm5::OpenWebPage() {
    // The page is set once on first show; a changed address shows after a restart of the window.
    if (web_page_.empty()) return;  // no address: the strip stays empty
    web_strip_->SetPage(web_page_);
}
