#include "server/console/TrafficChart.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace {
constexpr int kMargin = 8;
constexpr int kLegendMark = 22;  // width of a legend entry's line sample
constexpr double kPointRadius = 2.0;

// 1, 2 or 5 times a power of ten, at or above x: a grid step people read easily.
double NiceStep(double x) {
    if (!(x > 0)) return 1;
    const double power = std::pow(10.0, std::floor(std::log10(x)));
    const double f = x / power;
    return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * power;
}

int Decimals(double step) { return step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step))); }
}  // namespace

TTrafficChart::TTrafficChart(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setBackgroundRole(QPalette::Base);
}

int TTrafficChart::AddSeries(const QString& name, const QColor& line, const QColor& points) {
    series_.push_back(Series{name, line, points, {}});
    update();
    return static_cast<int>(series_.size()) - 1;
}

void TTrafficChart::SetTitle(const QString& title) {
    title_ = title;
    update();
}

void TTrafficChart::SetValues(int s, const QVector<double>& values) {
    series_[s].values = values;
    UpdateAxis();
    update();
}

void TTrafficChart::UpdateAxis() {
    double lo = 0, hi = 1;
    x_last_ = 0;
    for (const Series& s : series_) {
        for (double v : s.values) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        x_last_ = std::max(x_last_, static_cast<int>(s.values.size()) - 1);
    }
    axis_step_ = NiceStep((hi - lo) / 5);
    axis_low_ = std::floor(lo / axis_step_) * axis_step_;
    axis_high_ = std::ceil(hi / axis_step_) * axis_step_;
    if (axis_high_ <= axis_low_) axis_high_ = axis_low_ + axis_step_;
}

QSize TTrafficChart::minimumSizeHint() const { return QSize(240, 160); }
QSize TTrafficChart::sizeHint() const { return QSize(640, 229); }

QRect TTrafficChart::PlotRect() const {
    const QFontMetrics fm(font());
    QFont bold = font();
    bold.setBold(true);
    const QFontMetrics fmb(bold);
    int label_w = 0;
    const int decimals = Decimals(axis_step_);
    for (double v = axis_low_; v <= axis_high_ + axis_step_ / 2; v += axis_step_)
        label_w = std::max(label_w, fm.horizontalAdvance(QString::number(v, 'f', decimals)));
    const int top = kMargin + fmb.height() + 4 + fm.height() + 6;
    const int left = kMargin + label_w + 6;
    const int bottom = height() - kMargin - fm.height() - 4;
    const int right = width() - kMargin - fm.horizontalAdvance(QString::number(x_last_)) / 2;
    return QRect(QPoint(left, top), QPoint(std::max(left + 1, right), std::max(top + 1, bottom)));
}

void TTrafficChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Base));
    const QColor text = palette().color(QPalette::Text);
    const QFontMetrics fm(font());
    QFont bold = font();
    bold.setBold(true);
    const QFontMetrics fmb(bold);

    // Title, and under it the legend: a line sample with a point mark and the name.
    p.setPen(text);
    p.setFont(bold);
    p.drawText(QRect(0, kMargin, width(), fmb.height()), Qt::AlignHCenter | Qt::AlignVCenter, title_);
    p.setFont(font());
    int legend_w = 0;
    for (const Series& s : series_) legend_w += kLegendMark + 4 + fm.horizontalAdvance(s.name) + 16;
    int x = std::max(kMargin, (width() - legend_w) / 2);
    const int legend_y = kMargin + fmb.height() + 4;
    p.setRenderHint(QPainter::Antialiasing, true);
    for (const Series& s : series_) {
        const int mid = legend_y + fm.height() / 2;
        p.setPen(QPen(s.line, 2));
        p.drawLine(x, mid, x + kLegendMark, mid);
        p.setPen(Qt::NoPen);
        p.setBrush(s.points);
        p.drawEllipse(QPointF(x + kLegendMark / 2.0, mid), kPointRadius + 1, kPointRadius + 1);
        p.setPen(text);
        p.drawText(x + kLegendMark + 4, legend_y + fm.ascent(), s.name);
        x += kLegendMark + 4 + fm.horizontalAdvance(s.name) + 16;
    }

    // Axes and grid.
    const QRect plot = PlotRect();
    const double span = axis_high_ - axis_low_;
    auto to_y = [&](double v) { return plot.bottom() - (v - axis_low_) / span * plot.height(); };
    auto to_x = [&](double i) { return plot.left() + (x_last_ > 0 ? i / x_last_ : 0) * plot.width(); };
    p.setRenderHint(QPainter::Antialiasing, false);
    const int decimals = Decimals(axis_step_);
    for (double v = axis_low_; v <= axis_high_ + axis_step_ / 2; v += axis_step_) {
        const int y = static_cast<int>(std::lround(to_y(v)));
        p.setPen(QPen(palette().color(QPalette::Mid), 0, std::abs(v) < axis_step_ / 2 ? Qt::SolidLine : Qt::DotLine));
        p.drawLine(plot.left(), y, plot.right(), y);
        p.setPen(text);
        const QString label = QString::number(std::abs(v) < axis_step_ / 2 ? 0.0 : v, 'f', decimals);
        p.drawText(QRect(kMargin, y - fm.height() / 2, plot.left() - 6 - kMargin, fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, label);
    }
    const int x_step = x_last_ > 60 ? 20 : x_last_ > 20 ? 10 : 5;
    for (int i = 0; i <= x_last_; i += x_step) {
        const int px = static_cast<int>(std::lround(to_x(i)));
        p.setPen(palette().color(QPalette::Mid));
        p.drawLine(px, plot.bottom(), px, plot.bottom() + 3);
        p.setPen(text);
        const QString label = QString::number(i);
        const int w = fm.horizontalAdvance(label);
        p.drawText(px - w / 2, plot.bottom() + 4 + fm.ascent(), label);
    }
    p.setPen(QPen(palette().color(QPalette::Dark), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(plot);

    // The series: a line through the points, then the point marks on it.
    p.setClipRect(plot.adjusted(-3, -3, 3, 3));
    p.setRenderHint(QPainter::Antialiasing, true);
    for (const Series& s : series_) {
        if (s.values.isEmpty()) continue;
        QPolygonF line;
        line.reserve(s.values.size());
        for (int i = 0; i < s.values.size(); ++i) line << QPointF(to_x(i), to_y(s.values[i]));
        p.setPen(QPen(s.line, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(line);
        p.setPen(Qt::NoPen);
        p.setBrush(s.points);
        for (const QPointF& pt : line) p.drawEllipse(pt, kPointRadius, kPointRadius);
    }
}
