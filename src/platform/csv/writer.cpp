#include "platform/csv/writer.h"

namespace ledvar::csv {

namespace {

// What a spreadsheet may take for the start of a formula: one of = + - @ (or their full-width
// forms, which some spreadsheets fold to them) after any blanks and byte order marks, or a
// cell that begins with a control character that ends or splits a line.
bool LooksLikeFormula(std::string_view cell) {
  if (cell.empty()) return false;
  const char first = cell[0];
  if (first == '\t' || first == '\r' || first == '\n' || first == '\0') return true;
  constexpr std::string_view kBlanks[] = {" ", "\xC2\xA0", "\xE3\x80\x80", "\xEF\xBB\xBF"};
  for (bool skipped = true; skipped && !cell.empty();) {
    skipped = false;
    for (std::string_view b : kBlanks) {
      if (cell.starts_with(b)) {
        cell.remove_prefix(b.size());
        skipped = true;
      }
    }
  }
  if (cell.empty()) return false;
  if (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@') return true;
  // U+FF1D, U+FF0B, U+FF0D and U+FF20: EF BC 9D, EF BC 8B, EF BC 8D and EF BC A0.
  constexpr std::string_view kWide[] = {"\xEF\xBC\x9D", "\xEF\xBC\x8B", "\xEF\xBC\x8D",
                                        "\xEF\xBC\xA0"};
  for (std::string_view w : kWide)
    if (cell.starts_with(w)) return true;
  return false;
}

}  // namespace

Writer& Writer::Text(std::string_view cell) {
  Cell(options_.guard_formulas && LooksLikeFormula(cell) ? "'" : "", cell);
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
