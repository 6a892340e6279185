// The files the API hands out: each CSV form and the spreadsheet beside it, read back with
// openpyxl (Debian's, for the system python3) and held to each other and to their formats.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "csv_records.h"
#include "harness.h"

namespace {

using e2e::Connection;
using e2e::Ledvar;
using e2e::Response;

constexpr std::string_view kXlsxType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A cell as openpyxl reads it: its type (s text, n number, b truth value), its value as
// python prints it (empty for none), its number format and whether it is bold.
struct XCell {
  std::string type, value, format;
  bool bold = false;
};
struct XSheet {
  std::string title, freeze, filter;
  std::vector<std::vector<XCell>> rows;
};

constexpr const char* kDump = R"(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
for ws in wb.worksheets:
    print("sheet", ws.title, ws.freeze_panes, ws.auto_filter.ref, sep="\x1f")
    for row in ws.iter_rows():
        print("\x1e".join("\x1f".join([c.data_type, "" if c.value is None else str(c.value),
                                       c.number_format, "B" if c.font.b else ""]) for c in row))
)";

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i; (i = s.find(sep, start)) != std::string::npos; start = i + 1) {
    out.push_back(s.substr(start, i - start));
  }
  out.push_back(s.substr(start));
  return out;
}

std::vector<XSheet> ReadXlsx(const std::string& bytes) {
  char dir[] = "/tmp/ledvar-xlsx-e2e-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "mkdtemp";
    return {};
  }
  const std::string file = std::string(dir) + "/f.xlsx", script = std::string(dir) + "/dump.py";
  std::ofstream(file, std::ios::binary) << bytes;
  std::ofstream(script) << kDump;
  const e2e::ToolResult r = e2e::RunTool("/usr/bin/python3 " + script + " " + file);
  std::remove(file.c_str());
  std::remove(script.c_str());
  ::rmdir(dir);
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<XSheet> sheets;
  for (const std::string& line : Split(r.out, '\n')) {
    if (line.starts_with("sheet\x1f")) {
      const auto f = Split(line, '\x1f');
      sheets.push_back({f[1], f[2], f[3], {}});
      continue;
    }
    if (line.empty() || sheets.empty()) continue;
    std::vector<XCell> row;
    for (const std::string& cell : Split(line, '\x1e')) {
      const auto f = Split(cell, '\x1f');
      if (f.size() != 4) {
        ADD_FAILURE() << "cell " << cell;
        continue;
      }
      row.push_back({f[0], f[1], f[2], f[3] == "B"});
    }
    sheets.back().rows.push_back(std::move(row));
  }
  return sheets;
}

bool HaveOpenpyxl() {
  return std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0;
}

// A fixture of every kind of cell: text that a spreadsheet would take for a formula, names
// beyond ASCII, amounts of two decimals and of none (JPY), figures that differ and agree; a
// EUR actual converted at its period's rate, and a JPY budget of a year without rates.
class Downloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app = std::make_unique<Ledvar>();
    auto post = [](std::string_view target, std::string_view body) {
      const Response r = app->Post(target, body);
      EXPECT_EQ(r.status, 201) << target << "\n" << r.raw;
    };
    post("/api/v2/departments", R"j({"code":"OKO","name":"ØKO =SUM(A1)","cost_center":"CC-9"})j");
    post(
        "/api/v2/budgets/import",
        R"([{"fiscal_year":2026,"fiscal_period":1,"dept_code":"OKO","gl_code":"4000","amount":1000.5,"currency":"DKK","notes":"-2 then","version":"original"},
             {"fiscal_year":2026,"fiscal_period":2,"dept_code":"SALES","gl_code":"4000","amount":2000,"currency":"DKK","version":"original"},
             {"fiscal_year":2026,"fiscal_period":2,"dept_code":"SALES","gl_code":"6300","amount":300.25,"currency":"DKK","version":"original"},
             {"fiscal_year":2026,"fiscal_period":1,"dept_code":"SALES","gl_code":"5000","amount":400,"currency":"DKK","version":"forecast_1"},
             {"fiscal_year":2027,"fiscal_period":1,"dept_code":"SALES","gl_code":"4000","amount":125000,"currency":"JPY","version":"original"}])");
    post(
        "/api/v2/actuals/import",
        R"([{"fiscal_year":2026,"fiscal_period":1,"dept_code":"OKO","gl_code":"4000","amount":1500,"currency":"DKK","source":"ØKO ledger"},
             {"fiscal_year":2026,"fiscal_period":2,"dept_code":"SALES","gl_code":"4000","amount":1990.1,"currency":"DKK"},
             {"fiscal_year":2026,"fiscal_period":2,"dept_code":"SALES","gl_code":"6300","amount":450,"currency":"DKK"},
             {"fiscal_year":2026,"fiscal_period":1,"dept_code":"SALES","gl_code":"6300","amount":20.5,"currency":"EUR"}])");
    const Response rate = app->Put("/api/v2/rates/2026/1/EUR", R"({"rate":7.4604})");
    EXPECT_EQ(rate.status, 201) << rate.raw;
  }
  static void TearDownTestSuite() { app.reset(); }

  static std::unique_ptr<Ledvar> app;
};
std::unique_ptr<Ledvar> Downloads::app;

