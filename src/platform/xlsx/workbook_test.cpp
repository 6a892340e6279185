/*
 * Builds small workbooks through the public calls and judges them by what comes out of Write. The
 * first test hands the bytes to a Python reader in a process of its own and compares the text it
 * prints, so the cells are checked by code that shares nothing with the writer. The other two need
 * no Python: they follow a failure from the addition that caused it, through State or straight to
 * Write.
 */
#include "platform/xlsx/workbook.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace ledvar::xlsx {
namespace {

// What openpyxl (Debian's, for the system python3) reads back: per sheet its name, then per
// cell its coordinate, type, value, number format and boldness; the frozen pane and filter.
constexpr const char* kDump = R"(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
for ws in wb.worksheets:
    print("sheet", ws.title, ws.freeze_panes, ws.auto_filter.ref)
    for row in ws.iter_rows():
        for c in row:
            if c.value is not None:
                print(c.coordinate, c.data_type, repr(c.value), c.number_format, c.font.b)
)";

// Runs kDump over `bytes` in a fresh directory and returns what it printed. Errors of the script
// come back in the same text, so a file the reader rejects shows up as a mismatch in the caller's
// comparison.
std::string Dump(const std::string& bytes) {
  char dir[] = "/tmp/ledvar-xlsx-test-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return "mkdtemp failed";
  const std::string file = std::string(dir) + "/t.xlsx", script = std::string(dir) + "/dump.py";
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before Python opens them.
  std::ofstream(file, std::ios::binary) << bytes;
  std::ofstream(script) << kDump;
  std::string out;
  if (FILE* p = ::popen(("/usr/bin/python3 " + script + " " + file + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  // rmdir takes only an empty directory, so the two files go first.
  std::remove(file.c_str());
  std::remove(script.c_str());
  ::rmdir(dir);
  return out;
}

// A missing interpreter gives a nonzero status just as a missing module does, so both skip the
// test.
bool HaveOpenpyxl() {
  return std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0;
}

TEST(Workbook, CellsKeepTheirTypesFormatsAndSheets) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  Workbook wb;
  wb.AddTable("P&L", {"group", "budget", "actual", "id"});
  // The header took row 1, so these cells are A2 to D2. The wrapper type decides the format: 2026
  // as an Integer reads back with format 0, without the separators a Number gets.
  wb.AddRow({std::string("=SUM(A1)"), Number{12000, 2}, Number{13990.5, 2}, Integer{2026}});
  // The empty third cell has no line in the dump, which skips None: C3 is absent below. Zero
  // decimals limit only what is displayed, so B3 still holds -1.5.
  wb.AddRow({std::string("ØKO"), Number{-1.5, 0}, std::monostate{}, true});
  wb.AddRow({std::string("Revenue"), Number{1234567.891, 3}, Number{0, 2}}, /*bold=*/true);
  wb.AddDetails("Selection", {{"year", "2026"}, {"currency", "DKK"}});
  auto bytes = wb.Write();
  ASSERT_TRUE(bytes) << bytes.error().message;
  ASSERT_TRUE(bytes->starts_with("PK\x03\x04"));
  // The filter A1:D4 spans the header and three rows over four columns. The details sheet has
  // neither pane nor filter, and its entries start at row 1.
  EXPECT_EQ(Dump(*bytes),
            "sheet P&L A2 A1:D4\n"
            "A1 s 'group' General True\n"
            "B1 s 'budget' General True\n"
            "C1 s 'actual' General True\n"
            "D1 s 'id' General True\n"
            // A text that looks like a formula stays text.
            "A2 s '=SUM(A1)' General False\n"
            "B2 n 12000 #,##0.00 False\n"
            "C2 n 13990.5 #,##0.00 False\n"
            "D2 n 2026 0 False\n"
            "A3 s 'ØKO' General False\n"
            "B3 n -1.5 #,##0 False\n"
            "D3 b True General False\n"
            "A4 s 'Revenue' General True\n"
            "B4 n 1234567.891 #,##0.000 True\n"
            "C4 n 0 #,##0.00 True\n"
            "sheet Selection None None\n"
            "A1 s 'year' General True\n"
            "B1 s '2026' General False\n"
            "A2 s 'currency' General True\n"
            "B2 s 'DKK' General False\n");
}

// AddTable returns nothing, so the refused name surfaces only in Write; the row added in between
// must not disturb that first message.
TEST(Workbook, RefusesASheetNameTheFormatCannotHold) {
  Workbook wb;
  wb.AddTable("a/b", {"x"});
  wb.AddRow({std::string("y")});
  auto bytes = wb.Write();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, "xlsx: cannot add the sheet \"a/b\"");
}

// A sheet full to its last row is a workbook still; one row more is the selection's fault,
// told as such, and neither it nor any row after it is written.
TEST(Workbook, ARowPastWhatASheetHoldsIsAnInvalidSelection) {
  // The limit counts the header, so 3 leaves room for two rows.
  Workbook full(3);
  full.AddTable("T", {"x"});
  full.AddRow({std::string("a")});
  full.AddRow({std::string("b")});
  ASSERT_TRUE(full.State());
  EXPECT_TRUE(full.Write());

  Workbook over(3);
  over.AddTable("T", {"x"});
  // "c" is the first row too many; "d" arrives after the failure and must leave it as it is. The
  // message names 2 rows, the limit of 3 less the header.
  for (const char* v : {"a", "b", "c", "d"}) over.AddRow({std::string(v)});
  ASSERT_FALSE(over.State());
  EXPECT_EQ(over.State().error().kind, ErrorKind::kInvalid);
  EXPECT_EQ(over.State().error().message,
            "selects more than the 2 rows a spreadsheet holds under its header: narrow the "
            "selection, or take the CSV file");
  // Write passes on the failure noted earlier with its kind intact.
  auto bytes = over.Write();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, ErrorKind::kInvalid);
}

}  // namespace
}  // namespace ledvar::xlsx
