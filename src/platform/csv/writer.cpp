/*
 * Appends cells and records to out_ as comma-separated text; Text and Value both go through Cell,
 * and EndRecord closes the record.
 */
#include "platform/csv/writer.h"

namespace ledvar::csv {

Writer& Writer::Text(std::string_view cell) {
  // Spreadsheets may take a cell with such a first character as a formula. With the guard on, -5
  // is written as '-5.
  const bool formula = !cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' ||
                                         cell[0] == '@' || cell[0] == '\t' || cell[0] == '\r');
  Cell(options_.guard_formulas && formula ? "'" : "", cell);
  return *this;
}

Writer& Writer::Value(std::string_view cell) {
  Cell("", cell);
  return *this;
}

void Writer::EndRecord() {
  out_.append("\r\n");
  record_begun_ = false;
}

void Writer::Cell(std::string_view guard, std::string_view cell) {
  if (record_begun_) out_.push_back(',');
  record_begun_ = true;
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
    out_.append(guard).append(cell);
    return;
  }
  out_.push_back('"');
  out_.append(guard);
  for (char c : cell) {
    // Inside quotes a quote is doubled: a"b becomes "a""b".
    if (c == '"') out_.push_back('"');
    out_.push_back(c);
  }
  out_.push_back('"');
}

}  // namespace ledvar::csv