// Every CSV form and its spreadsheet carry the same table: the same header, the same rows in
// the same order, each cell of its own type (a number a number, a truth value one, text
// text without the CSV's formula guard); the header bold and frozen, with a filter over the
// table; a second sheet with the selection. More than a thousand actuals cross the chunks
// that both are read in.
TEST_F(Downloads, EachSpreadsheetHoldsItsCsvFormsTable) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  const auto db = app->Store();
  ASSERT_EQ(db->Exec("INSERT INTO actuals (fiscal_year, fiscal_period, department_id, "
                     "gl_account_id, amount, currency, source) "
                     "SELECT y.n, p.n, d.id, g.id, p.n + 0.25, 'DKK', 'fixture' "
                     "FROM departments d, gl_accounts g, "
                     "(SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 "
                     "UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 "
                     "UNION ALL SELECT 9 UNION ALL SELECT 10 UNION ALL SELECT 11 UNION ALL "
                     "SELECT 12) p, (SELECT 2030 AS n UNION ALL SELECT 2031) y "
                     "WHERE d.code <> 'OKO'"),
            "");
  struct Case {
    std::string path, query, sheet, file;
  };
  const Case cases[] = {
      {"departments", "", "Departments", "departments"},
      {"gl-accounts", "?type=revenue", "GL accounts", "gl-accounts"},
      {"budgets", "", "Budgets", "budgets"},
      {"actuals", "", "Actuals", "actuals"},
      {"audit", "?entity=budget", "Audit", "audit"},
      {"rates", "", "Rates", "rates"},
      {"reports/variance", "?year=2026", "Variance", "variance"},
      {"reports/variance/alerts", "?year=2026&threshold=5", "Alerts", "variance-alerts"},
      {"reports/pnl", "?year=2026", "P&L", "pnl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Response csv = app->Get("/api/v2/" + c.path + ".csv" + c.query);
    ASSERT_EQ(csv.status, 200) << csv.raw.substr(0, 400);
    const Response x = app->Get("/api/v2/" + c.path + ".xlsx" + c.query);
    ASSERT_EQ(x.status, 200) << x.raw.substr(0, 400);
    EXPECT_EQ(x.Header("Content-Type"), kXlsxType);
    EXPECT_EQ(x.Header("Content-Disposition"), "attachment; filename=\"" + c.file + ".xlsx\"");
    const e2e::Records rows = e2e::ReadCSV(csv.body);
    const std::vector<XSheet> sheets = ReadXlsx(x.body);
    ASSERT_EQ(sheets.size(), 2u);
    const XSheet& t = sheets[0];
    EXPECT_EQ(t.title, c.sheet);
    EXPECT_EQ(sheets[1].title, "Selection");
    EXPECT_EQ(t.freeze, "A2");
    ASSERT_EQ(t.rows.size(), rows.size());
    ASSERT_GT(rows.size(), 1u);
    const std::string last_column(1, char('A' + rows[0].size() - 1));
    EXPECT_EQ(t.filter, "A1:" + last_column + std::to_string(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r) {
      ASSERT_EQ(t.rows[r].size(), rows[r].size()) << "row " << r;
      for (size_t k = 0; k < rows[r].size(); ++k) {
        const XCell& cell = t.rows[r][k];
        const std::string& want = rows[r][k];
        const std::string where = "row " + std::to_string(r) + " column " + rows[0][k];
        if (r == 0) {
          EXPECT_TRUE(cell.bold) << where;
          EXPECT_EQ(cell.value, want) << where;
        } else if (want.empty()) {
          EXPECT_EQ(cell.value, "") << where;
        } else if (cell.type == "n") {
          EXPECT_EQ(std::strtod(cell.value.c_str(), nullptr), std::strtod(want.c_str(), nullptr))
              << where << ": " << cell.value << " against " << want;
        } else if (cell.type == "b") {
          EXPECT_EQ(cell.value == "True" ? "true" : "false", want) << where;
        } else {
          EXPECT_EQ(cell.type, "s") << where;
          EXPECT_TRUE(cell.value == want || "'" + cell.value == want)
              << where << ": " << cell.value << " against " << want;
        }
      }
    }
  }
}

std::vector<std::pair<std::string, std::string>> Entries(const XSheet& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : s.rows) out.emplace_back(row.at(0).value, row.at(1).value);
  return out;
}

