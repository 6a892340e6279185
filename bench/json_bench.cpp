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
    model::CreateBudgetRequest req;
    auto st = json::read(kCreateBody, false, req);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCreateBody.size()));
}
BENCHMARK(BM_ReadCreateBudgetRequest);

model::VarianceReport makeReport(size_t lines) {
  model::VarianceReport r;
  r.Department = "ENG";
  r.FiscalYear = 2026;
  r.FiscalPeriod = 3;
  r.Version = "original";
  r.Currency = "DKK";
  r.Lines.emplace();
  r.Lines->reserve(lines);
  for (size_t i = 0; i < lines; ++i) {
    model::VarianceLine l;
    l.GLCode = std::to_string(4000 + i);
    l.GLDescription = i % 7 == 0 ? "Salaries & Wages" : "Consulting and external services";
    l.GLType = i % 3 == 0 ? "revenue" : "opex";
    l.Budget = 1000.0 + static_cast<double>(i) * 13.37;
    l.Actual = l.Budget * (0.9 + static_cast<double>(i % 20) / 100.0);
    l.VarianceAbs = l.Actual - l.Budget;
    if (i % 50 != 0)
      l.VariancePct = static_cast<double>(static_cast<int64_t>(i % 2000) - 1000) / 100.0;
    l.Status = i % 2 ? "favourable" : "unfavourable";
    l.Currency = "DKK";
    r.TotalBudget += l.Budget;
    r.TotalActual += l.Actual;
    r.Lines->push_back(std::move(l));
  }
  r.TotalVariance = r.TotalActual - r.TotalBudget;
  r.VariancePct = 1.25;
  return r;
}

void BM_WriteVarianceReport(benchmark::State& state) {
  const auto report = makeReport(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    auto st = json::append(out, report);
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
  const auto body = json::encode(makeReport(static_cast<size_t>(state.range(0)))).value();
  for (auto _ : state) {
    model::VarianceReport r;
    auto st = json::read(body, false, r);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ReadVarianceReport)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
