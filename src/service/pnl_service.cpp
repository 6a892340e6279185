/*
 * Builds the profit and loss report: it reads the figures of the chosen departments, converts each
 * into the reporting currency, sums them by GL code and then by section, and shows two bases side
 * by side. Report does all its reading in one snapshot and fills a map of line sums; the sections,
 * subtotals, percentages and statuses are worked out afterwards from that map alone. Sums stay
 * exact until FiguresOf rounds them for show. A sum out of range does not stop the loops: the
 * shared Summer keeps the first failure, so its Failed() must be asked before the sums are used.
 */
#include "service/pnl_service.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/currency.h"
#include "platform/strconv.h"

namespace ledvar::service {
namespace {

// Both bases' sums of one line, section or part.
struct Pair {
  Decimal base;
  Decimal compare;
};

// Sums that stop at the first value out of the exact range, keeping its failure.
class Summer {
 public:
  // After the first failure nothing more is added, so acc may then hold only part of its sum. The
  // caller can add in a plain loop and ask Failed() once at the end.
  void Add(Decimal& acc, Decimal v) {
    if (!failed_.empty()) return;
    auto r = acc.Plus(v);
    if (!r) {
      failed_ = r.error().message;
      return;
    }
    acc = *r;
  }
  // A negative sign subtracts by adding the negated value, so a difference gets the same range
  // check as a sum.
  void Add(Pair& acc, const Pair& v, int sign = 1) {
    Add(acc.base, sign < 0 ? v.base.Negated() : v.base);
    Add(acc.compare, sign < 0 ? v.compare.Negated() : v.compare);
  }
  const std::string& Failed() const { return failed_; }

