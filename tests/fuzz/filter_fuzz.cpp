// The query parameters of the v2 collections of figures: any bytes as the raw query of a
// budgets or actuals listing (the first byte chooses which), read as the handlers read it.
//
// What a filter holds keeps every rule of its parameters whatever the query, and a query
// without problems means what it says: the filter written back as a query of its own reads
// as the same filter, with no problem.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handler/v2/input.h"

namespace {

using namespace ledvar;
using handler::v2::InputError;
using handler::v2::Params;

[[noreturn]] void Fault(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "filter fuzz: %.*s\n  %.*s\n", int(what.size()), what.data(),
               int(detail.size()), detail.data());
  std::abort();
}

constexpr std::initializer_list<std::string_view> kKnown = {
    "year", "period", "from", "to", "version", "dept", "gl", "type", "limit", "cursor"};

struct Read {
  database::RecordFilter filter;
  handler::v2::PageRequest page;
  std::vector<InputError> errors;
};

Read ReadQuery(std::string_view raw, bool budgets) {
  Read r;
  Params q(raw, r.errors);
  r.filter = handler::v2::ReadFigureFilter(q, budgets);
  r.page = handler::v2::ReadPage(q, budgets ? 'b' : 'a');
  q.RefuseOthers(kKnown);
  return r;
}

bool In(std::string_view v, std::span<const std::string_view> values) {
  for (std::string_view x : values)
    if (x == v) return true;
  return false;
}

// Each member is unset (zero, empty) or within its parameter's rule.
void CheckRules(const Read& r, bool budgets, std::string_view raw) {
  const database::RecordFilter& f = r.filter;
  auto within = [](int64_t v, int64_t lo, int64_t hi) { return v == 0 || (v >= lo && v <= hi); };
  if (!within(f.year, handler::v2::kMinYear, handler::v2::kMaxYear) || !within(f.period, 1, 12) ||
      !within(f.from, 1, 12) || !within(f.to, 1, 12))
    Fault("a number outside its parameter's range", raw);
  if (!f.version.empty() && (!budgets || !In(f.version, handler::v2::kVersions)))
    Fault("a version that is none", f.version);
  if (!f.dept_code.empty() && !handler::v2::IsCode(f.dept_code))
    Fault("a department not a code", raw);
  if (!f.gl_code.empty() && !handler::v2::IsCode(f.gl_code)) Fault("a GL account not a code", raw);
  if (!f.gl_type.empty() && !In(f.gl_type, model::kGLAccountTypes))
    Fault("a type that is none", raw);
  if (r.page.limit < 1 || r.page.limit > handler::v2::kMaxLimit) Fault("a limit out of range", raw);
  for (const InputError& e : r.errors) {
    if (e.detail.empty()) Fault("a problem without its text", raw);
    if (!e.pointer.empty()) Fault("a query's problem named by a pointer", e.pointer);
  }
  if (!r.errors.empty()) return;
  if (f.period != 0 && (f.from != 0 || f.to != 0)) Fault("a period with a range read", raw);
  if (f.from != 0 && f.to != 0 && f.to < f.from) Fault("a range that ends before it begins", raw);
}

std::string Escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// The filter as a query of its own, every text escaped whole; `kind`: the collection's.
std::string QueryOf(const Read& r, char kind) {
  const database::RecordFilter& f = r.filter;
  std::string q = "limit=" + std::to_string(r.page.limit);
  auto number = [&](std::string_view name, int64_t v) {
    if (v != 0) q.append("&").append(name).append("=").append(std::to_string(v));
  };
  auto text = [&](std::string_view name, const std::string& v) {
    if (!v.empty()) q.append("&").append(name).append("=").append(Escaped(v));
  };
  number("year", f.year);
  number("period", f.period);
  number("from", f.from);
  number("to", f.to);
  text("version", f.version);
  text("dept", f.dept_code);
  text("gl", f.gl_code);
  text("type", f.gl_type);
  if (!r.page.after.empty())
    q.append("&cursor=").append(handler::v2::MakeCursor(kind, r.page.after));
  return q;
}

bool Same(const database::RecordFilter& a, const database::RecordFilter& b) {
  return a.year == b.year && a.period == b.period && a.from == b.from && a.to == b.to &&
         a.version == b.version && a.dept_code == b.dept_code && a.gl_code == b.gl_code &&
         a.gl_type == b.gl_type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool budgets = (data[0] & 1) != 0;
  const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Read r = ReadQuery(raw, budgets);
  CheckRules(r, budgets, raw);
  if (!r.errors.empty()) return 0;
  const std::string q = QueryOf(r, budgets ? 'b' : 'a');
  const Read again = ReadQuery(q, budgets);
  if (!again.errors.empty()) Fault("a filter written back has a problem", q);
  if (!Same(again.filter, r.filter) || again.page.limit != r.page.limit ||
      again.page.after != r.page.after)
    Fault("a filter written back reads otherwise", q);
  return 0;
}
