// The schema of one database as kept in memory: its tables, their columns and,
// for time-series tables, the day partitions that exist.
//
// Snapshots are immutable and shared: readers take one and use it for the
// whole statement, the writer builds the next one and publishes it after its
// commit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/ast.h"

namespace ferx {

inline constexpr int64_t kDayMillis = 86'400'000;

// The UTC day (days since the epoch) a timestamp in milliseconds falls on.
inline int64_t DayOf(int64_t ts_millis) {
  int64_t d = ts_millis / kDayMillis;
  if (ts_millis % kDayMillis < 0) --d;
  return d;
}

struct TableColumn {
  std::string name;
  ColumnType type = ColumnType::kText;
  int pos = 0;  // storage column "c<pos>"
};

struct TableInfo {
  int64_t id = 0;
  std::string name;
  bool rows = false;           // a row table (xid) rather than a time-series table
  int64_t retention_days = 0;  // 0: kept forever
  std::vector<TableColumn> columns;
  std::set<int64_t> partitions;  // days holding a partition

  const TableColumn* Find(const std::string& column) const {
    for (const TableColumn& c : columns)
      if (c.name == column) return &c;
    return nullptr;
  }
  int NextPos() const {
    int next = 0;
    for (const TableColumn& c : columns) next = std::max(next, c.pos + 1);
    return next;
  }
};

// The storage names of a table's parts.
std::string RowTableName(int64_t id);
std::string PartitionName(int64_t id, int64_t day);

using TablePtr = std::shared_ptr<const TableInfo>;

struct Catalog {
  std::map<std::string, TablePtr> tables;  // by name, so SHOW TABLES is sorted

  TablePtr Find(const std::string& name) const {
    auto it = tables.find(name);
    return it == tables.end() ? nullptr : it->second;
  }
};

}  // namespace ferx
