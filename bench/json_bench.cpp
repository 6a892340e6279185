// Reading a budget creation body and writing a variance report of 10,000 lines: the JSON
// work of the busiest request and of the largest reply.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "model/json_forms.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace {

using namespace ledvar;

constexpr std::string_view kCreateBody =
    R"({"fiscal_year": 2026, "fiscal_period": 3, "version": "forecast_1", "department_id": 12,)"
    R"( "gl_account_id": 4711, "amount": 125000.75, "currency": "DKK",)"
    R"( "notes": "Q1 re-forecast after the price review \u2013 see memo", "created_by": "ana"})";

void BM_ReadCreateBudgetRequest(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh object for each pass, so no pass reuses fields or storage filled by the one before.
    model::CreateBudgetRequest req;
    auto st = json::Read(kCreateBody, false, req);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCreateBody.size()));
}
BENCHMARK(BM_ReadCreateBudgetRequest);

// Builds the same report for a given line count on every run, with texts, numbers and gaps that
// vary by line.
model::VarianceReport MakeReport(size_t lines) {
  model::VarianceReport r;
  r.department = "ENG";
  r.fiscal_year = 2026;
  r.fiscal_period = 3;
  r.version = "original";
  r.currency = "DKK";
  // The list is optional and must be created before reserve can reach it.
  r.lines.emplace();
  r.lines->reserve(lines);
  for (size_t i = 0; i < lines; ++i) {
    model::VarianceLine l;
    l.gl_code = std::to_string(4000 + i);
    l.gl_description = i % 7 == 0 ? "Salaries & Wages" : "Consulting and external services";
    l.gl_type = i % 3 == 0 ? "revenue" : "opex";
    l.budget = 1000.0 + static_cast<double>(i) * 13.37;
    l.actual = l.budget * (0.9 + static_cast<double>(i % 20) / 100.0);
    l.variance_abs = l.actual - l.budget;
    if (i % 50 != 0)
      l.variance_pct = static_cast<double>(static_cast<int64_t>(i % 2000) - 1000) / 100.0;
    l.status = i % 2 ? "favourable" : "unfavourable";
    l.currency = "DKK";
    r.total_budget += l.budget;
    r.total_actual += l.actual;
    r.lines->push_back(std::move(l));
  }
  r.total_variance = r.total_actual - r.total_budget;
  r.variance_pct = 1.25;
  return r;
}

void BM_WriteVarianceReport(benchmark::State& state) {
  const auto report = MakeReport(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    // The string starts empty in each pass, so the cost of growing it is part of the measured
    // time.
    std::string out;
    auto st = json::Append(out, report);
    benchmark::DoNotOptimize(st);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteVarianceReport)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Reading a large value back shows that reading grows linearly with the input.
void BM_ReadVarianceReport(benchmark::State& state) {
  // Encoded once before the timed loop, so only reading is measured.
  const auto body = json::Encode(MakeReport(static_cast<size_t>(state.range(0)))).value();
  for (auto _ : state) {
    model::VarianceReport r;
    auto st = json::Read(body, false, r);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
// With linear reading, both sizes show about the same bytes per second.
BENCHMARK(BM_ReadVarianceReport)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
