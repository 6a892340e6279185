// Spreadsheet files (.xlsx) for the people who open reports in a spreadsheet program: real
// numeric cells with a number format of the figure's decimals, text cells that are only ever
// text (no formula is ever written, so none needs guarding), a bold header row that stays in
// view with a filter on it, and column widths that fit what they hold.
//
// The workbook is written as it is made: each row goes to the library's temporary file when
// the next one begins, so a sheet of a million rows holds no more memory than a sheet of ten.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace ledvar::xlsx {

// A number shown with `decimals` decimals, thousands separated: an amount or a percentage.
struct Number {
  double value;
  int decimals;
};
// A whole number shown as it is, without separators: an id, a year, a period.
struct Integer {
  int64_t value;
};
// One cell: empty, text, a number, a whole number or a truth value.
using Cell = std::variant<std::monostate, std::string, Number, Integer, bool>;

// A finished workbook's file, already without a name: read in parts, gone with the object.
class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  ~File();

  // Appends the next part (up to 64 KiB) to `out`: true while more may follow, false once
  // the end is read. Failures: "xlsx: read: " and the system's text.
  Result<bool> ReadPart(std::string& out);

 private:
  friend class Workbook;
  int fd_ = -1;
};

class Workbook {
 public:
  // The rows a sheet holds, its header's included.
  static constexpr uint32_t kMaxRows = 1048576;

  // `max_rows` below kMaxRows only for tests.
  explicit Workbook(uint32_t max_rows = kMaxRows);
  ~Workbook();  // removes the file if it was not sent
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  // Starts a sheet named `name` (at most 31 characters, none of []:*?/\) with its header row;
  // the sheet before it is done.
  void AddTable(std::string_view name, const std::vector<std::string>& header);
  // A row of the current table, one cell per column; `bold` for a subtotal or total. A row
  // past what a sheet holds is a failure of kind kInvalid (the selection is too large for a
  // spreadsheet), not of the library.
  void AddRow(const std::vector<Cell>& cells, bool bold = false);
  // A sheet of two columns, name and value, e.g. what a report was made of.
  void AddDetails(std::string_view name,
                  const std::vector<std::pair<std::string, std::string>>& entries);

  // The first failure so far, if any: later additions do nothing after one.
  const Status& State() const { return status_; }

  // Finishes the file, to be read in parts. Failures (also the first of the additions):
  // "xlsx: " and what the library or the file gave. Called once.
  Result<File> Finish();
  // The whole file's bytes, for a caller that keeps them.
  Result<std::string> Write();

 private:
  bool Open();
  // Ends the sheet before and starts one; false after a failure.
  bool StartSheet(std::string_view name, bool table, size_t columns);
  void EndSheet();
  void Note(int error, std::string_view what);
  lxw_format* NumberFormat(int decimals, bool bold);
  lxw_format* IntegerFormat(bool bold);

  uint32_t max_rows_;
  Status status_;
  std::string path_;
  std::string tmpdir_;
  lxw_workbook* wb_ = nullptr;
  lxw_format* bold_ = nullptr;
  std::map<std::pair<int, bool>, lxw_format*> formats_;  // decimals (-1: whole) and boldness
  // The sheet being written: its next row, and the width each column needs.
  lxw_worksheet* sheet_ = nullptr;
  uint32_t row_ = 0;
  std::vector<size_t> widths_;
  bool table_ = false;  // a table, not details: gets a filter over its rows
};

}  // namespace ledvar::xlsx
