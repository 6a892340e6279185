/*
 * Checks the CSV reader against a table of texts, each with the records and the fault it must
 * give. ReadInPieces runs one text through a reader, cut at chosen offsets, and the main test
 * repeats this over many cuts. Records delivered before a fault are compared too. A separate test
 * covers a callback that refuses a record.
 */
#include "platform/csv/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ledvar::csv {
namespace {

struct Record {
  std::vector<std::string> fields;
  int64_t line = 0;
  // Lets whole lists of records be compared with EXPECT_EQ, line numbers included.
  bool operator==(const Record&) const = default;
};

struct Outcome {
  std::vector<Record> records;
  std::string error;  // empty when the text was read whole
};

// Reads `text` in the pieces given by `splits` (offsets in increasing order).
Outcome ReadInPieces(std::string_view text, const std::vector<size_t>& splits) {
  Outcome out;
  // A new reader for each run, since one cannot be fed again after Finish or a fault.
  Reader reader;
  auto collect = [&](const std::vector<std::string>& fields, int64_t line) -> Status {
    // The fields are copied because the reader clears its list once the callback returns.
    out.records.push_back({fields, line});
    return {};
  };
  size_t from = 0;
  std::vector<size_t> ends = splits;
  // The end of the text closes the last piece, so no splits at all means one whole piece. An
  // offset of 0 or of the text's size adds an empty piece, which must change nothing.
  ends.push_back(text.size());
  for (size_t end : ends) {
    if (Status st = reader.Feed(text.substr(from, end - from), collect); !st) {
      out.error = st.error().message;
      return out;
    }
    from = end;
  }
  if (Status st = reader.Finish(collect); !st) out.error = st.error().message;
  return out;
}

struct Case {
  const char* name;
  std::string text;
  std::vector<Record> records;
  std::string error;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> kCases = {
      {"lf", "a,b\nc,d\n", {{{"a", "b"}, 1}, {{"c", "d"}, 2}}, ""},
      {"crlf without a last line end", "a,b\r\nc,d", {{{"a", "b"}, 1}, {{"c", "d"}, 2}}, ""},
      {"empty fields", "a,,\n,\n", {{{"a", "", ""}, 1}, {{"", ""}, 2}}, ""},
      {"quoted comma, quote and line end",
       "\"x,y\",\"say \"\"hi\"\"\",\"two\r\nlines\"\nnext\n",
       {{{"x,y", "say \"hi\"", "two\r\nlines"}, 1}, {{"next"}, 3}},
       ""},
      {"an empty quoted field is a record", "\"\"\n", {{{""}, 1}}, ""},
      {"blank lines are skipped and counted", "a\n\n\r\nb\n", {{{"a"}, 1}, {{"b"}, 4}}, ""},
      {"byte order mark", "\xEF\xBB\xBFh1,h2\n1,2\n", {{{"h1", "h2"}, 1}, {{"1", "2"}, 2}}, ""},
      {"a byte order mark's start is text", "\xEF\xBBx\n", {{{"\xEF\xBBx"}, 1}}, ""},
      {"a lone CR is text", "a\rb\n", {{{"a\rb"}, 1}}, ""},
      {"quote inside an unquoted field",
       "ok\nab\"c\n",
       {{{"ok"}, 1}},
       "line 2: a quote inside a field that does not begin with one"},
      {"text after a closing quote", "\"ab\"c\n", {}, "line 1: text after a closing quote"},
      {"an unclosed quote names the record's first line",
       "a\n\"b\nc\n",
       {{{"a"}, 1}},
       "line 2: a quoted field is not closed"},
  };
  return kCases;
}

// Every case gives the same records and fault however its text is cut: whole, in two pieces
// at every offset, and a byte at a time.
TEST(CsvReaderTest, ReadsAlikeAtEverySplit) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Begins with one empty list of offsets, which is the uncut text.
    std::vector<std::vector<size_t>> splits = {{}};
    for (size_t at = 0; at <= c.text.size(); ++at) splits.push_back({at});
    std::vector<size_t> every;
    for (size_t at = 1; at < c.text.size(); ++at) every.push_back(at);
    splits.push_back(every);
    for (const auto& s : splits) {
      Outcome got = ReadInPieces(c.text, s);
      EXPECT_EQ(got.records, c.records) << "split at " << (s.empty() ? 0 : s.front());
      EXPECT_EQ(got.error, c.error) << "split at " << (s.empty() ? 0 : s.front());
    }
  }
}

TEST(CsvReaderTest, ARecordCallbackFailureEndsTheReading) {
  Reader reader;
  int seen = 0;
  auto refuse_second = [&](const std::vector<std::string>&, int64_t line) -> Status {
    ++seen;
    if (line == 2) return Fail("line 2: refused");
    return {};
  };
  // All three records arrive in one piece, so a count of 2 shows that the refusal stopped the
  // reader before the third.
  Status st = reader.Feed("a\nb\nc\n", refuse_second);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "line 2: refused");
  EXPECT_EQ(seen, 2);
  // The failure lasts: later text is refused as well.
  EXPECT_FALSE(reader.Feed("d\n", refuse_second));
}

}  // namespace
}  // namespace ledvar::csv
