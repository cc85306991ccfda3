#include "client/menu/InpassDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/menu/Password.h"

TinpassForm1::TinpassForm1(QWidget* parent) : QDialog(parent) {
    setObjectName("TinpassForm1");
    setWindowTitle("输入密码：");
    setFixedSize(317, 146);

    PassEdit = new QLineEdit(this);
    PassEdit->setObjectName("PassEdit");
    PassEdit->setEchoMode(QLineEdit::Password);
    PassEdit->setMaxLength(menu::kMaxPasswordLength);
    OkButton = new QPushButton("确定", this);
    OkButton->setObjectName("OkButton");
    OkButton->setDefault(true);
    CancelButton = new QPushButton("取消", this);
    CancelButton->setObjectName("CancelButton");
    connect(OkButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("请输入密码：", this));
    layout->addWidget(PassEdit);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkButton);
    buttons->addWidget(CancelButton);
    layout->addLayout(buttons);
}

std::string TinpassForm1::Entered() const { return PassEdit->text().toStdString(); }
