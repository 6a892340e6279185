// The benchmark's data set, shared by the loader, the HTTP probes and the SQLite baseline so
// that all of them name the same departments, accounts and figures: 200 departments x 50 GL
// accounts, one budget row and one actual for each pair in the measured period, and the same
// again in the noise periods around it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace bench {

inline constexpr int64_t kYear = 2025;
inline constexpr int64_t kPeriod = 6;               // the period every report asks for
inline constexpr int64_t kNoisePeriods[] = {5, 7};  // same size, never asked for
inline constexpr int64_t kIngestPeriod = 9;         // empty: ingest runs insert new figures

inline constexpr int kDepartments = 200;
inline constexpr int kAccounts = 50;

// The one department of the single-department report: a created one, in the middle.
inline constexpr std::string_view kReportDept = "D0100";

// Seeded by the schema; the rest are created by the loader.
inline constexpr std::array<std::string_view, 5> kSeedDepartments = {"ENG", "SALES", "MKTG",
                                                                     "FINANCE", "PRODUCT"};
inline constexpr std::array<std::string_view, 12> kSeedAccounts = {
    "4000", "4100", "5000", "5100", "6100", "6110", "6120", "6300", "6310", "6400", "6500", "6600"};

inline std::string DeptCode(int i) {
  if (i < int(kSeedDepartments.size())) return std::string(kSeedDepartments[size_t(i)]);
  char buf[16];
  std::snprintf(buf, sizeof buf, "D%04d", i);
  return buf;
}

inline std::string AccountCode(int j) {
  if (j < int(kSeedAccounts.size())) return std::string(kSeedAccounts[size_t(j)]);
  return std::to_string(7000 + 10 * j);
}

inline constexpr std::array<std::string_view, 5> kAccountTypes = {"revenue", "cogs", "opex",
                                                                  "capex", "headcount"};

// Deterministic amounts with cents, so that numbers are not all whole.
inline double BudgetAmount(int64_t period, int i, int j) {
  return double((i * 7919 + j * 104729 + period * 31) % 900000 + 10000) / 100.0;
}

inline double ActualAmount(int64_t period, int i, int j) {
  double b = BudgetAmount(period, i, j);
  return double(int64_t(b * (80 + (i * 13 + j * 7) % 41))) / 100.0;
}

// The bulk import's figures: figure k of an import has a (period, department, account) of its
// own in the year after the loaded one, so that every figure of a run inserts a new row.
inline constexpr int64_t kImportYear = kYear + 1;
struct ImportKey {
  int64_t period;
  int dept;
  int account;
};
inline ImportKey ImportFigure(int k) {
  return {k / (kDepartments * kAccounts) % 12 + 1, (k / kAccounts) % kDepartments, k % kAccounts};
}

}  // namespace bench