 private:
  std::string failed_;
};

// One section's sums: the whole ("") and each department part.
using Parts = std::map<std::string, Pair>;

// One GL code's sums over the chosen departments. Each amount goes into both total and one part,
// so the parts add up to the total.
struct LineSums {
  Pair total;
  Parts parts;
  std::vector<std::string> currencies;  // the figures' own, unsorted
};

struct SectionDef {
  std::string_view key;
  bool favour_high;
  std::vector<std::string_view> types;  // empty for a subtotal
};

// The order matters: Report works out a subtotal from sections already summed, so revenue and cogs
// must come before gross_margin, and gross_margin and operating_costs before operating_result. A
// subtotal placed earlier would find empty sums and show zero. The keys are literals, so views of
// them stay valid as map keys.
const std::vector<SectionDef>& Sections() {
  static const std::vector<SectionDef> kSections = {
      {"revenue", true, {"revenue"}}, {"cogs", false, {"cogs"}},
      {"gross_margin", true, {}},     {"operating_costs", false, {"opex", "headcount"}},
      {"operating_result", true, {}}, {"capex", false, {"capex"}},
  };
  return kSections;
}

double Shown(Decimal d, int digits) {
  return d.Rounded(digits).ToDouble();
}

}  // namespace

std::string PeriodMonth(int64_t year, int64_t period, int start) {
  // Counts months from January of `year`, from zero. With start 7, period 1 gives index 6, month 7
  // of the same year; period 7 gives index 12, which is month 1 of the next year. Expects start in
  // 1..12 and period from 1.
  const int64_t index = (start - 1) + (period - 1);
  const int64_t calendar_year = year + index / 12;
  const int64_t month = index % 12 + 1;
  std::string out = std::to_string(calendar_year);
  while (out.size() < 4) out.insert(out.begin(), '0');
  out.push_back('-');
  if (month < 10) out.push_back('0');
  out += std::to_string(month);
  return out;
}

std::string PnlStatus(Decimal base, Decimal variance, bool favour_high, Decimal tolerance_pct,
                      Decimal tolerance_abs) {
  const Decimal size = variance.Abs();
  // With a tolerance_abs of zero or more, a zero variance ends here, so the test of direction
  // below sees only a real difference.
  if (size <= tolerance_abs) return "on_budget";
  if (!tolerance_pct.IsZero()) {
    // Compares |variance| * 100 with |base| * pct, so no division can round the limit. With base
    // 2000 and 5 percent the band is 10000: a variance of 100 is just inside, 101 gives 10100 and
    // is outside. If a product is out of range, the percentage tolerance is passed over and the
    // direction decides.
    auto band = base.Abs().Times(tolerance_pct);
    if (band) {
      auto scaled = size.Times(Decimal::FromInt(100));
      if (scaled && *scaled <= *band) return "on_budget";
    }
  }
  if ((favour_high && variance.Sign() > 0) || (!favour_high && variance.Sign() < 0)) {
    return "favourable";
  }
  return "unfavourable";
}

namespace {

model::PnlFigures FiguresOf(const Pair& p, bool favour_high, const PnlQuery& q, int digits) {
  model::PnlFigures f;
  // Both sides as shown, so that the variance shown is the difference of what is shown.
  const Decimal base = p.base.Rounded(digits);
  const Decimal compare = p.compare.Rounded(digits);
  // With two digits, 10.004 and 10.006 show as 10.00 and 10.01, and the variance as 0.01; the
  // unrounded difference of 0.002 would have shown 0.00 beside them.
  const Decimal variance = compare.Minus(base).value_or(Decimal());
  f.base = base.ToDouble();
  f.compare = compare.ToDouble();
  f.variance = Shown(variance, digits);
  // A zero base has no percentage, so variance_pct is left unset. Dividing by the absolute base
  // keeps the variance's own sign: base -200 and compare -150 give 50, shown as 25 percent and not
  // -25.
  if (!base.IsZero()) {
    auto ratio = variance.Times(Decimal::FromInt(100));
    if (ratio) ratio = ratio->DividedBy(base.Abs());
    if (ratio) f.variance_pct = ratio->Rounded(2).ToDouble();
  }
  f.status = PnlStatus(base, variance, favour_high, q.tolerance_pct, q.tolerance_abs);
  return f;
}

// The parts come out in byte order of department code, the order of the map. A caller whose map
// holds the whole under "" must take that entry out first.
std::vector<model::PnlPart> PartsOf(const Parts& parts, bool favour_high, const PnlQuery& q,
                                    int digits) {
  std::vector<model::PnlPart> out;
  out.reserve(parts.size());
  for (const auto& [dept, sums] : parts) {
    out.push_back(model::PnlPart{dept, FiguresOf(sums, favour_high, q, digits)});
  }
  return out;
}

// A basis of the report's own year is named by its source alone; another year is added, as in
// "original@2023" in a report of 2024.
std::string BasisName(const PnlBasis& b, int64_t year) {
  if (b.year == 0 || b.year == year) return b.source;
  return b.source + "@" + std::to_string(b.year);
}

}  // namespace

// digits_ must be set from reporting_, not from the parameter, which has been moved from by then;
// this works because reporting_ is declared before digits_. A currency without known minor units
// is shown with two decimals.
PnlService::PnlService(database::DB& db, database::ReferenceRepo& reference,
                       database::TreeRepo& tree, database::FigureRepo& figures,
                       std::string reporting_currency)
    : db_(db),
      reference_(reference),
      tree_(tree),
      figures_(figures),
      rates_(db),
      reporting_(std::move(reporting_currency)),
      digits_(currency::MinorUnits(reporting_).value_or(2)) {}

Result<model::PnlReport> PnlService::Report(const Context& ctx, const PnlQuery& q,
                                            std::vector<MissingRate>& missing) {
  model::PnlReport r;
  r.fiscal_year = q.fiscal_year;
  r.department = q.dept_code;
  r.by = q.by_child ? "child" : "";
  r.tolerance_pct = q.tolerance_pct.ToDouble();
  r.tolerance_abs = q.tolerance_abs.ToDouble();
  r.currency = reporting_;

  std::map<std::string, LineSums> lines;  // by GL code
  std::unordered_map<int64_t, model::GLAccount> accounts;
  Summer sum;
  std::optional<Conversion> rates;
  const int digits = digits_;

  // lines and accounts live outside the callback, so it empties them first; a second run would
  // otherwise add its amounts to those of the first.
  auto st = db_.ReadSnapshot(ctx, [&]() -> Status {
    lines.clear();
    accounts.clear();
    rates.emplace(reporting_);
    {
      const int64_t base_year = q.base.year != 0 ? q.base.year : q.fiscal_year;
      const int64_t compare_year = q.compare.year != 0 ? q.compare.year : q.fiscal_year;
      // One load covers the report's year and both bases' years. A report of 2024 against a base
      // of 2022 asks for 2022 to 2024.
      const int64_t first = std::min({q.fiscal_year, base_year, compare_year});
      const int64_t last = std::max({q.fiscal_year, base_year, compare_year});
      auto loaded = rates_.ForYears(ctx, first, last,
                                    [&](std::string_view c, int64_t y, int64_t p, Decimal rate) {
                                      rates->SetRate(c, y, p, rate);
                                    });
      if (!loaded) return loaded;
    }
    auto links = tree_.Links(ctx);
    if (!links) return std::unexpected(links.error());
    int64_t node = 0;
    if (!q.dept_code.empty()) {
      for (const auto& l : *links)
        if (l.code == q.dept_code) node = l.id;
      if (node == 0) {
        return Fail(ErrorKind::kNotFound,
                    "department " + strconv::Quote(q.dept_code) + " does not exist");
      }
    }
    // Each department of the selection, keyed by the part it counts in: itself, or the
    // node's child above it (the node itself for the node's own figures).
    std::unordered_map<int64_t, const database::TreeLink*> by_id;
    for (const auto& l : *links) by_id.emplace(l.id, &l);
    std::unordered_map<int64_t, std::string> part_of;
    auto chosen = node != 0 ? database::Subtree(*links, node) : std::vector<int64_t>{};
    if (node == 0)
      for (const auto& l : *links) chosen.push_back(l.id);
    for (int64_t id : chosen) {
      const database::TreeLink* at = by_id[id];
      // With A above B above C and A as the node, C climbs to B, whose parent is A, and counts in
      // "B". With no node the climb goes on to a root, so both B and C count in "A". A parent id
      // that is not in the links ends the climb where it stands.
      if (q.by_child && id != node) {
        // Up until the parent is the node (or, without one, until a root); bounded walk.
        for (size_t i = 0; i <= links->size() && at->parent_id != node && at->parent_id != 0; ++i) {
          auto up = by_id.find(at->parent_id);
          if (up == by_id.end()) break;
          at = up->second;
        }
      }
      // The map is also the selection: a figure whose department is not in it is skipped below.
      part_of.emplace(id, at->code);
    }

    auto gl = reference_.ListGLAccounts(ctx);
    if (!gl) return std::unexpected(gl.error());
    for (auto& g : *gl) accounts.emplace(g.id, std::move(g));

    // One read of the figures: a source, its year and periods, and the side it counts on. A side
    // may be made of several such reads.
    struct Part {
      std::string source;
      int64_t year, from, to;
      bool base;
    };
    std::vector<Part> parts;
    const int64_t base_year = q.base.year != 0 ? q.base.year : q.fiscal_year;
    const int64_t compare_year = q.compare.year != 0 ? q.compare.year : q.fiscal_year;
    // Through period 3, compare is actuals 1..3 and forecast 4..12. At 0 there is no actuals part
    // and at 12 no forecast part, so an empty range is never read.
    if (q.outturn_through) {
      const int64_t p = *q.outturn_through;
      std::string forecast = q.forecast;
      if (forecast.empty()) {
        auto versions = figures_.VersionsIn(ctx, q.fiscal_year);
        if (!versions) return std::unexpected(versions.error());
        forecast = q.base.source;
        for (const auto& v : *versions)
          if (v.starts_with("forecast_")) forecast = v;  // byte order: the latest last
      }
      parts.push_back({q.base.source, base_year, 1, 12, true});
      if (p >= 1) parts.push_back({"actual", q.fiscal_year, 1, p, false});
      if (p < 12) parts.push_back({forecast, q.fiscal_year, p + 1, 12, false});
    } else {
      parts.push_back({q.base.source, base_year, q.from_period, q.to_period, true});
      parts.push_back({q.compare.source, compare_year, q.from_period, q.to_period, false});
    }
    r.base_sources.clear();
    r.compare_sources.clear();
    for (const Part& part : parts) {
      auto& list = part.base ? r.base_sources : r.compare_sources;
      std::string approval;
      if (part.source != "actual") {
        auto a = approvals_.Get(ctx, part.year, part.source);
        if (!a) return std::unexpected(a.error());
        approval = a->state;
      }
      list.push_back(model::PnlSource{part.source, part.year, part.from, part.to,
                                      PeriodMonth(part.year, part.from, q.fiscal_year_start),
                                      PeriodMonth(part.year, part.to, q.fiscal_year_start),
                                      std::move(approval)});
      auto rows = figures_.Rows(ctx, part.source, part.year, part.from, part.to);
      if (!rows) return std::unexpected(rows.error());
      for (const database::FigureRow& row : *rows) {
        auto dept = part_of.find(row.department_id);
        if (dept == part_of.end()) continue;
        auto acct = accounts.find(row.gl_account_id);
        if (acct == accounts.end()) continue;
        auto stored = Decimal::FromDouble(row.amount);
        if (!stored) return std::unexpected(stored.error());
        // The rate is that of the figure's own year and period, so last year's figures use last
        // year's rates. Missing rates are gathered in `rates` and looked at after the snapshot, so
        // one answer can name them all.
        auto amount = rates->Convert(*stored, row.currency, part.year, row.fiscal_period);
        if (!amount) return std::unexpected(amount.error());
        LineSums& line = lines[acct->second.code];
        if (std::find(line.currencies.begin(), line.currencies.end(), row.currency) ==
            line.currencies.end()) {
          line.currencies.push_back(row.currency);
        }
        Pair& in_part = line.parts[dept->second];
        sum.Add(part.base ? line.total.base : line.total.compare, *amount);
        sum.Add(part.base ? in_part.base : in_part.compare, *amount);
      }
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  if (rates->AnyMissing()) {
    missing = rates->Missing();
    return Fail(ErrorKind::kInvalid, MissingRatesDetail(missing.size()));
  }
  if (!sum.Failed().empty()) return Fail(ErrorKind::kInvalid, "sum figures: " + sum.Failed());
  for (const UsedRate& u : rates->Used()) {
    r.rates.push_back(model::RateUsed{u.currency, u.year, u.period, {u.rate.Format()}});
  }

  r.from_period = q.outturn_through ? 1 : q.from_period;
  r.to_period = q.outturn_through ? 12 : q.to_period;
  r.first_month = PeriodMonth(q.fiscal_year, r.from_period, q.fiscal_year_start);
  r.last_month = PeriodMonth(q.fiscal_year, r.to_period, q.fiscal_year_start);
  r.base = BasisName(q.base, q.fiscal_year);
  r.compare = q.outturn_through ? "outturn" : BasisName(q.compare, q.fiscal_year);
  if (q.outturn_through) r.outturn_through = static_cast<double>(*q.outturn_through);

  std::unordered_map<std::string, const model::GLAccount*> by_code;
  // The pointers lead into accounts, which must not change from here on.
  for (const auto& [id, g] : accounts) by_code.emplace(g.code, &g);
  std::map<std::string_view, Parts> totals;  // each group's sums, "" the whole
  for (const SectionDef& def : Sections()) {
    model::PnlSection& s = r.sections.emplace_back();
    s.key = std::string(def.key);
    s.favour_high = def.favour_high;
    s.subtotal = def.types.empty();
    // References into a std::map survive later inserts, so t stays valid while the subtotal branch
    // looks up other sections.
    Parts& t = totals[def.key];
    // Makes the whole's entry even when no line falls in the section, so that an empty section
    // still gets figures.
    t[""];
    if (s.subtotal) {
      // gross margin = revenue - cogs; operating result = gross margin - operating costs.
      const bool margin = def.key == "gross_margin";
      const Parts& plus = totals[margin ? "revenue" : "gross_margin"];
      const Parts& minus = totals[margin ? "cogs" : "operating_costs"];
      // Every part of either side gets an entry: a department with costs but no revenue shows a
      // negative margin. Revenue 100, cogs 60 and operating costs 30 give a margin of 40 and a
      // result of 10.
      for (const auto& [k, v] : plus) sum.Add(t[k], v);
      for (const auto& [k, v] : minus) sum.Add(t[k], v, -1);
    } else {
      for (const auto& [code, line_sums] : lines) {
        // Never null: a code gets into lines only through an account found in accounts.
        const model::GLAccount* g = by_code[code];
        if (std::find(def.types.begin(), def.types.end(), g->type) == def.types.end()) continue;
        model::PnlLine& line = s.lines.emplace_back();
        line.gl_code = code;
        line.gl_description = g->description;
        line.gl_type = g->type;
        line.favour_high = g->favour_high;
        line.figures = FiguresOf(line_sums.total, g->favour_high, q, digits);
        line.departments = PartsOf(line_sums.parts, g->favour_high, q, digits);
        line.original_currencies = line_sums.currencies;
        std::sort(line.original_currencies.begin(), line.original_currencies.end());
        // Adds the exact sums, not the rounded ones. Two lines of 0.004 each show as 0.00, while
        // their section shows 0.01.
        sum.Add(t[""], line_sums.total);
        for (const auto& [k, v] : line_sums.parts) sum.Add(t[k], v);
      }
    }
    s.figures = FiguresOf(t[""], def.favour_high, q, digits);
    if (q.by_child) {
      // Works on a copy, since later subtotals still need the "" entry of t.
      Parts children = t;
      children.erase("");
      s.children = PartsOf(children, def.favour_high, q, digits);
    }
  }
  // Asked a second time because section sums can leave the range although every line's sum was
  // within it.
  if (!sum.Failed().empty()) return Fail(ErrorKind::kInvalid, "sum figures: " + sum.Failed());
  return r;
}

}  // namespace ledvar::service