// The cells' number formats follow what they hold: ids and years as they are, amounts in
// their currency's decimals, percentages in two; the P&L's groups and subtotals in bold, its
// accounts not; the selection names what the file was made of, and when.
TEST_F(Downloads, NumberFormatsBoldSubtotalsAndTheSelection) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  auto budgets = ReadXlsx(app->Get("/api/v2/budgets.xlsx?version=original").body);
  ASSERT_EQ(budgets.size(), 2u);
  const auto& rows = budgets[0].rows;
  ASSERT_EQ(rows.size(), 5u);  // the header and four original budgets
  EXPECT_EQ(rows[0][8].value, "amount");
  auto expect = [](const XCell& c, std::string_view type, std::string_view value,
                   std::string_view format) {
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.value, value);
    EXPECT_EQ(c.format, format);
  };
  expect(rows[1][1], "n", "2026", "0");            // fiscal_year
  expect(rows[1][6], "n", rows[1][6].value, "0");  // gl_account_id
  expect(rows[1][8], "n", "1000.5", "#,##0.00");
  expect(rows[1][5], "s", "OKO", "General");
  expect(rows[1][10], "s", "-2 then", "General");  // a note stays text, no guard
  expect(rows[4][8], "n", "125000", "#,##0");      // JPY has no minor unit
  expect(rows[4][9], "s", "JPY", "General");
  const auto selection = Entries(budgets[1]);
  ASSERT_EQ(selection.size(), 2u);
  EXPECT_EQ(selection[0], (std::pair<std::string, std::string>{"version", "original"}));
  EXPECT_EQ(selection[1].first, "made at");
  EXPECT_EQ(selection[1].second.size(), 20u) << selection[1].second;  // 2027-01-02T12:00:00Z

  auto pnl = ReadXlsx(app->Get("/api/v2/reports/pnl.xlsx?year=2026&dept=SALES").body);
  ASSERT_EQ(pnl.size(), 2u);
  bool saw_line = false, saw_section = false;
  for (size_t r = 1; r < pnl[0].rows.size(); ++r) {
    const auto& row = pnl[0].rows[r];
    const bool section = row[1].value.empty();  // no GL code: a group's or subtotal's row
    for (const XCell& c : row) EXPECT_EQ(c.bold, section) << "row " << r;
    saw_line = saw_line || !section;
    saw_section = saw_section || section;
    if (row[0].value == "revenue" && row[1].value == "4000") {
      expect(row[4], "n", "2000", "#,##0.00");
      expect(row[5], "n", "1990.1", "#,##0.00");
      expect(row[7], "n", "-0.5", "#,##0.00");  // 9.9 short of 2000: -0.495 %
      expect(row[8], "s", "unfavourable", "General");
    }
  }
  EXPECT_TRUE(saw_line);
  EXPECT_TRUE(saw_section);
  auto entries = Entries(pnl[1]);
  ASSERT_FALSE(entries.empty());
  entries.pop_back();  // made at
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                         {"year", "2026"},
                         {"periods", "1-12"},
                         {"base", "original"},
                         {"compare", "actual"},
                         {"department", "SALES"},
                         {"approval of original 2026", "draft"},
                         {"currency", "DKK"},
                         {"rate EUR 2026-01", "7.4604"}}));

  auto variance = ReadXlsx(app->Get("/api/v2/reports/variance.xlsx?year=2026&period=2").body);
  ASSERT_EQ(variance.size(), 2u);
  const auto& total = variance[0].rows.back();
  EXPECT_EQ(total[0].value, "Total");
  EXPECT_TRUE(total[0].bold);
  expect(total[4], "n", "2300.25", "#,##0.00");
  entries = Entries(variance[1]);
  entries.pop_back();
  EXPECT_EQ(entries,
            (std::vector<std::pair<std::string, std::string>>{{"year", "2026"},
                                                              {"periods", "2"},
                                                              {"version", "original"},
                                                              {"department", "all departments"},
                                                              {"approval", "draft"},
                                                              {"currency", "DKK"}}));
}

