#include "server/console/TrafficView.h"

#include <QChart>
#include <QChartView>
#include <QGridLayout>
#include <QLabel>
#include <QLineSeries>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>

namespace {
const QColor kLime(0, 255, 0);
const QColor kGreen(0, 128, 0);
}  // namespace

TTrafficView::TTrafficView(QWidget* parent)
    : QWidget(parent), source_([](plat::net_totals* t) { return plat::net_interface_totals(t); }) {
    setObjectName(QStringLiteral("trafficView"));
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &TTrafficView::Tick);

    chart_ = new QChart;
    chart_->setTitle(QStringLiteral("网络速度（Bit）"));
    chart_->legend()->setVisible(true);
    const char* titles[3] = {"接收速度", "发送速度   ", "平均发送速度   "};
    const QColor colours[3] = {Qt::red, Qt::blue, kGreen};
    for (int i = 0; i < 3; ++i) {
        series_[i] = new QLineSeries(chart_);
        series_[i]->setName(QString::fromUtf8(titles[i]));
        series_[i]->setColor(colours[i]);
        series_[i]->setPointsVisible(true);
        chart_->addSeries(series_[i]);
    }
    auto* x = new QValueAxis(chart_);
    x->setRange(0, kTrafficPoints - 1);
    x->setLabelFormat(QStringLiteral("%d"));
    auto* y = new QValueAxis(chart_);
    y->setRange(0, 1);
    chart_->addAxis(x, Qt::AlignBottom);
    chart_->addAxis(y, Qt::AlignLeft);
    for (QLineSeries* s : series_) {
        s->attachAxis(x);
        s->attachAxis(y);
    }
    chart_view_ = new QChartView(chart_, this);
    chart_view_->setObjectName(QStringLiteral("trafficChart"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(chart_view_);

    label_panel_ = new QWidget(chart_view_);
    label_panel_->setObjectName(QStringLiteral("speedPanel"));
    label_panel_->setFixedSize(145, 95);
    label_panel_->setAutoFillBackground(true);
    QPalette pal = label_panel_->palette();
    pal.setColor(QPalette::Window, Qt::white);
    label_panel_->setPalette(pal);
    auto make_value = [this](const char* name) {
        auto* l = new QLabel(QStringLiteral("0KB"), label_panel_);
        l->setObjectName(QString::fromLatin1(name));
        return l;
    };
    max_label_ = make_value("maxSpeedLabel");
    average_label_ = make_value("averageSpeedLabel");
    current_label_ = make_value("currentSpeedLabel");
    auto* grid = new QGridLayout(label_panel_);
    grid->addWidget(new QLabel(QStringLiteral("最大速度："), label_panel_), 0, 0);
    grid->addWidget(max_label_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("平均速度："), label_panel_), 1, 0);
    grid->addWidget(average_label_, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("当前速度："), label_panel_), 2, 0);
    grid->addWidget(current_label_, 2, 1);
    PlaceLabels();
}

void TTrafficView::PrepareChart() {
    QList<QPointF> zeros;
    for (int i = 0; i < kTrafficPoints; ++i) zeros.append(QPointF(i, 0));
    for (QLineSeries* s : series_) s->replace(zeros);
    // Average line green, its points lime.
    QHash<QXYSeries::PointConfiguration, QVariant> lime;
    lime[QXYSeries::PointConfiguration::Color] = kLime;
    for (int i = 0; i < kTrafficPoints; ++i) series_[2]->setPointConfiguration(i, lime);
}

void TTrafficView::Toggle() {
    if (timer_->isActive()) {
        timer_->stop();
        hide();
    } else {
        timer_->start();
        show();
    }
}

bool TTrafficView::Sampling() const { return timer_->isActive(); }

void TTrafficView::Tick() {
    plat::net_totals totals;
    if (source_(&totals) < 0) totals = plat::net_totals{};
    traffic_frame frame;
    traffic_tick(&state_, totals.received, totals.sent, &frame);
    current_label_->setText(QString::fromStdString(frame.current_text));
    max_label_->setText(QString::fromStdString(frame.maximum_text));
    average_label_->setText(QString::fromStdString(frame.average_text));

    QList<QPointF> rx, tx, avg;
    double lo = 0, hi = 1;
    for (int i = 0; i < kTrafficPoints; ++i) {
        rx.append(QPointF(i, static_cast<double>(frame.received_kb[i])));
        tx.append(QPointF(i, static_cast<double>(frame.sent_kb[i])));
        avg.append(QPointF(i, frame.average_kb));
        lo = std::min({lo, rx.last().y(), tx.last().y()});
        hi = std::max({hi, rx.last().y(), tx.last().y(), avg.last().y()});
    }
    series_[0]->replace(rx);
    series_[1]->replace(tx);
    series_[2]->replace(avg);
    const QList<QAbstractAxis*> axes = chart_->axes(Qt::Vertical);
    if (!axes.isEmpty()) axes.first()->setRange(lo, hi * 1.1);
}

void TTrafficView::PlaceLabels() {
    label_panel_->move(std::max(0, chart_view_->width() - 10 - label_panel_->width()), 10);
}

void TTrafficView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    PlaceLabels();
}
