#include "client/billing/ui/RecordsDialog.h"

#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "client/billing/Billing.h"
#include "shared/gamelist/Dialogs.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
QString Money(double v) { return QString::number(v, 'f', 2); }

// H:MM:SS, or M:SS under an hour: short sessions must not all read as zero.
QString Used(int64_t seconds) {
    const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    return h > 0 ? QString("%1:%2:%3").arg(h).arg(m, 2, 10, QChar('0')).arg(s, 2, 10, QChar('0'))
                 : QString("%1:%2").arg(m).arg(s, 2, 10, QChar('0'));
}

}  // namespace

TRecordsForm::TRecordsForm(std::vector<TJiluRow> rows, TDialogs* dialogs, QWidget* parent)
    : QDialog(parent), rows_(std::move(rows)), dialogs_(dialogs) {
    setObjectName("TRecordsForm");
    setWindowTitle("计费记录：");
    resize(760, 480);

    Tree = new QTreeWidget(this);
    Tree->setObjectName("RecordsTree");
    Tree->setHeaderLabels(
        {"日期 / 开始时间", "上机次数", "用时", "费用(元)", "预付(元)", "未用(元)", "计算机"});
    Tree->setRootIsDecorated(true);
    Tree->setAlternatingRowColors(true);
    Tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);

    const std::vector<TDayTotal> totals = DailyTotals(rows_);
    for (const TDayTotal& t : totals) {
        auto* day = new QTreeWidgetItem(Tree);
        day->setText(0, Q(t.day));
        day->setText(1, QString::number(t.sessions));
        day->setText(2, Used(t.seconds));
        day->setText(3, Money(t.fees));
        QFont bold = day->font(0);
        bold.setBold(true);
        for (int c = 0; c < 4; ++c) day->setFont(c, bold);
        for (int c = 1; c < 4; ++c) day->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
        if (&t == &totals.back()) continue;  // the grand total has no sessions below it
        for (const TJiluRow& r : rows_) {
            if (r.wali != t.day) continue;
            auto* s = new QTreeWidgetItem(day);
            s->setText(0, Q(r.dates) + (r.recovered ? QString("（菜单意外退出）")
                                        : r.exited  ? QString()
                                                    : QString("（进行中）")));
            s->setText(2, Used(r.ustime));
            s->setText(3, Money(r.sofei));
            s->setText(4, Money(r.rufei));
            // Prepaid money the customer did not use: owed back at the counter.
            if (r.rufei > 0) s->setText(5, Money(std::max(0.0, r.rufei - r.sofei)));
            s->setText(6, Q(r.mi));
            for (int c = 2; c < 6; ++c) s->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
        }
    }

    ExportButton = new QPushButton("导出CSV", this);
    ExportButton->setObjectName("ExportButton");
    CloseButton = new QPushButton("关闭", this);
    CloseButton->setObjectName("CloseButton");
    connect(ExportButton, &QPushButton::clicked, this, [this] { (void)ExportCsv(); });
    connect(CloseButton, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ExportButton);
    buttons->addWidget(CloseButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Tree, 1);
    layout->addLayout(buttons);
}

int TRecordsForm::ExportCsv() {
    const QString path = dialogs_->SaveFile(this, "导出计费记录", "CSV (*.csv)", "csv");
    if (path.isEmpty()) return 1;
    const std::string csv = RecordsCsv(rows_);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        f.write(csv.data(), static_cast<qint64>(csv.size())) != static_cast<qint64>(csv.size()) ||
        !f.flush()) {
        dialogs_->Message(this, "提示：", "无法写入文件：" + path, TDialogs::kError);
        return -1;
    }
    f.close();
    dialogs_->Message(this, "提示：", QString("已导出 %1 条记录：%2").arg(rows_.size()).arg(path),
                      TDialogs::kInformation);
    return 0;
}
