// The client API's bulk imports: every line checked by the rules of its single body, every
// problem listed with its place, and nothing stored unless every line is good.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "handler/v2/api.h"
#include "handler/v2/input.h"
#include "model/json_forms.h"
#include "platform/csv/reader.h"
#include "platform/json/value.h"
#include "platform/strconv.h"

namespace ledvar::handler::v2 {
namespace {

using json::Value;

// Problems listed in one reply; the rest are counted.
constexpr size_t kMaxListed = 1000;
// The columns of a CSV download that an import passes over, so that a download imports again
// as it is.
constexpr std::string_view kExportOnly =
    ",id,department_id,gl_account_id,created_at,updated_at,ingested_at,";

// Lines one import may hold.
constexpr size_t kMaxLines = 200'000;

enum class Format { kJSON, kCSV };

std::optional<Format> FormatOf(std::string_view type) {
  std::string bare;
  for (char c : type.substr(0, type.find(';')))
    if (c != ' ' && c != '\t') bare.push_back(char(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (bare == "application/json") return Format::kJSON;
  if (bare == "text/csv") return Format::kCSV;
  return std::nullopt;
}

// The problems of an import: the first kMaxListed kept, all counted.
struct Problems {
  std::vector<InputError> listed;
  size_t total = 0;
  void Add(InputError e) {
    ++total;
    if (listed.size() < kMaxListed) listed.push_back(std::move(e));
  }
};

void SendProblems(Call& c, const Problems& p) {
  std::string detail = "the import has " + std::to_string(p.total) +
                       (p.total == 1 ? " problem" : " problems") + "; nothing was stored";
  if (p.total > p.listed.size()) detail += "; the first 1000 are listed";
  c.Problem(422, detail, p.listed);
}

// A CSV file's lines as JSON objects: a number member's cell that is a JSON number becomes a
// number, an empty cell is left out, any other a string, so that the single body's rules
// apply to each line. Where each line starts and which column holds each member are kept for the
// replies.
struct CsvLines {
  std::vector<std::string> header;
  std::map<std::string, size_t, std::less<>> column;  // member -> 1-based column
};

// The members whose cells are numbers when they read as one; every other cell is text, so
// that a code of digits stays a code.
bool NumericMember(std::string_view name) {
  return name == "fiscal_year" || name == "fiscal_period" || name == "amount" || name == "rate";
}

Value CellValue(std::string_view member, const std::string& cell) {
  if (NumericMember(member)) {
    auto v = json::Parse(cell, false);
    if (v && v->GetKind() == Value::Kind::kNumber && v->Text().size() == cell.size()) return *v;
  }
  return Value::String(cell);
}

// Where a problem of a CSV line is: its line, and the column of the member its pointer names.
InputError AtCell(const CsvLines& f, int64_t line, const InputError& e) {
  const std::string member = e.pointer.empty() ? std::string() : e.pointer.substr(1);
  auto it = f.column.find(member);
  const int64_t column = it == f.column.end() ? 0 : int64_t(it->second);
  return AtLine(line, column, member.empty() ? e.detail : member + ": " + e.detail);
}

// Reads every line of the body into `lines` by `from`, the problems into `problems`; false
// once the request has been answered (a body that cannot be read at all).
template <class Line>
bool ReadLines(Call& c, Format format,
               Line (*from)(const Value&, std::vector<InputError>&, std::string),
               std::vector<Line>& lines, std::vector<int64_t>& line_numbers, CsvLines& csv_file,
               Problems& problems, std::string_view columns_of, std::string_view passed_over) {
  std::vector<InputError> errors;
  if (format == Format::kJSON) {
    auto st = json::ForEachElement(c.r.body, false, [&](const Value& v, size_t i) -> Status {
      if (i >= kMaxLines) return Fail(ErrorKind::kTooLarge, "an import holds at most 200000 lines");
      errors.clear();
      lines.push_back(from(v, errors, "/" + std::to_string(i)));
      line_numbers.push_back(int64_t(i));
      for (auto& e : errors) problems.Add(std::move(e));
      return {};
    });
    if (!st) {
      if (st.error().IsTooLarge()) {
        c.Problem(413, st.error().message);
      } else {
        c.Problem(400, "the body is not a JSON array of lines: " + st.error().message);
      }
      return false;
    }
    return true;
  }
  bool header_read = false;
  bool too_many = false;
  const csv::RecordFn on_record = [&](const std::vector<std::string>& fields,
                                      int64_t line) -> Status {
    if (!header_read) {
      header_read = true;
      csv_file.header = fields;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (passed_over.find("," + fields[i] + ",") != std::string_view::npos) {
          continue;  // passed over: what an export adds (ids and times)
        }
        if (columns_of.find("," + fields[i] + ",") == std::string_view::npos) {
          problems.Add(AtLine(line, int64_t(i + 1),
                              strconv::Quote(fields[i]) + " is not a column of this import"));
        } else if (!csv_file.column.emplace(fields[i], i + 1).second) {
          problems.Add(AtLine(line, int64_t(i + 1), fields[i] + " is named twice"));
        }
      }
      return {};
    }
    if (lines.size() >= kMaxLines) {
      too_many = true;
      return Fail(ErrorKind::kTooLarge, "an import holds at most 200000 lines");
    }
    Value v = Value::Object();
    if (fields.size() != csv_file.header.size()) {
      problems.Add(AtLine(line, 0,
                          "has " + std::to_string(fields.size()) + " fields; the header has " +
                              std::to_string(csv_file.header.size())));
    }
    for (size_t i = 0; i < fields.size() && i < csv_file.header.size(); ++i) {
      if (fields[i].empty() || !csv_file.column.contains(csv_file.header[i])) continue;
      v.Set(csv_file.header[i], CellValue(csv_file.header[i], fields[i]));
    }
    errors.clear();
    lines.push_back(from(v, errors, {}));
    line_numbers.push_back(line);
    for (const auto& e : errors) problems.Add(AtCell(csv_file, line, e));
    return {};
  };
  csv::Reader reader;
  auto st = reader.Feed(c.r.body, on_record);
  if (st) st = reader.Finish(on_record);
  if (!st) {
    if (too_many) {
      c.Problem(413, st.error().message);
    } else {
      c.Problem(400, "the body is not CSV: " + st.error().message);
    }
    return false;
  }
  if (!header_read) {
    c.Problem(400, "the body is not CSV: it has no header row");
    return false;
  }
  return true;
}

// The lines' codes that name no record (rates name none).
template <class Line>
Status MissingCodes(service::RecordService& records, const Context& ctx,
                    const std::vector<Line>& lines,
                    std::vector<service::RecordService::LineFault>& faults) {
  return records.FindMissingCodes(ctx, lines, faults);
}
template <>
Status MissingCodes(service::RecordService&, const Context&,
                    const std::vector<database::RateInput>&,
                    std::vector<service::RecordService::LineFault>&) {
  return {};
}

template <class Line>
void Import(Call& c, service::RecordService& records,
            Line (*from)(const Value&, std::vector<InputError>&, std::string),
            std::string_view columns_of, std::string_view passed_over,
            Result<model::ImportCounts> (service::RecordService::*store)(
                const Context&, const std::vector<Line>&,
                std::vector<service::RecordService::LineFault>&)) {
  const auto format = FormatOf(c.r.headers.Get("Content-Type"));
  if (!format) return c.Problem(415, "send the lines as application/json or text/csv");
  if (!http::CharsetIsUtf8(c.r.headers.Get("Content-Type")))
    return c.Problem(415, "send the lines in UTF-8");
  if (!c.r.body_error.empty()) return c.Problem(400, c.r.body_error);
  if (c.r.body_truncated) return c.Problem(413, "the body is larger than 64 MiB");
  std::vector<Line> lines;
  std::vector<int64_t> places;
  CsvLines csv_file;
  Problems problems;
  if (!ReadLines(c, *format, from, lines, places, csv_file, problems, columns_of, passed_over)) {
    return;
  }
  std::vector<service::RecordService::LineFault> faults;
  auto add_faults = [&] {
    for (const auto& f : faults) {
      const InputError e = AtPointer("/" + f.member, f.text);
      if (*format == Format::kJSON) {
        problems.Add(AtPointer("/" + std::to_string(places[f.line]) + e.pointer, e.detail));
      } else {
        problems.Add(AtCell(csv_file, places[f.line], e));
      }
    }
  };
  if (problems.total > 0) {
    // The codes too, so that one reply lists every problem of every line.
    if (auto st = MissingCodes(records, c.r.ctx, lines, faults); !st) {
      return c.Failure(st.error());
    }
    add_faults();
    return SendProblems(c, problems);
  }
  auto counts = (records.*store)(c.r.ctx, lines, faults);
  if (!counts) {
    if (!counts.error().IsInvalid() || faults.empty()) return c.Failure(counts.error());
    add_faults();
    return SendProblems(c, problems);
  }
  c.Json(201, *counts);
}

}  // namespace

void Api::ImportActuals(Call& c) {
  Import<model::IngestActualsRequest>(
      c, records_, &ActualFrom,
      ",fiscal_year,fiscal_period,dept_code,gl_code,amount,currency,source,", kExportOnly,
      &service::RecordService::ImportActuals);
}

void Api::ImportBudgets(Call& c) {
  Import<model::ImportBudgetLine>(
      c, records_, &BudgetLineFrom,
      ",fiscal_year,fiscal_period,version,dept_code,gl_code,amount,currency,notes,created_by,",
      kExportOnly, &service::RecordService::ImportBudgets);
}

void Api::ImportRates(Call& c) {
  Import<database::RateInput>(c, records_, &RateFrom, ",fiscal_year,fiscal_period,currency,rate,",
                              ",changed_by,changed_at,", &service::RecordService::ImportRates);
}

}  // namespace ledvar::handler::v2
