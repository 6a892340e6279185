#include "handler/import.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "handler/helpers.h"
#include "model/json_forms.h"
#include "platform/ascii.h"
#include "platform/csv/reader.h"
#include "platform/json/reader.h"
#include "platform/strconv.h"

namespace ledvar::handler {
namespace {

// A line's failure with its place in front; a closed period's refusal stands alone, as it does
// for a single write.
std::unexpected<Error> Unplaced(const std::string& place, const Error& e) {
  if (e.IsClosed()) return std::unexpected(e);
  return Wrap(place, e);
}

enum class Format { kJSON, kCSV };

constexpr std::string_view kTrimmed = " \t";

// The media type of the Content-Type header, parameters (charset) aside.
std::optional<Format> BodyFormat(const http::Request& r) {
  std::string_view type = r.headers.Get("Content-Type");
  // Without a ';' find gives npos, and substr then keeps the whole value. " Text/CSV ;
  // charset=utf-8" becomes " Text/CSV ", is trimmed to "Text/CSV" and matches in any case.
  type = type.substr(0, type.find(';'));
  const size_t first = type.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return std::nullopt;
  type = type.substr(first, type.find_last_not_of(kTrimmed) - first + 1);
  if (EqualsIgnoreAsciiCase(type, "application/json")) return Format::kJSON;
  if (EqualsIgnoreAsciiCase(type, "text/csv")) return Format::kCSV;
  return std::nullopt;
}

std::string Place(std::string_view what, int64_t n) {
  std::string p(what);
  return p.append(" ").append(std::to_string(n)).append(": ");
}

template <class Line>
service::LineFeed<Line> JSONFeed(const http::Request& r) {
  return [&r](const service::LineSink<Line>& sink) -> Status {
    auto items = json::ArrayReader::Open(r.body, r.body_truncated);
    if (!items) return Wrap("invalid request body: ", items.error());
    for (int64_t n = 1;; ++n) {
      Line line;
      auto more = items->Next(line);
      if (!more) return Wrap(Place("item", n) + "invalid request body: ", more.error());
      if (!*more) return {};
      if (auto st = sink(line); !st) return Unplaced(Place("item", n), st.error());
    }
  };
}

// A CSV column: its header name, whether a file must have it, and the field it fills. A
// field without a pointer is one that exports add and imports pass over.
template <class Line>
struct Column {
  std::string_view name;
  bool required = false;
  // The type of the member pointer also selects how SetCell converts the cell.
  std::variant<std::monostate, int64_t Line::*, double Line::*, std::string Line::*> field;
};

// Numbers are written as in JSON: no sign but '-', no leading zeros, no blanks.
bool IsJSONNumber(std::string_view s) {
  // Each part moves i forward, and the text is a number only if i ends at its size. "-0.5e+3" is
  // used up at 7; "007" stops at 1 after its first zero and is refused, as are "1." and the empty
  // cell.
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && IsAsciiDigit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The form is tested before the conversion, so a number must pass both. Text is stored as it
// stands, blanks included, and a column without a pointer matches no branch, so its cell goes
// unchecked.
template <class Line>
Status SetCell(const Column<Line>& c, Line& line, const std::string& cell) {
  const auto wrong = [&](std::string_view what) {
    return Fail(ErrorKind::kInvalid, "column " + std::string(c.name) + ": " + strconv::Quote(cell) +
                                         " is not " + std::string(what));
  };
  if (const auto* p = std::get_if<int64_t Line::*>(&c.field)) {
    if (!IsJSONNumber(cell) || !json::detail::ParseInt(cell, line.**p)) return wrong("an integer");
  } else if (const auto* p = std::get_if<double Line::*>(&c.field)) {
    if (!IsJSONNumber(cell) || !json::detail::ParseDouble(cell, line.**p)) return wrong("a number");
  } else if (const auto* p = std::get_if<std::string Line::*>(&c.field)) {
    line.** p = cell;
  }
  return {};
}

// Reads a CSV file: a header row naming the columns in any order, then one line per record.
template <class Line, size_t N>
service::LineFeed<Line> CSVFeed(const http::Request& r,
                                const std::array<Column<Line>, N>& columns) {
  return [&r, &columns](const service::LineSink<Line>& sink) -> Status {
    // The column of each of the file's fields, from the header row.
    std::vector<const Column<Line>*> layout;
    bool header_read = false;
    const csv::RecordFn on_record = [&](const std::vector<std::string>& fields,
                                        int64_t line_no) -> Status {
      const std::string place = Place("line", line_no);
      if (!header_read) {
        header_read = true;
        std::array<bool, N> seen{};
        for (const std::string& name : fields) {
          size_t i = 0;
          while (i < N && columns[i].name != name) ++i;
          if (i == N)
            return Fail(ErrorKind::kInvalid, place + "unknown column " + strconv::Quote(name));
          if (seen[i]) {
            return Fail(ErrorKind::kInvalid,
                        place + "column " + strconv::Quote(name) + " appears twice");
          }
          seen[i] = true;
          layout.push_back(&columns[i]);
        }
        for (size_t i = 0; i < N; ++i) {
          if (columns[i].required && !seen[i]) {
            return Fail(ErrorKind::kInvalid,
                        place + "missing column " + strconv::Quote(columns[i].name));
          }
        }
        return {};
      }
      if (fields.size() != layout.size()) {
        return Fail(ErrorKind::kInvalid, place + std::to_string(fields.size()) +
                                             " fields where the header names " +
                                             std::to_string(layout.size()));
      }
      Line line;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (auto st = SetCell(*layout[i], line, fields[i]); !st) return Wrap(place, st.error());
      }
      if (auto st = sink(line); !st) return Unplaced(place, st.error());
      return {};
    };
    csv::Reader reader;
    if (auto st = reader.Feed(r.body, on_record); !st) return st;
    if (auto st = reader.Finish(on_record); !st) return st;
    if (!header_read) return Fail(ErrorKind::kInvalid, "line 1: no header row");
    return {};
  };
}

using model::ImportBudgetLine;
using model::IngestActualsRequest;

// The export-only columns (ids and timestamps) are passed over, so that an export imports
// again as it is.
constexpr std::array<Column<IngestActualsRequest>, 11> kActualColumns{{
    {"fiscal_year", true, &IngestActualsRequest::fiscal_year},
    {"fiscal_period", true, &IngestActualsRequest::fiscal_period},
    {"dept_code", true, &IngestActualsRequest::dept_code},
    {"gl_code", true, &IngestActualsRequest::gl_code},
    {"amount", true, &IngestActualsRequest::amount},
    {"currency", false, &IngestActualsRequest::currency},
    {"source", false, &IngestActualsRequest::source},
    {"id", false, {}},
    {"department_id", false, {}},
    {"gl_account_id", false, {}},
    {"ingested_at", false, {}},
}};

// The size must equal the number of entries: a spare element would have an empty name, which an
// empty header field would then match.
constexpr std::array<Column<ImportBudgetLine>, 14> kBudgetColumns{{
    {"fiscal_year", true, &ImportBudgetLine::fiscal_year},
    {"fiscal_period", true, &ImportBudgetLine::fiscal_period},
    {"version", true, &ImportBudgetLine::version},
    {"dept_code", true, &ImportBudgetLine::dept_code},
    {"gl_code", true, &ImportBudgetLine::gl_code},
    {"amount", true, &ImportBudgetLine::amount},
    {"currency", false, &ImportBudgetLine::currency},
    {"notes", false, &ImportBudgetLine::notes},
    {"created_by", false, &ImportBudgetLine::created_by},
    {"id", false, {}},
    {"department_id", false, {}},
    {"gl_account_id", false, {}},
    {"created_at", false, {}},
    {"updated_at", false, {}},
}};

// Refuses an import of more lines than the limit before any of it is stored, so that it
// costs a pass over the text rather than a transaction of writes undone.
Status CheckLineCount(Format f, const http::Request& r) {
  const auto too_many = [] {
    return Fail(ErrorKind::kTooLarge,
                "an import holds at most " + std::to_string(service::kMaxImportLines) + " lines");
  };
  if (f == Format::kJSON) {
    auto items = json::ArrayReader::Open(r.body, r.body_truncated);
    if (!items) return {};  // the import itself reports the fault
    for (int64_t n = 0; items->Skip();)
      if (++n > service::kMaxImportLines) return too_many();
    return {};
  }
  // Every record but the header ends a line, so only a file with more line ends than the
  // limit allows needs counting.
  if (std::count(r.body.begin(), r.body.end(), '\n') <= service::kMaxImportLines) return {};
  // Line ends inside quoted fields raise the quick count above, so the records are counted by a
  // real CSV pass. The header is one of them: a file at the limit has kMaxImportLines + 1 records
  // and passes.
  int64_t records = 0;
  csv::Reader reader;
  const csv::RecordFn count = [&](const std::vector<std::string>&, int64_t) -> Status {
    if (++records > service::kMaxImportLines + 1) return too_many();
    return {};
  };
  // Other faults are dropped here, because the import meets them again and reports them.
  if (auto st = reader.Feed(r.body, count); !st && st.error().IsTooLarge()) return st;
  if (auto st = reader.Finish(count); !st && st.error().IsTooLarge()) return st;
  return {};
}

// The checks every import makes of its request before reading a line; false once replied.
std::optional<Format> Accept(http::ResponseWriter& w, const http::Request& r) {
  const auto format = BodyFormat(r);
  if (!format) {
    WriteError(w, 415, "unsupported Content-Type: send application/json or text/csv");
    return std::nullopt;
  }
  if (!http::CharsetIsUtf8(r.headers.Get("Content-Type"))) {
    WriteError(w, 415, "unsupported charset: send UTF-8");
    return std::nullopt;
  }
  if (!r.body_error.empty()) {
    WriteFailure(w, Error{r.body_error, ErrorKind::kInvalid});
    return std::nullopt;
  }
  if (r.body_truncated) {
    WriteFailure(
        w, Error{"request body too large: an import takes at most 64 MiB", ErrorKind::kTooLarge});
    return std::nullopt;
  }
  if (auto st = CheckLineCount(*format, r); !st) {
    WriteFailure(w, st.error());
    return std::nullopt;
  }
  return format;
}

// The result refers to the request and, for CSV, to the table; the handlers use it up within one
// call. JSON takes its members from the line type and ignores the columns.
template <class Line, size_t N>
service::LineFeed<Line> FeedOf(Format f, const http::Request& r,
                               const std::array<Column<Line>, N>& columns) {
  return f == Format::kJSON ? JSONFeed<Line>(r) : CSVFeed<Line>(r, columns);
}

}  // namespace

void ImportHandler::Actuals(http::ResponseWriter& w, http::Request& r) {
  const auto format = Accept(w, r);
  if (!format) return;
  auto counts = service_.ImportActuals(r.ctx, FeedOf(*format, r, kActualColumns));
  // No prefix is added, since the feed's messages already name the line or item.
  if (!counts) return WriteFailure(w, counts.error());
  WriteJSON(w, 201, *counts);
}

void ImportHandler::Budgets(http::ResponseWriter& w, http::Request& r) {
  const auto format = Accept(w, r);
  if (!format) return;
  auto counts = service_.ImportBudgets(r.ctx, FeedOf(*format, r, kBudgetColumns));
  if (!counts) return WriteFailure(w, counts.error());
  WriteJSON(w, 201, *counts);
}

}  // namespace ledvar::handler