// Report files, opened by people in spreadsheet programs, start with a byte order mark so
// that ØKO does not read as Ã˜KO; the collections' files, read by programs and imported again, have
// none; the P&L's CSV by Accept is the report's file too.
TEST_F(Downloads, AByteOrderMarkOnReportsOnly) {
  struct Case {
    std::string target;
    bool bom;
  };
  const Case cases[] = {
      {"/api/v2/reports/variance.csv?year=2026", true},
      {"/api/v2/reports/variance/alerts.csv?year=2026", true},
      {"/api/v2/reports/pnl.csv?year=2026", true},
      {"/api/v2/departments.csv", false},
      {"/api/v2/gl-accounts.csv", false},
      {"/api/v2/budgets.csv", false},
      {"/api/v2/actuals.csv", false},
      {"/api/v2/audit.csv", false},
      {"/api/v1/variance/range.csv?year=2026&from=1&to=12", false},
      {"/api/v1/export/budgets.csv?year=2026", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = app->Get(c.target);
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 400);
    EXPECT_EQ(r.body.starts_with(kBom), c.bom);
    EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8");
  }
  const Response accepted =
      app->Connect().Request("GET", "/api/v2/reports/pnl?year=2026", {}, {"Accept: text/csv"});
  EXPECT_EQ(accepted.body, app->Get("/api/v2/reports/pnl.csv?year=2026").body);
}

// A file that went through a spreadsheet program comes back with a byte order mark; the
// importers take it as they take the file without, and store the same records.
TEST_F(Downloads, AnExportImportsAgainWithOrWithoutAByteOrderMark) {
  for (const std::string collection : {"budgets", "actuals", "rates"}) {
    SCOPED_TRACE(collection);
    const std::string before = app->Get("/api/v2/" + collection + ".csv?year=2026").body;
    const size_t lines = e2e::ReadCSV(before).size() - 1;
    ASSERT_GT(lines, 0u);
    for (const std::string& body : {std::string(kBom) + before, before}) {
      const Response back = app->Connect().Request("POST", "/api/v2/" + collection + "/import",
                                                   body, {"Content-Type: text/csv"});
      EXPECT_EQ(back.body, "{\"imported\":" + std::to_string(lines) +
                               ",\"created\":0,\"updated\":" + std::to_string(lines) + "}\n");
    }
    e2e::Records was = e2e::ReadCSV(before);
    e2e::Records now = e2e::ReadCSV(app->Get("/api/v2/" + collection + ".csv?year=2026").body);
    if (collection == "budgets") {  // updated_at, the last column, is stamped by the replace
      for (auto* records : {&was, &now})
        for (auto& row : *records) row.pop_back();
    }
    EXPECT_EQ(now, was);
  }
}

