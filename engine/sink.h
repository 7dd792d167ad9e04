// Where a statement's result rows go: the wire protocol writes them to the
// client as they come, tests collect them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/ast.h"
#include "internal/base/result.h"

namespace ferx {

struct OutColumn {
  std::string name;
  ColumnType type = ColumnType::kText;
};

// One value of a result row, as text (integers in decimal); valid only during
// the Row() call that receives it.
struct Cell {
  const char* data = nullptr;
  size_t size = 0;
  bool null = true;
};

class RowSink {
 public:
  virtual ~RowSink() = default;
  // Called once, before any row.
  virtual void Columns(const std::vector<OutColumn>& columns) = 0;
  // A failure (the client went away) stops the statement.
  virtual zavro::base::Status Row(const Cell* cells, size_t count) = 0;
};

}  // namespace ferx
