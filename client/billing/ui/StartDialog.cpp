#include "client/billing/ui/StartDialog.h"

#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

TstartjisiForm1::TstartjisiForm1(QWidget* parent) : QDialog(parent) {
    setObjectName("TstartjisiForm1");
    setWindowTitle("开始计时：");

    Edit1 = new QLineEdit(this);
    Edit1->setObjectName("Edit1");
    ComboBox1 = new QComboBox(this);
    ComboBox1->setObjectName("ComboBox1");
    ComboBox1->setEditable(true);
    ComboBox1->addItems({"1", "2", "3", "5", "10", "20"});
    ComboBox1->setCurrentText("1");
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    Edit2 = new QLineEdit(kDefaultRate, this);
    Edit2->setObjectName("Edit2");
    // The customer does not set the price: it is the settings' rate.
    Edit2->setReadOnly(true);
    Edit2->setFocusPolicy(Qt::NoFocus);
    Edit2->setToolTip("计费标准在“设置菜单”中修改（需要管理密码）");

    StartButton = new QPushButton("开始上机", this);
    StartButton->setObjectName("StartButton");
    StartButton->setDefault(true);
    CancelButton = new QPushButton("取消", this);
    CancelButton->setObjectName("CancelButton");
    connect(StartButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);

    // The amount and the rate take digits, the decimal point and backspace
    // only. An editable combo box has the focus itself and hands the keys
    // to its editor directly, so the filter sits on the combo box; the
    // validator holds the text to a non-negative amount with at most two
    // decimals whatever way it arrives (keys, paste, input method).
    QValidator* money = MoneyValidator(this);
    ComboBox1->setValidator(money);
    ComboBox1->installEventFilter(this);
    ComboBox1->lineEdit()->installEventFilter(this);
    Edit2->setValidator(money);
    Edit2->installEventFilter(this);

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel("输入姓名：", this), 0, 0);
    grid->addWidget(Edit1, 0, 1);
    grid->addWidget(new QLabel("金额：", this), 1, 0);
    grid->addWidget(ComboBox1, 1, 1);
    grid->addWidget(new QLabel("元", this), 1, 2);
    grid->addWidget(new QLabel(" 计费标准：", this), 2, 0);
    grid->addWidget(Edit2, 2, 1);
    grid->addWidget(new QLabel("元/小时", this), 2, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(StartButton);
    buttons->addWidget(CancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);  // a fixed dialog
}

QString TstartjisiForm1::AmountText() const { return ComboBox1->currentText(); }
QString TstartjisiForm1::RateText() const { return Edit2->text(); }
void TstartjisiForm1::SetRate(const QString& rate) { Edit2->setText(rate); }

QValidator* TstartjisiForm1::MoneyValidator(QObject* parent) {
    return new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*(\\.[0-9]{0,2})?")),
                                           parent);
}

bool TstartjisiForm1::ParseNumber(const QString& text, double* value, QString* error) {
    bool ok = false;
    double v = text.trimmed().toDouble(&ok);
    if (!ok || !(v >= 0) || v > 1e9) {
        *error = QString("“%1”不是有效的数字").arg(text);
        return false;
    }
    *value = v;
    return true;
}

bool TstartjisiForm1::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Keys that type nothing printable (arrows, Delete, Backspace, Enter,
        // shortcuts with Ctrl) pass; a typed character must be a digit or '.'.
        if (!(key->modifiers() & Qt::ControlModifier)) {
            for (QChar c : key->text())
                if (c.isPrint() && !(c >= u'0' && c <= u'9') && c != u'.') return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
