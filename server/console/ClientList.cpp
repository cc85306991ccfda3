#include "server/console/ClientList.h"

namespace {

struct Column {
    const char* caption;
    int width;
};
// The captions say what the columns hold; widths are what the list prefers
// (the window narrows them to fit, never below what their captions need). The list's own captions
// from the first version ("读（MB）" over bytes, "临时文件夹" over bytes read again,
// "共享盘大小"/"共享盘" over cache lookups/hits, "缓存命中" over the cache's
// bytes) did not; the ones that fit are kept where their content is.
const Column kColumnsInfo[TClientListModel::kColumns] = {
    {"计算机名", 100}, {"开始时间", 130}, {"IP地址", 90},   {"读取", 76},     {"写入", 76},
    {"临时文件", 80},  {"缓存查找", 80},  {"缓存命中", 80}, {"缓存总占用", 90},
};

}  // namespace

QString FormatBytes(uint64_t bytes) {
    const double mb = static_cast<double>(bytes) / 1e6;
    if (mb < 999.95) return QString::number(mb, 'f', 1) + QStringLiteral(" MB");
    return QString::number(mb / 1000.0, 'f', 1) + QStringLiteral(" GB");
}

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
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= kColumns) return {};
    const Row& r = rows_[index.row()];
    const client_stats_row& st = r.stats;
    if (role == Qt::ToolTipRole && index.column() == 7 && st.cache_lookups > 0)
        return QStringLiteral("命中率 %1%")
            .arg(100.0 * static_cast<double>(st.cache_hits) / static_cast<double>(st.cache_lookups),
                 0, 'f', 1);
    if (role == Qt::TextAlignmentRole && index.column() >= 3)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole && role != kSortRole) return {};
    const bool sort = role == kSortRole;
    auto number = [&](uint64_t v, bool bytes) -> QVariant {
        if (sort) return QVariant::fromValue<qulonglong>(v);
        return bytes ? FormatBytes(v) : QString::number(v);
    };
    switch (index.column()) {
        case 0: {
            // What names the PC best: the computer name a Windows initiator
            // carries, the network's name for it, else its address.
            static const std::string kWindows = "iqn.1991-05.com.microsoft:";
            if (st.initiator.size() > kWindows.size() &&
                st.initiator.compare(0, kWindows.size(), kWindows) == 0)
                return QString::fromStdString(st.initiator.substr(kWindows.size()))
                    .section(QLatin1Char('.'), 0, 0);
            if (!r.host.isEmpty()) return r.host;
            return QString::fromStdString(st.address);
        }
        case 2:
            if (sort) {
                // Addresses sort by their numbers: 10.0.0.9 before 10.0.0.10.
                quint32 value = 0;
                for (const QString& part :
                     QString::fromStdString(st.address).split(QLatin1Char('.')))
                    value = value * 256 + part.toUInt();
                return QVariant::fromValue(value);
            }
            return QString::fromStdString(st.address);
        case 1:
            return QString::fromStdString(st.start_time_text);
        case 3:
            return number(st.bytes_read, true);
        case 4:
            return number(st.bytes_written, true);
        case 5:
            return number(st.overlay_bytes, true);
        case 6:
            return number(st.cache_lookups, false);
        case 7:
            return number(st.cache_hits, false);
        default:
            return number(r.cache_bytes, true);
    }
}

QVariant TClientListModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < kColumns)
        return QString::fromUtf8(kColumnsInfo[section].caption);
    // The read cache is shared: its size is the same number on every row.
    if (o == Qt::Horizontal && role == Qt::ToolTipRole && section == kColumns - 1)
        return QStringLiteral("整个共享读缓存现在的占用，所有客户机共用，每行相同");
    return QAbstractTableModel::headerData(section, o, role);
}

void TClientListModel::SetHostName(const std::string& address, const QString& name) {
    const int row = Find(address);
    if (row < 0) return;
    rows_[row].host = name;
    emit dataChanged(index(row, 0), index(row, 0), {Qt::DisplayRole, kSortRole});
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
        emit dataChanged(index(row, 0), index(row, kColumns - 1),
                         {Qt::DisplayRole, kSortRole, Qt::ToolTipRole});
        return row;
    }
    const int at = rowCount();
    beginInsertRows(QModelIndex(), at, at);
    rows_.push_back(Row{s, cache_bytes_in_use, QString()});
    endInsertRows();
    return at;
}
