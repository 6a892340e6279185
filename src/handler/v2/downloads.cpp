/*
 * Writes one table of records either as a CSV file or as a spreadsheet behind the same Rows
 * interface. The constructor picks the row writer; callers fill cells through Row(), close each
 * row with End(), then call Finish() or Failure(). A CSV goes straight into the response body,
 * status and header line first, so it is committed to a 200 from the start. A spreadsheet is built
 * in a workbook, and the response stays untouched until Finish() has the complete file, which
 * leaves Failure() free to answer with a problem.
 */
#include "handler/v2/downloads.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "platform/csv/writer.h"
#include "platform/json/writer.h"
#include "platform/xlsx/workbook.h"

namespace ledvar::handler::v2 {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Splits at each comma without reading quotes, so a column name must not contain one. Empty parts
// are kept: "a,,b" gives "a", "" and "b", which keeps names and cells aligned.
std::vector<std::string> SplitHeader(std::string_view header) {
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    const size_t comma = header.find(',', start);
    names.emplace_back(header.substr(start, comma - start));
    if (comma == std::string_view::npos) return names;
    start = comma + 1;
  }
}

void SetFile(Call& c, Form form, std::string_view file) {
  c.w.Header().Set("Content-Type", std::string(MediaType(form)));
  c.w.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(file) +
                                              (form == Form::kCsv ? ".csv" : ".xlsx") + "\"");
}

}  // namespace

std::string_view MediaType(Form form) {
  return form == Form::kCsv ? "text/csv; charset=utf-8"
                            : "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
}

class Download::CsvRows final : public Rows {
 public:
  explicit CsvRows(std::string& out) : w_(out, {.guard_formulas = true}) {}
  Rows& Text(std::string_view s) override {
    w_.Text(s);
    return *this;
  }
  Rows& Int(int64_t v) override {
    w_.Value(std::to_string(v));
    return *this;
  }
  // `decimals` is ignored here. When AppendDouble refuses the figure, the second clear drops
  // whatever it left, and the empty cell keeps the later columns in place.
  Rows& Number(double v, int) override {
    number_.clear();
    if (!json::detail::AppendDouble(number_, v)) number_.clear();
    w_.Value(number_);
    return *this;
  }
  Rows& Exact(std::string_view decimal) override {
    w_.Value(decimal);
    return *this;
  }
  Rows& Flag(bool v) override {
    w_.Value(v ? "true" : "false");
    return *this;
  }
  Rows& Time(const TimePoint& t) override {
    number_.clear();
    rfc3339::Append(number_, t);
    w_.Value(number_);
    return *this;
  }
  Rows& Empty() override {
    w_.Value("");
    return *this;
  }
  void End(bool) override { w_.EndRecord(); }

 private:
  csv::Writer w_;
  std::string number_;
};

class Download::XlsxRows final : public Rows {
 public:
  xlsx::Workbook book;

  Rows& Text(std::string_view s) override {
    cells_.emplace_back(std::string(s));
    return *this;
  }
  Rows& Int(int64_t v) override {
    cells_.emplace_back(xlsx::Integer{v});
    return *this;
  }
  Rows& Number(double v, int decimals) override {
    if (std::isfinite(v)) {
      cells_.emplace_back(xlsx::Number{v, decimals});
    } else {
      cells_.emplace_back(std::monostate{});
    }
    return *this;
  }
  // The digits after the point set the format: "1.0850" has four, so 1.085 is shown as 1.0850,
  // while "12" has none. Counting stops at the first character that is no digit.
  Rows& Exact(std::string_view decimal) override {
    int decimals = 0;
    const size_t point = decimal.find('.');
    if (point != std::string_view::npos) {
      while (point + 1 + decimals < decimal.size() &&
             std::isdigit(static_cast<unsigned char>(decimal[point + 1 + decimals]))) {
        ++decimals;
      }
    }
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    return Number(std::strtod(std::string(decimal).c_str(), nullptr), decimals);
  }
  Rows& Flag(bool v) override {
    cells_.emplace_back(v);
    return *this;
  }
  Rows& Time(const TimePoint& t) override {
    std::string s;
    rfc3339::Append(s, t);
    cells_.emplace_back(std::move(s));
    return *this;
  }
  Rows& Empty() override {
    cells_.emplace_back(std::monostate{});
    return *this;
  }
  void End(bool bold) override {
    book.AddRow(cells_, bold);
    // Without this the next row would begin with this row's cells.
    cells_.clear();
  }

