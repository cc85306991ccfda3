#include "client/menu/SettingsDialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>
#include <utility>

#include "client/billing/ui/StartDialog.h"
#include "client/menu/Catalogue.h"
#include "client/menu/Password.h"
#include "shared/gamelist/Dialogs.h"

TsetForm1::TsetForm1(const std::string& menu_folder, TDialogs* dialogs, TGameIconLookup icons,
                     QWidget* parent)
    : QDialog(parent), folder_(menu_folder), dialogs_(dialogs) {
    setObjectName("TsetForm1");
    setWindowTitle("设置系统：");
    setFixedSize(745, 468);

    Pages = new QTabWidget(this);
    Pages->setObjectName("Pages");

    auto* sys = new QWidget(Pages);
    sys->setObjectName("systemPage");
    AutoRunBox = new QCheckBox("自动运行", sys);
    AutoRunBox->setObjectName("AutoRunBox");
    BottomBox = new QCheckBox("窗口菜单总是最低下", sys);
    BottomBox->setObjectName("BottomBox");
    NeedPassBox = new QCheckBox("设置需要密码", sys);
    NeedPassBox->setObjectName("NeedPassBox");
    PassEdit = new QLineEdit(sys);
    PassEdit->setObjectName("PassEdit");
    PassEdit->setEchoMode(QLineEdit::Password);
    PassEdit->setMaxLength(menu::kMaxPasswordLength);
    PassConfirmEdit = new QLineEdit(sys);
    PassConfirmEdit->setObjectName("PassConfirmEdit");
    PassConfirmEdit->setEchoMode(QLineEdit::Password);
    PassConfirmEdit->setMaxLength(menu::kMaxPasswordLength);
    BackgroundEdit = new QLineEdit(sys);
    BackgroundEdit->setObjectName("BackgroundEdit");
    BackgroundButton = new QPushButton("..", sys);
    BackgroundButton->setObjectName("BackgroundButton");
    BackgroundButton->setFixedWidth(30);
    BillingBox = new QCheckBox("起用单机计费功能", sys);
    BillingBox->setObjectName("BillingBox");
    BillingBox->setToolTip("起用计费需要设置密码：结束计时、充值、查看记录和退出菜单都要输入它");
    RateEdit = new QLineEdit(sys);
    RateEdit->setObjectName("RateEdit");
    RateEdit->setValidator(TstartjisiForm1::MoneyValidator(RateEdit));

    auto* left = new QGridLayout;
    left->addWidget(AutoRunBox, 0, 0, 1, 3);
    left->addWidget(BottomBox, 1, 0, 1, 3);
    left->addWidget(NeedPassBox, 2, 0, 1, 3);
    left->addWidget(new QLabel("密码：", sys), 3, 0);
    left->addWidget(PassEdit, 3, 1, 1, 2);
    left->addWidget(new QLabel("确认密码：", sys), 4, 0);
    left->addWidget(PassConfirmEdit, 4, 1, 1, 2);
    left->addWidget(new QLabel("背景图：", sys), 5, 0);
    left->addWidget(BackgroundEdit, 5, 1);
    left->addWidget(BackgroundButton, 5, 2);
    left->setRowStretch(6, 1);
    auto* sys_layout = new QHBoxLayout(sys);
    sys_layout->addLayout(left, 1);
    // The right half: the standalone billing, behind the settings password.
    auto* group = new QGroupBox("单机计费", sys);
    group->setObjectName("billingGroup");
    auto* billing = new QGridLayout(group);
    billing->addWidget(BillingBox, 0, 0, 1, 3);
    billing->addWidget(new QLabel("计费标准：", group), 1, 0);
    billing->addWidget(RateEdit, 1, 1);
    billing->addWidget(new QLabel("元/小时", group), 1, 2);
    auto* billing_note =
        new QLabel("起用计费需要设置密码：结束计时、充值、查看记录和计费时退出菜单都要输入它。", group);
    billing_note->setWordWrap(true);
    billing->addWidget(billing_note, 2, 0, 1, 3);
    billing->setRowStretch(3, 1);
    sys_layout->addWidget(group, 1);
    Pages->addTab(sys, "系统设置");

    Editor = new TGameListEditor(TGameListVariant::kClient, dialogs_, Pages);
    Editor->SetDriveMap(ReadDriveMap(folder_));
    if (icons) Editor->SetIconLookup(std::move(icons));
    Pages->addTab(Editor, Editor->PageCaption());

    SaveButton = new QPushButton("保存返回", this);
    SaveButton->setObjectName("SaveButton");
    LeaveButton = new QPushButton("退出", this);
    LeaveButton->setObjectName("LeaveButton");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(SaveButton);
    buttons->addWidget(LeaveButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Pages, 1);
    layout->addLayout(buttons);

    connect(AutoRunBox, &QCheckBox::toggled, this, &TsetForm1::AutoRunToggled);
    connect(BackgroundButton, &QPushButton::clicked, this, &TsetForm1::BrowseBackground);
    connect(SaveButton, &QPushButton::clicked, this, [this] { (void)Save(); });
    connect(LeaveButton, &QPushButton::clicked, this, &QDialog::reject);

    if (QScreen* screen = this->screen()) move(screen->geometry().center() - rect().center());
}

