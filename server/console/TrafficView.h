// The traffic view of the main window: a line chart of the last two minutes
// of Ethernet traffic and the three speed labels, sampled once a second while
// shown. GUI thread only.
#pragma once

#include <QWidget>
#include <functional>

#include "platform/netstat.h"
#include "server/console/Traffic.h"

class QLabel;
class QTimer;
class TTrafficChart;

class TTrafficView : public QWidget {
    Q_OBJECT
  public:
    // Reads the interface totals; replaceable so a test feeds its own.
    using TotalsSource = std::function<int(plat::net_totals*)>;

    explicit TTrafficView(QWidget* parent = nullptr);

    void SetTotalsSource(TotalsSource source) { source_ = std::move(source); }
    // Adds the 120 zero points of each series (done once, when the window shows).
    void PrepareChart();
    // "网络速度": starts sampling and shows the view, or stops and hides it.
    // Hiding keeps the histories and the previous totals.
    void Toggle();
    bool Sampling() const;
    // One sampling tick (the timer calls it).
    void Tick();

    // The chart: series 0 received, 1 sent, 2 the average sent.
    TTrafficChart* chart() const { return chart_; }
    const traffic_state& state() const { return state_; }

  protected:
    void resizeEvent(QResizeEvent* e) override;

  private:
    void PlaceLabels();

    TotalsSource source_;  // interface totals
    traffic_state state_;  // histories and previous totals
    QTimer* timer_;        // 1000 ms sampling
    TTrafficChart* chart_;    // received, sent and average sent series
    QWidget* label_panel_;    // the white 145 x 95 panel of speed labels
    QLabel* max_label_;
    QLabel* average_label_;
    QLabel* current_label_;
};
