/*
 * Builds the traffic view: a chart with three series and a white panel of three speed labels
 * floating over the chart's top-right corner. A one-second timer, started and stopped by Toggle,
 * drives Tick. Tick reads interface totals from the replaceable source and passes them with state_
 * to traffic_tick. It then copies the frame's texts into the labels, its histories into chart
 * series 0 and 1, and the average into series 2 as a flat line. PrepareChart fills each series
 * with zeros before the first tick, and resizeEvent keeps the panel placed.
 */
#include "server/console/TrafficView.h"

#include <QGridLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "server/console/TrafficChart.h"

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

    chart_ = new TTrafficChart(this);
    chart_->setObjectName(QStringLiteral("trafficChart"));
    chart_->SetTitle(QStringLiteral("网络速度（Bit）"));
    chart_->AddSeries(QStringLiteral("接收速度"), Qt::red, Qt::red);
    chart_->AddSeries(QStringLiteral("发送速度   "), Qt::blue, Qt::blue);
    // The average: a green line with lime points.
    chart_->AddSeries(QStringLiteral("平均发送速度   "), kGreen, kLime);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(chart_);

    // The panel is a child of the chart and is kept out of the layout, so it sits on top of the
    // plot and PlaceLabels positions it by hand.
    label_panel_ = new QWidget(chart_);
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
    // Placed once with the chart's initial width; resizeEvent moves it again whenever the view
    // changes size.
    PlaceLabels();
}

void TTrafficView::PrepareChart() {
    // kTrafficPoints zeros per series give the chart its full X range before any sample arrives.
    const QVector<double> zeros(kTrafficPoints, 0.0);
    for (int i = 0; i < chart_->SeriesCount(); ++i) chart_->SetValues(i, zeros);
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
    // A negative result from the source counts as zero totals, so the tick still runs and the
    // labels and histories advance.
    if (source_(&totals) < 0) totals = plat::net_totals{};
    traffic_frame frame;
    traffic_tick(&state_, totals.received, totals.sent, &frame);
    current_label_->setText(QString::fromStdString(frame.current_text));
    max_label_->setText(QString::fromStdString(frame.maximum_text));
    average_label_->setText(QString::fromStdString(frame.average_text));

    QVector<double> rx(kTrafficPoints), tx(kTrafficPoints);
    for (int i = 0; i < kTrafficPoints; ++i) {
        rx[i] = static_cast<double>(frame.received_kb[i]);
        tx[i] = static_cast<double>(frame.sent_kb[i]);
    }
    chart_->SetValues(0, rx);
    chart_->SetValues(1, tx);
    // Every point of series 2 holds the same average, so it draws as a horizontal line.
    chart_->SetValues(2, QVector<double>(kTrafficPoints, frame.average_kb));
}

void TTrafficView::PlaceLabels() {
    // Keeps a 10 px margin from the chart's right and top edges. std::max pins x at 0 when the
    // chart is too narrow: a width of 100 gives 100 - 10 - 145 = -55, so x = 0.
    label_panel_->move(std::max(0, chart_->width() - 10 - label_panel_->width()), 10);
}

void TTrafficView::resizeEvent(QResizeEvent* e) {
    // The base handler runs first, then the panel is placed against the chart's new width.
    QWidget::resizeEvent(e);
    PlaceLabels();
}