// A report file of figures without a rate is the JSON form's 422 listing each missing pair,
// not a file: 2027 has a JPY budget and no rates.
TEST_F(Downloads, AMissingRateIsAProblemNotAFile) {
  for (const std::string path :
       {"reports/variance.csv", "reports/variance.xlsx", "reports/variance/alerts.csv",
        "reports/variance/alerts.xlsx", "reports/pnl.csv", "reports/pnl.xlsx"}) {
    SCOPED_TRACE(path);
    const Response r = app->Get("/api/v2/" + path + "?year=2027");
    EXPECT_EQ(r.status, 422) << r.raw.substr(0, 400);
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
    EXPECT_FALSE(r.Has("Content-Disposition"));
    EXPECT_NE(r.body.find(R"("missing_rates":[{"currency":"JPY","year":2027,"period":1}])"),
              std::string::npos)
        << r.body;
  }
}

// A spreadsheet's selection is checked as its CSV form's: a bad one is the same problem
// reply, and no file.
TEST_F(Downloads, BadSelectionsAreProblemsNotFiles) {
  const std::string targets[] = {
      "/api/v2/budgets.xlsx?year=abc",
      "/api/v2/actuals.xlsx?dept=no%20such",
      "/api/v2/departments.xlsx?x=1",
      "/api/v2/gl-accounts.xlsx?type=assets",
      "/api/v2/audit.xlsx?limit=10",
      "/api/v2/audit.csv?cursor=abc",
      "/api/v2/reports/pnl.xlsx",
      "/api/v2/reports/variance.xlsx?year=2026&from=5&to=2",
      "/api/v2/reports/variance.csv?year=2026&period=13",
      "/api/v2/reports/variance/alerts.xlsx?year=2026&threshold=x",
      "/api/v2/reports/variance/alerts.csv?year=2026&by=parent",
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    const Response r = app->Get(t);
    EXPECT_EQ(r.status, 422) << r.raw.substr(0, 400);
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
    EXPECT_FALSE(r.Has("Content-Disposition"));
  }
}

