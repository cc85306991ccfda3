// The line chart of the traffic view, drawn with QPainter: a title, a legend
// and a few series of points over an x range, with value axes that follow
// the data. Small on purpose (the view needs three series of 120 points that
// change once a second), so every build draws it the same way. GUI thread only.
#pragma once

#include <QColor>
#include <QString>
#include <QVector>
#include <QWidget>

class TTrafficChart : public QWidget {
    Q_OBJECT
  public:
    explicit TTrafficChart(QWidget* parent = nullptr);

    // Adds a series and returns its index. line: the colour of its line and
    // legend mark; points: the colour of its point marks.
    int AddSeries(const QString& name, const QColor& line, const QColor& points);
    void SetTitle(const QString& title);
    QString Title() const { return title_; }

    // Replaces the Y values of series s; point i is drawn at X = i.
    void SetValues(int s, const QVector<double>& values);

    int SeriesCount() const { return static_cast<int>(series_.size()); }
    QString Name(int s) const { return series_[s].name; }
    int Count(int s) const { return static_cast<int>(series_[s].values.size()); }
    double Y(int s, int i) const { return series_[s].values[i]; }
    // The value range the Y axis shows: from the lowest value (or 0) to a
    // round number at or above the highest (at least 1).
    double AxisLow() const { return axis_low_; }
    double AxisHigh() const { return axis_high_; }
    // The plot area inside the widget (axes' labels, title and legend outside).
    QRect PlotRect() const;

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    struct Series {
        QString name;
        QColor line;
        QColor points;
        QVector<double> values;
    };
    void UpdateAxis();

    QString title_;
    QVector<Series> series_;
    double axis_low_ = 0;
    double axis_high_ = 1;
    double axis_step_ = 0.2;  // distance of the Y axis' grid lines
    int x_last_ = 0;          // highest X of any series
};
