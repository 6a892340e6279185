// A writer of comma-separated records (RFC 4180) into a caller's buffer, for files that
// people open in spreadsheets as well as files that programs read back.
//
// Every record ends with CRLF. A cell that holds a comma, a double quote, a CR or an LF is
// written in double quotes, its quotes doubled; any other cell as it is.
#pragma once

#include <string>
#include <string_view>

namespace ledvar::csv {

struct WriterOptions {
  // A text cell that begins with '=', '+', '-', '@' or their full-width forms, after any
  // blanks (spaces, no-break spaces, byte order marks), or with a tab, CR, LF or NUL, gets a
  // leading '\'', so that a spreadsheet shows it as text rather than running it as a formula.
  bool guard_formulas = false;
};

class Writer {
 public:
  // Appends to `out`, which must outlive the writer; the writer keeps no text of its own, so
  // the caller may send and clear `out` between records.
  explicit Writer(std::string& out, WriterOptions options = {}) : out_(out), options_(options) {}

  // A cell of text, with the formula guard when it is on.
  Writer& Text(std::string_view cell);
  // A cell whose text is a value of its own kind, such as a number: never guarded, so that a
  // negative amount stays a number.
  Writer& Value(std::string_view cell);
  // Ends the record.
  void EndRecord();

 private:
  void Cell(std::string_view guard, std::string_view cell);

  std::string& out_;
  WriterOptions options_;
  bool record_begun_ = false;
};

}  // namespace ledvar::csv