// HEAD on a spreadsheet makes no file: with no temporary directory to make one in, GET fails
// where HEAD answers the file's fields, without a length (none is known) or a body. A selection
// that is not valid is the same problem for both.
TEST(DownloadsHead, AHeadMakesNoSpreadsheet) {
  Ledvar app(Ledvar::Options{.env = {{"TMPDIR", "/nonexistent/ledvar-xlsx"}}});
  const struct {
    const char* target;
    const char* file;
  } cases[] = {
      {"/api/v2/departments.xlsx", "departments.xlsx"},
      {"/api/v2/budgets.xlsx?year=2026", "budgets.xlsx"},
      {"/api/v2/audit.xlsx?entity=department", "audit.xlsx"},
      {"/api/v2/reports/pnl.xlsx?year=2026", "pnl.xlsx"},
      {"/api/v2/reports/variance.xlsx?year=2026&period=1", "variance.xlsx"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    EXPECT_EQ(app.Get(tc.target).status, 500);
    const Response head = app.Head(tc.target);
    EXPECT_EQ(head.status, 200) << head.raw;
    EXPECT_EQ(head.Header("Content-Type"), kXlsxType);
    EXPECT_EQ(head.Header("Content-Disposition"),
              "attachment; filename=\"" + std::string(tc.file) + "\"");
    EXPECT_FALSE(head.Has("Transfer-Encoding"));
    EXPECT_FALSE(head.Has("Content-Length"));
    EXPECT_EQ(head.body, "");
  }
  const Response bad = app.Head("/api/v2/budgets.xlsx?year=abc");
  EXPECT_EQ(bad.status, 422) << bad.raw;
  EXPECT_EQ(bad.Header("Content-Type"), "application/problem+json");
  // The connection goes on: the reply without a body ended where its fields did.
  Connection c(app.Port());
  EXPECT_EQ(c.Head("/api/v2/departments.xlsx").status, 200);
  EXPECT_EQ(c.Get("/api/v2/departments.csv").status, 200);
}

// A spreadsheet counts as an export: while exports to clients that never read take every
// place, a spreadsheet gets 503 with Retry-After, and once they have gone it is made.
TEST(DownloadsBound, SpreadsheetsPastTheExportsBoundGet503) {
  Ledvar app;
  // 20 departments x 12 GL accounts x 12 periods with a 2 KB source: some 6 MB of CSV
  // each, far beyond what a socket holds.
  ASSERT_EQ(app.Store()->Exec(e2e::WideActualsSql(20)), "");
  std::vector<Connection> readers;
  for (int i = 0; i < 64; ++i) {
    readers.emplace_back(app.Port());
    const int small = 4096;
    ::setsockopt(readers.back().Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(readers.back().Send(
        "GET /api/v1/export/actuals.csv?year=2050 HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const char* target :
       {"/api/v2/departments.xlsx", "/api/v2/audit.xlsx", "/api/v2/reports/pnl.xlsx?year=2050"}) {
    SCOPED_TRACE(target);
    const Response r = app.Get(target);
    EXPECT_EQ(r.status, 503) << r.raw.substr(0, 300);
    EXPECT_EQ(r.Header("Retry-After"), "1");
    EXPECT_EQ(r.body, "{\"error\":\"overloaded\"}\n");
  }
  readers.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Response r = app.Get("/api/v2/departments.xlsx");
  EXPECT_EQ(r.status, 200) << r.raw.substr(0, 300);
  EXPECT_EQ(r.Header("Content-Type"), kXlsxType);
}

}  // namespace

namespace {

// The server's peak resident memory so far, in MiB.
double PeakMiB(const Ledvar& app) {
  std::ifstream status("/proc/" + std::to_string(app.Pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// A spreadsheet of 200,000 budgets (some 140 MB of sheet before compression) goes through a
// temporary file row by row: the server's peak memory grows by far less than the rows would
// take held whole, and no temporary file stays behind.
TEST(DownloadsMemory, ASpreadsheetOfManyRowsIsNotHeldWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer keeps freed memory: the figures say nothing";
#endif
  char tmp[] = "/tmp/ledvar-xlsx-tmp-XXXXXX";
  ASSERT_NE(::mkdtemp(tmp), nullptr);
  Ledvar app(Ledvar::Options{.env = {{"TMPDIR", std::string(tmp)}}});
  ASSERT_EQ(app.Store()->Exec(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999) "
                "INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, "
                "gl_account_id, amount, currency, notes, created_by) "
                "SELECT 1900 + i / 720, 1 + i % 12, 'original', 1 + (i / 144) % 5, "
                "1 + (i / 12) % 12, i * 1.25, 'DKK', 'note ' || i, 'seed' FROM n"),
            "");
  ASSERT_EQ(app.Get("/api/v2/budgets.xlsx?year=1900").status, 200);  // warm: pools, caches
  const double before = PeakMiB(app);
  const Response r = app.Get("/api/v2/budgets.xlsx");
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
  EXPECT_GT(r.body.size(), 5u << 20);
  // Sent in parts as the client took them, and whole: the zip's last record ends it.
  EXPECT_TRUE(r.Has("Transfer-Encoding"));
  EXPECT_EQ(r.body.substr(r.body.size() - 22, 4), "PK\x05\x06");
  const double grown = PeakMiB(app) - before;
  std::printf("budgets.xlsx of 200,000 rows: %zu bytes, peak memory grew %.1f MiB\n", r.body.size(),
              grown);
  // Held whole, 2.8 million cells take well over 100 MiB.
  EXPECT_LT(grown, 32);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  std::filesystem::remove_all(tmp);
}

}  // namespace
