/*
 * Checks the CSV writer byte for byte: plain quoting first, then the formula guard, then a round
 * trip through the reader. The first two tests build a single record from text cells and compare
 * the whole output, line ending included. The last one writes several records into one string and
 * expects the reader to return the same cells.
 */
#include "platform/csv/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/csv/reader.h"

namespace ledvar::csv {
namespace {

// Writes one record. The string is declared before the writer, which holds a reference to it.
std::string Written(const std::vector<std::string>& texts, WriterOptions options = {}) {
  std::string out;
  Writer w(out, options);
  for (const std::string& t : texts) w.Text(t);
  w.EndRecord();
  return out;
}

TEST(CsvWriter, QuotesOnlyWhatNeedsIt) {
  const struct {
    std::vector<std::string> cells;
    std::string want;
  } cases[] = {
      {{"a", "b c", ""}, "a,b c,\r\n"},
      {{"x,y"}, "\"x,y\"\r\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
      {{"two\r\nlines", "lf\n"}, "\"two\r\nlines\",\"lf\n\"\r\n"},
      {{"'quoted'", "Æble ø"}, "'quoted',Æble ø\r\n"},
      {{"=SUM(A1)", "-5"}, "=SUM(A1),-5\r\n"},  // no guard unless asked for
  };
  // An empty last cell still leaves its comma. Each inner quote costs one extra character: the 8
  // characters of say "hi" become 12, two for doubling and two for the enclosing pair.
  for (const auto& c : cases) EXPECT_EQ(Written(c.cells), c.want);
}

TEST(CsvWriter, FormulaGuardMarksTextCellsOnly) {
  const struct {
    std::string cell, want;
  } cases[] = {
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@cmd", "'@cmd"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},  // guarded, then quoted for its CR
      {"=a,b", "\"'=a,b\""},
      {"a=b", "a=b"},
      {"", ""},
      // Past blanks and byte order marks, full-width signs, and line breaks and NUL first.
      {" =x", "' =x"},
      {"  +1", "'  +1"},
      {"\xEF\xBB\xBF=x", "'\xEF\xBB\xBF=x"},
      {"\xC2\xA0@x", "'\xC2\xA0@x"},
      {"\xEF\xBC\x9D"
       "1",
       "'\xEF\xBC\x9D"
       "1"},
      {"\xEF\xBC\x8B"
       "1",
       "'\xEF\xBC\x8B"
       "1"},
      {"\xEF\xBC\x8D"
       "1",
       "'\xEF\xBC\x8D"
       "1"},
      {"\xEF\xBC\xA0x", "'\xEF\xBC\xA0x"},
      {"\nx", "\"'\nx\""},
      {std::string("\0x", 2), std::string("'\0x", 3)},
      {" ", " "},
      {"a =b", "a =b"},
      {"\xEF\xBC\xA1", "\xEF\xBC\xA1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written({c.cell}, {.guard_formulas = true}), c.want + "\r\n") << c.cell;
  }
  std::string out;
  Writer w(out, {.guard_formulas = true});
  // The call decides, not the text: a leading minus stays bare through Value and is guarded
  // through Text.
  w.Value("-1500.5").Value("+1").Text("-").EndRecord();
  EXPECT_EQ(out, "-1500.5,+1,'-\r\n");
}

// What the writer writes, the reader reads back as the same cells.
TEST(CsvWriter, ReadsBackThroughTheReader) {
  const std::vector<std::vector<std::string>> records = {
      {"department", "gl_code", "notes"},
      {"ENG", "4000", "plain"},
      {"SALES", "", "a, \"b\"\r\nc"},
      {"", "", ""},
      {"\n", "\"", ","},
  };
  std::string out;
  // The guard must stay off here: with it on, the cell holding only a line feed would come back
  // with an apostrophe in front.
  Writer w(out);
  for (const auto& r : records) {
    for (const std::string& cell : r) w.Text(cell);
    w.EndRecord();
  }
  std::vector<std::vector<std::string>> got;
  Reader reader;
  auto collect = [&](const std::vector<std::string>& fields, int64_t) -> Status {
    got.push_back(fields);
    return {};
  };
  ASSERT_TRUE(reader.Feed(out, collect));
  ASSERT_TRUE(reader.Finish(collect));
  EXPECT_EQ(got, records);
}

}  // namespace
}  // namespace ledvar::csv
