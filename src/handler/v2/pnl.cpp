// The P&L report, as JSON, as a CSV file of its rows and as a spreadsheet.
#include <string>
#include <vector>

#include "handler/v2/api.h"
#include "handler/v2/downloads.h"
#include "handler/v2/input.h"
#include "handler/v2/report_forms.h"
#include "model/pnl.h"
#include "platform/json/writer.h"
#include "platform/strconv.h"

namespace ledvar::handler::v2 {
namespace {

// "original", "forecast_2", "actual", each optionally of another year: "actual@2025".
bool ReadBasis(Params& q, std::string_view name, service::PnlBasis& out) {
  auto v = q.Get(name);
  if (!v) return false;
  std::string_view text = *v;
  // Filled apart from `out`, which is replaced only when the whole text is valid; on false it
  // still holds the caller's default. "forecast_2@2025" gives the year 2025 and the source
  // "forecast_2".
  service::PnlBasis b;
  const size_t at = text.find('@');
  if (at != std::string_view::npos) {
    auto year = strconv::ParseInt(text.substr(at + 1));
    // The character after '@' is looked at last, when a year in range has been parsed and so there
    // is one. A leading '+' is refused.
    if (!year || *year < kMinYear || *year > kMaxYear || text[at + 1] == '+') {
      q.Problem(name, "must name a year from 1900 to 9999 after @");
      return false;
    }
    b.year = *year;
    text = text.substr(0, at);
  }
  bool known = text == "actual";
  for (std::string_view version : kVersions) known = known || text == version;
  if (!known) {
    q.Problem(name, "must be actual or a budget version, optionally with @year");
    return false;
  }
  b.source = std::string(text);
  out = std::move(b);
  return true;
}

// A tolerance: a decimal number of at least 0, read exactly.
void ReadTolerance(Params& q, std::string_view name, Decimal& out) {
  auto v = q.Get(name);
  if (!v) return;
  auto d = Decimal::Parse(*v);
  if (!d || d->Sign() < 0) {
    q.Problem(name, "must be a number of at least 0");
    return;
  }
  out = *d;
}

// Reads on after a problem so that one reply can name them all. The query returned is therefore
// fit for use only while the errors behind `q` are empty, which Pnl checks before it runs the
// report.
service::PnlQuery ReadPnlQuery(Params& q, int fiscal_year_start) {
  service::PnlQuery f;
  f.fiscal_year_start = fiscal_year_start;
  const bool has_year = q.Integer("year", f.fiscal_year, kMinYear, kMaxYear);
  // Integer also returns false for a year it has refused; asking Get keeps that from being
  // reported as missing too.
  if (!has_year && !q.Get("year")) q.Problem("year", "is required");
  int64_t period = 0;
  q.Integer("period", period, 1, 12);
  q.Integer("from", f.from_period, 1, 12);
  q.Integer("to", f.to_period, 1, 12);
  // Zero means not given or refused, as valid periods start at 1. A period of 5 sets both ends to
  // 5, so the order test below passes.
  if (period != 0) {
    if (q.Get("from") || q.Get("to")) q.Problem("period", "cannot be given with from or to");
    f.from_period = f.to_period = period;
  }
  if (f.to_period < f.from_period) q.Problem("to", "must not be before from");
  std::string version = "original";
  q.OneOf("version", version, kVersions);
  // The version is the default base. ReadBasis replaces it only with a valid one, and a refused
  // base has its own problem already, so the clash with version is not added to it.
  f.base.source = version;
  if (ReadBasis(q, "base", f.base) && q.Get("version")) {
    q.Problem("base", "cannot be given with version");
  }
  ReadBasis(q, "compare", f.compare);
  q.Code("dept", f.dept_code);
  if (auto by = q.Get("by"); by && *by != "child") q.Problem("by", "must be child");
  // Mere presence is enough, since any value but "child" has just been made a problem.
  f.by_child = q.Get("by").has_value();
  // Starts at -1 because 0 is a valid outturn and must differ from one that was refused.
  int64_t through = -1;
  if (q.Get("outturn")) {
    q.Integer("outturn", through, 0, 12);
    if (through >= 0) f.outturn_through = through;
    for (std::string_view other : {"period", "from", "to", "compare"}) {
      if (q.Get(other)) q.Problem(std::string(other), "cannot be given with outturn");
    }
  }
  if (q.Get("forecast")) {
    q.OneOf("forecast", f.forecast, kVersions);
    if (!q.Get("outturn")) q.Problem("forecast", "is given only with outturn");
  }
  // Set before the reading, because ReadTolerance leaves its target alone when the parameter is
  // absent.
  f.tolerance_abs = *Decimal::Parse("0.005");
  ReadTolerance(q, "tolerance_pct", f.tolerance_pct);
  ReadTolerance(q, "tolerance_abs", f.tolerance_abs);
  // Must name every parameter read above; one left out would be refused even when valid.
  q.RefuseOthers({"year", "period", "from", "to", "version", "base", "compare", "dept", "by",
                  "outturn", "forecast", "tolerance_pct", "tolerance_abs"});
  return f;
}

constexpr Table kPnl{
    "pnl", "P&L",
    "section,gl_code,gl_description,department,base,compare,variance,variance_pct,status",
    /*report=*/true};

// Ends the row as well, so nothing can be added to it afterwards. Amounts take the currency's
// decimals, the percentage two.
void Figures(Rows& r, const model::PnlFigures& f, int decimals, bool bold) {
  r.Number(f.base, decimals).Number(f.compare, decimals).Number(f.variance, decimals);
  r.Number(f.variance_pct, 2).Text(f.status).End(bold);
}

// One row per section, per line and per department part, in the report's order; a section's
// own row, the group's total or a subtotal of groups, in bold.
void WritePnl(Download& d, const model::PnlReport& r) {
  const int decimals = MinorUnits(r.currency);
  for (const model::PnlSection& s : r.sections) {
    // Columns that do not apply get empty text to keep the figures in place. A section with two
    // departments of its own and one line split over two gives six rows: 1 + 2 + 1 + 2.
    Figures(d.Row().Text(s.key).Text("").Text("").Text(""), s.figures, decimals, true);
    for (const model::PnlPart& p : s.children) {
      Figures(d.Row().Text(s.key).Text("").Text("").Text(p.department), p.figures, decimals, false);
    }
    for (const model::PnlLine& l : s.lines) {
      Figures(d.Row().Text(s.key).Text(l.gl_code).Text(l.gl_description).Text(""), l.figures,
              decimals, false);
      for (const model::PnlPart& p : l.departments) {
        Figures(d.Row().Text(s.key).Text(l.gl_code).Text(l.gl_description).Text(p.department),
                p.figures, decimals, false);
      }
    }
  }
}

// Describes the report by what the report itself says it covers, not by the query's parameters.
// Optional entries are left out when they do not apply.
Selection PnlSelection(const model::PnlReport& r) {
  Selection s = {
      {"year", std::to_string(r.fiscal_year)},
      {"periods", PeriodsText(r.from_period, r.to_period)},
      {"base", r.base},
      {"compare", r.compare},
      {"department", r.department.empty() ? "all departments" : r.department},
  };
  if (!r.by.empty()) s.emplace_back("by", r.by);
  if (r.outturn_through)
    s.emplace_back("outturn through", std::to_string(int64_t(*r.outturn_through)));
  // Where each budget version drawn on stands.
  for (const auto* sources : {&r.base_sources, &r.compare_sources}) {
    for (const model::PnlSource& src : *sources) {
      // A source without an approval has nothing to state and gets no entry.
      if (src.approval.empty()) continue;
      s.emplace_back("approval of " + src.basis + " " + std::to_string(src.fiscal_year),
                     src.approval);
    }
  }
  s.emplace_back("currency", r.currency);
  AddRates(s, r.rates);
  return s;
}

}  // namespace

void Api::Pnl(Call& c, std::optional<Form> form) {
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  service::PnlQuery f = ReadPnlQuery(q, fiscal_year_start_);
  if (!errors.empty()) return c.Invalid(errors);
  // Report gets this list to fill, and ReportFailure uses it to explain the failure.
  std::vector<service::MissingRate> missing;
  auto report = pnl_.Report(c.r.ctx, f, missing);
  if (!report) return ReportFailure(c, report.error(), missing);
  if (!form && c.r.headers.Get("Accept").find("text/csv") != std::string_view::npos) {
    form = Form::kCsv;
  }
  if (!form) return c.Json(200, *report);
  Download d(c, *form, kPnl);
  WritePnl(d, *report);
  d.Finish(PnlSelection(*report));
}

}  // namespace ledvar::handler::v2
