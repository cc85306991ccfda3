#include "server/console/ClientList.h"

namespace {

struct Column {
    const char* caption;
    int width;
};
// The byte columns show bytes although the captions say MB, as operators know them.
const Column kColumnsInfo[TClientListModel::kColumns] = {
    {"计算机名", 90},    {"开始时间", 110},  {"IP地址", 90}, {"读（MB）", 70}, {"写（MB）", 70},
    {"临时文件夹", 130}, {"共享盘大小", 80}, {"共享盘", 70}, {"缓存命中", 70},
};

}  // namespace

TClientListModel::TClientListModel(QObject* parent) : QAbstractTableModel(parent) {}

int TClientListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TClientListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

int TClientListModel::ColumnWidth(int column) {
    return column >= 0 && column < kColumns ? kColumnsInfo[column].width : 0;
}

QVariant TClientListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole || index.row() >= rowCount() ||
        index.column() >= kColumns)
        return {};
    const Row& r = rows_[index.row()];
    switch (index.column()) {
        case 0:
        case 2:
            return QString::fromStdString(r.stats.address);
        case 1:
            return QString::fromStdString(r.stats.start_time_text);
        case 3:
        case 5:
            return QString::number(r.stats.bytes_read);
        case 4:
            return QString::number(r.stats.bytes_written);
        case 6:
            return QString::number(r.stats.cache_lookups);
        case 7:
            return QString::number(r.stats.cache_hits);
        default:
            return QString::number(r.cache_bytes);
    }
}

QVariant TClientListModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < kColumns)
        return QString::fromUtf8(kColumnsInfo[section].caption);
    return QAbstractTableModel::headerData(section, o, role);
}

int TClientListModel::Find(const std::string& address) const {
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].stats.address == address) return static_cast<int>(i);
    return -1;
}

int TClientListModel::Upsert(const client_stats_row& s, uint64_t cache_bytes_in_use) {
    const int row = Find(s.address);
    if (row >= 0) {
        Row& r = rows_[row];
        const std::string first_start = r.stats.start_time_text;
        r.stats = s;
        r.stats.start_time_text = first_start;
        r.cache_bytes = cache_bytes_in_use;
        emit dataChanged(index(row, 3), index(row, kColumns - 1), {Qt::DisplayRole});
        return row;
    }
    const int at = rowCount();
    beginInsertRows(QModelIndex(), at, at);
    rows_.push_back(Row{s, cache_bytes_in_use});
    endInsertRows();
    return at;
}
