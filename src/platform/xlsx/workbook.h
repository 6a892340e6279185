// Spreadsheet files (.xlsx) for the people who open reports in a spreadsheet program: real
// numeric cells with a number format of the figure's decimals, text cells that are only ever
// text (no formula is ever written, so none needs guarding), a bold header row that stays in
// view with a filter on it, and column widths that fit what they hold.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace ledvar::xlsx {

// One cell: empty, text, or a number shown with `decimals` decimals (thousands separated).
struct Number {
  double value;
  int decimals;
};
using Cell = std::variant<std::monostate, std::string, Number>;

class Workbook;

// A sheet of one table: the header row first, then the rows in the order added.
class Table {
 public:
  // A row of cells, one per column; `bold` for a subtotal or total.
  void AddRow(std::vector<Cell> cells, bool bold = false);

 private:
  friend class Workbook;
  std::string name_;
  std::vector<std::string> header_;
  std::vector<std::pair<std::vector<Cell>, bool>> rows_;
};

class Workbook {
 public:
  // Adds a sheet named `name` (at most 31 characters, none of []:*?/\) with its header row.
  // The table belongs to the workbook.
  Table& AddTable(std::string name, std::vector<std::string> header);
  // Adds a sheet of two columns, name and value, e.g. what a report was made of.
  void AddDetails(std::string name, std::vector<std::pair<std::string, std::string>> entries);

  // The file's bytes. Failures: "xlsx: " and what the library or the temporary file gave.
  Result<std::string> Write() const;

 private:
  struct Sheet {
    std::unique_ptr<Table> table;
    std::vector<std::pair<std::string, std::string>> details;
  };
  std::vector<Sheet> sheets_;
};

}  // namespace ledvar::xlsx