void TsetForm1::Load() {
    TClientConfig cfg = LoadClientConfig(folder_);
    BillingBox->setChecked(cfg.yesjisi);
    RateEdit->setText(QString::fromStdString(
        IniReadString(ConfigFilePath(folder_), "sysset", kRateKey, kDefaultRate)));
    BottomBox->setChecked(cfg.dixian);
    // Ticking the box here writes the autostart entry and the key again, so
    // an entry removed behind the menu's back comes back.
    AutoRunBox->setChecked(cfg.autoexec);
    // What is in force, which a stored password decides (not the yes/no value alone).
    NeedPassBox->setChecked(menu::SettingsPasswordRequired(cfg.yespass, cfg.pass));
    PassEdit->clear();
    PassConfirmEdit->clear();
    stored_pass_ = cfg.pass;
    BackgroundEdit->setText(QString::fromStdString(cfg.bordbmp));
    Editor->Fill(cfg.games, cfg.categories);
}

int TsetForm1::Save() {
    TClientConfig cfg;
    cfg.yesjisi = BillingBox->isChecked();
    cfg.dixian = BottomBox->isChecked();
    cfg.autoexec = AutoRunBox->isChecked();
    cfg.yespass = NeedPassBox->isChecked();
    if (!cfg.yespass) {
        // No password wanted: none is kept, so the file cannot say otherwise.
        cfg.pass.clear();
    } else {
        const QString typed = PassEdit->text(), confirm = PassConfirmEdit->text();
        if (typed != confirm) {
            dialogs_->Message(this, "提示：", "两次输入的密码不一致，请重新输入",
                              TDialogs::kWarning);
            return -1;
        }
        if (typed.isEmpty() && stored_pass_.empty()) {
            dialogs_->Message(this, "提示：", "请输入密码，并在“确认密码”中再输入一次",
                              TDialogs::kWarning);
            return -1;
        }
        if (menu::PasswordForSave(stored_pass_, typed.toStdString(), &cfg.pass) != 0) {
            dialogs_->Message(this, "提示：", "密码保存失败", TDialogs::kError);
            return -1;
        }
    }
    // A customer must not be able to end, top up or close a session: billing
    // goes on only with the password that guards those.
    if (cfg.yesjisi && !cfg.yespass) {
        dialogs_->Message(this, "提示：",
                          "起用单机计费需要管理密码：请勾选“设置需要密码”并输入密码，"
                          "否则顾客可以自己结束计时或充值",
                          TDialogs::kWarning);
        return -1;
    }
    double rate = 0;
    QString rate_error;
    if (!TstartjisiForm1::ParseNumber(RateEdit->text(), &rate, &rate_error)) {
        dialogs_->Message(this, "提示：", "计费标准：" + rate_error, TDialogs::kWarning);
        return -1;
    }
    cfg.bordbmp = BackgroundEdit->text().toStdString();
    Editor->Collect(&cfg.games, &cfg.categories);
    std::string error;
    int rc = SaveClientConfig(folder_, cfg, &error);
    if (rc == 0)
        rc = IniWriteString(ConfigFilePath(folder_), "sysset", kRateKey,
                            RateEdit->text().trimmed().toStdString(), &error);
    // The catalogue loader takes the games of a file only with its dirpami;
    // naming this folder makes every game added here count as this PC's own.
    if (rc == 0)
        rc = IniWriteString(ConfigFilePath(folder_), "gamemi", "dirpami",
                            menu::LocalCatalogueFolderText(ReadDriveMap(folder_), folder_), &error);
    if (rc < 0) {
        dialogs_->Message(this, "提示：", QString::fromStdString(error), TDialogs::kError);
        return rc;
    }
    stored_pass_ = cfg.pass;
    accept();
    return 0;
}

void TsetForm1::AutoRunToggled(bool on) {
    std::string error;
    if (SetClientAutoRun(folder_, on, &error) < 0)
        dialogs_->Message(this, "提示：", QString::fromStdString(error), TDialogs::kError);
}

void TsetForm1::BrowseBackground() {
    QString path = dialogs_->OpenFile(this, "背景图", "bmp (*.bmp);;jpg (*.jpg)", "bmp");
    if (!path.isEmpty()) BackgroundEdit->setText(path);
}
