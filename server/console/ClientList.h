// The console's client list: one row per client address seen during this run
// of the program, nine columns, rows never removed. GUI thread only.
// Columns: address, first start time, address, bytes read, bytes written,
// overlay files, cache lookups, cache hits, the whole read cache in use
// (shared by every client: the same on each row, as its caption says).
#pragma once

#include <QAbstractTableModel>
#include <cstdint>
#include <string>
#include <vector>

#include "server/target/Service.h"

// A byte count as the list shows it: "12.3 MB" below one GB (decimal
// units, as the rest of the window), else "1.2 GB".
QString FormatBytes(uint64_t bytes);

class TClientListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum : int { kColumns = 9 };
    // The value a column sorts by: numbers for the counters, text otherwise.
    static constexpr int kSortRole = Qt::UserRole;

    explicit TClientListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;

    // Finds the row whose address equals s.address and rewrites it, keeping
    // its first start time; appends a row when the address is new. Returns
    // the row's position.
    int Upsert(const client_stats_row& s, uint64_t cache_bytes_in_use);
    // The network's name for an address's PC. The first column shows the
    // computer name of a Windows initiator, else this name, else the
    // address. Nothing when there is no such row.
    void SetHostName(const std::string& address, const QString& name);
    // Position of the row for an address, -1 when none.
    int Find(const std::string& address) const;

    static int ColumnWidth(int column);

  private:
    struct Row {
        client_stats_row stats;    // address, first start time and the last counters read
        uint64_t cache_bytes = 0;  // read cache bytes in use when the row was refreshed
        QString host;              // the PC's name from a reverse lookup, empty until known
    };
    std::vector<Row> rows_;  // in order of first appearance
};