 private:
  std::vector<xlsx::Cell> cells_;
};

// The rows of a spreadsheet that is not made.
class NoRows final : public Rows {
 public:
  Rows& Text(std::string_view) override { return *this; }
  Rows& Int(int64_t) override { return *this; }
  Rows& Number(double, int) override { return *this; }
  Rows& Exact(std::string_view) override { return *this; }
  Rows& Flag(bool) override { return *this; }
  Rows& Time(const TimePoint&) override { return *this; }
  Rows& Empty() override { return *this; }
  void End(bool) override {}
};

// Gives rows without the byte order mark or header line, which the Download constructor has
// written. SendCollection() makes a new one for each thousand records, so nothing may depend on
// state kept from one thousand to the next.
std::unique_ptr<Rows> CsvRowsOf(std::string& out) {
  return std::make_unique<Download::CsvRows>(out);
}

// The call is held by reference and the copied table holds only views, so the call and the table's
// texts must outlive the Download.
Download::Download(Call& c, Form form, const Table& table) : c_(c), form_(form), table_(table) {
  if (form_ == Form::kCsv) {
    SetFile(c_, form_, table_.file);
    c_.w.WriteHeader(200);
    std::string& out = c_.w.Body();
    // The mark works only as the file's first bytes, so it precedes the header.
    if (table_.report) out.append(kByteOrderMark);
    out.append(table_.header).append("\r\n");
    rows_ = std::make_unique<CsvRows>(out);
    return;
  }
  if (c_.r.method == "HEAD") {
    head_ = true;
    rows_ = std::make_unique<NoRows>();
    return;
  }
  auto x = std::make_unique<XlsxRows>();
  x->book.AddTable(table_.sheet, SplitHeader(table_.header));
  rows_ = std::move(x);
}

Download::~Download() = default;

Rows& Download::Row() {
  return *rows_;
}

bool Download::Flush() {
  // A spreadsheet's rows are in its file already; its failures show when it is finished.
  return form_ == Form::kXlsx || c_.w.Flush();
}

bool Download::WantsMore() const {
  if (form_ == Form::kCsv) return true;
  // head_ must be tested before the cast: for a HEAD request rows_ holds a NoRows, not an
  // XlsxRows.
  return !head_ && static_cast<const XlsxRows&>(*rows_).book.State().has_value();
}

void Download::Failure(const Error& e) {
  if (form_ == Form::kXlsx) return c_.Failure(e);
  // The 200 is already set, so the status cannot tell of the failure; the note makes the Call log
  // it all the same.
  c_.NoteFailure(e);
  c_.w.Abort();
}

void Download::Finish(Selection selection) {
  if (form_ == Form::kCsv) return;
  if (head_) {
    SetFile(c_, form_, table_.file);
    c_.w.WriteHeader(200);
    c_.w.Flush();
    return;
  }
  xlsx::Workbook& book = static_cast<XlsxRows&>(*rows_).book;
  std::string made;
  rfc3339::Append(
      made, std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  selection.emplace_back("made at", std::move(made));
  book.AddDetails("Selection", selection);
  auto file = book.Finish();
  if (!file) return c_.Failure(file.error());
  // The attachment fields wait until the workbook is finished, so that a problem reply does not
  // carry them.
  SetFile(c_, form_, table_.file);
  c_.w.WriteHeader(200);
  // The file goes in parts, each read once the one before is written, so that a client that
  // reads slowly holds no thread; one that fits in a part goes whole, with its length.
  auto next = [file = std::move(*file), late = c_.Late()](http::ResponseWriter& w) mutable {
    // This may run after the Call is gone, so a failure is logged through the captured
    // LateFailure. That was taken after WriteHeader(200) because Late() copies the status as it
    // stands.
    auto more = file.ReadPart(w.Body());
    if (!more) {
      late.Note(more.error());
      w.Abort();
      return false;
    }
    return *more;
  };
  // The first part is read here. Only when more remains is the lambda handed over, and the open
  // file moves along with it.
  if (next(c_.w)) c_.w.Continue(std::move(next));
}

}  // namespace ledvar::handler::v2
