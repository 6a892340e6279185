#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace ledvar::json {
namespace {

// Covers the scalar member kinds. The zero defaults matter: tests take a member still at 0, "" or
// empty to mean that the reader stored nothing there.
struct Entry {
  int64_t fiscal_year = 0;
  double amount = 0;
  std::string kind;
  bool active = false;
  std::optional<double> pct;
};

// Covers what a flat record cannot: a list of records that may be absent, a plain list and a
// timestamp. The optional around entries lets a test tell an absent list from an empty one.
struct Ledger {
  std::string title;
  std::optional<std::vector<Entry>> entries;
  std::vector<int64_t> years;
  TimePoint at{};
};

}  // namespace

// An explicit specialisation cannot be declared inside the unnamed namespace, since Record belongs
// to ledvar::json itself. That is why the unnamed namespace closes before this point and opens
// again afterwards. It must also come before the first Read() of an Entry.
template <>
struct Record<Entry> {
  // This text appears in the expected messages, as in "Entry.amount", so renaming it breaks the
  // fault tables.
  static constexpr std::string_view kName = "Entry";
  static constexpr auto kMembers = std::tuple{
      Member("fiscal_year", &Entry::fiscal_year),
      Member("amount", &Entry::amount),
      Member("kind", &Entry::kind),
      Member("active", &Entry::active),
      Member("pct", &Entry::pct),
  };
};

// Reading a Ledger also relies on Record<Entry> for the elements of entries. A fault within such
// an element is named after the inner record, "Entry.amount", with no trace of the path through
// Ledger.
template <>
struct Record<Ledger> {
  static constexpr std::string_view kName = "Ledger";
  static constexpr auto kMembers = std::tuple{
      Member("title", &Ledger::title),
      Member("entries", &Ledger::entries),
      Member("years", &Ledger::years),
      Member("at", &Ledger::at),
  };
};

namespace {

// The reader's fault for a body, or "" when it reads. Every fault is the input's.
std::string Fault(std::string_view body, bool truncated = false) {
  // A new record for each call keeps one table row from affecting the next.
  Entry e;
  auto st = Read(body, truncated, e);
  if (st) return "";
  // A non-fatal check is needed here because the ASSERT macros return without a value and so do
  // not compile in a function that returns a string.
  EXPECT_TRUE(st.error().IsInvalid()) << body;
  return st.error().message;
}

// For bodies expected to read. A failure is recorded but the record is still returned, so the
// caller's own comparisons run as well and may fail too.
Entry ReadEntry(std::string_view body) {
  Entry e;
  auto st = Read(body, false, e);
  // The streamed part is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(st.has_value()) << body << ": " << st.error().message;
  return e;
}

// Two messages are kept apart: "EOF" when there is nothing but whitespace, "unexpected EOF" once a
// value has begun. Two spaces followed by "nul" therefore give the second. A number inside an open
// object is incomplete even when its digits are valid, because the object still needs its brace.
TEST(ReaderTest, EndOfInput) {
  const struct {
    std::string_view body;
    const char* want;
  } cases[] = {
      {"", "EOF"},
      {" \n\t\r ", "EOF"},
      {R"({"fiscal_year":)", "unexpected EOF"},
      {"{", "unexpected EOF"},
      {R"({"kind")", "unexpected EOF"},
      {R"({"kind":"ab)", "unexpected EOF"},
      {R"({"kind":"a\)", "unexpected EOF"},
      {R"({"kind":"\u00)", "unexpected EOF"},
      {R"({"amount":12)", "unexpected EOF"},
      {R"({"amount":-)", "unexpected EOF"},
      {R"({"amount":1.)", "unexpected EOF"},
      {R"({"amount":1e+)", "unexpected EOF"},
      {R"({"active":tr)", "unexpected EOF"},
      {"[1,2", "unexpected EOF"},
      {"  nul", "unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fault(c.body), c.want) << c.body;
}

// Each row of the context table, and how the offending byte is shown.
TEST(ReaderTest, InvalidCharacterMessages) {
  // The body is a string_view with an explicit length where needed, since a NUL byte would end a
  // plain C string. Bytes from 0x80 up are shown as the code point of the same number, not decoded
  // as UTF-8: 0xff is U+00FF and is written as c3 bf, and a leading byte order mark is reported by
  // its first byte, ef, as c3 af. In "0123" the leading zero is already a complete number, so the
  // fault falls on the 1 that follows it.
  const struct {
    std::string_view body;
    const char* want;
  } cases[] = {
      {R"({code:"ENG"})", "invalid character 'c' looking for beginning of object key string"},
      {R"({"kind":"x",})", "invalid character '}' looking for beginning of object key string"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"kind":})", "invalid character '}' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[,", "invalid character ',' looking for beginning of value"},
      {R"({"kind" 1})", "invalid character '1' after object key"},
      {R"({"kind":"x" "amount":1})", "invalid character '\"' after object key:value pair"},
      {R"({"amount":0123})", "invalid character '1' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"a\rb\"", "invalid character '\\r' in string literal"},
      {R"("a\x")", "invalid character 'x' in string escape code"},
      {R"("a\')", "invalid character '\\'' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[-.5]", "invalid character '.' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+}", "invalid character '}' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"falx", "invalid character 'x' in literal false (expecting 's')"},
      {"falsx", "invalid character 'x' in literal false (expecting 'e')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"nux", "invalid character 'x' in literal null (expecting 'l')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      // How bytes are shown.
      {"'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {std::string_view("\0", 1), "invalid character '\\x00' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\a", "invalid character '\\a' looking for beginning of value"},
      {"\b", "invalid character '\\b' looking for beginning of value"},
      {"\f", "invalid character '\\f' looking for beginning of value"},
      {"\v", "invalid character '\\v' looking for beginning of value"},
      {"\"\x1b\"", "invalid character '\\x1b' in string literal"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\xad", "invalid character '\\u00ad' looking for beginning of value"},
      {"\xa1", "invalid character '\xc2\xa1' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fault(c.body), c.want) << c.body;
}

TEST(ReaderTest, MaxDepth) {
  // Builds balanced brackets: depth 2 with '[' and ']' gives "[[]]".
  const auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // At exactly the limit the syntax check passes, which shows in the fault being about the type.
  // One level more and the fault is about depth instead.
  EXPECT_EQ(Fault(nested(kMaxDepth, '[', ']')), "cannot read array into Entry");
  EXPECT_EQ(Fault(nested(kMaxDepth + 1, '[', ']')), "invalid character '[' exceeded max depth");

  // Deep nesting inside a skipped member is fine up to the limit, and is never recursed.
  std::string objects;
  // The enclosing object counts as one level, so kMaxDepth - 1 objects inside it reach the limit
  // exactly.
  for (size_t i = 0; i < kMaxDepth - 1; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxDepth - 1, '}');
  // The member after the deep value shows that the reader finds its place again once the skipped
  // value is closed.
  EXPECT_EQ(Fault(R"({"zzz":)" + objects + R"(,"kind":"k"})"), "");
  // The extra '[' makes the total kMaxDepth + 1, so the innermost '{' is the byte that goes over.
  EXPECT_EQ(Fault(R"({"zzz":[)" + objects + "]}"), "invalid character '{' exceeded max depth");

  // Far beyond the limit the reader stops at the limit; it must not exhaust the stack.
  EXPECT_EQ(Fault(std::string(1'000'000, '[')), "invalid character '[' exceeded max depth");
}

// The flag says that the body was cut short. Running out of bytes is then blamed on size instead
// of syntax, even for an empty body, which would otherwise give "EOF". "null" is complete at its
// last letter, while "12" might have been the start of "123".
TEST(ReaderTest, TruncatedBody) {
  const struct {
    std::string_view body;
    const char* want;
  } cases[] = {
      // The value does not end within the bytes kept.
      {R"({"kind":"abc)", "request body too large"},
      {"   ", "request body too large"},
      {"", "request body too large"},
      {"[1,2", "request body too large"},
      // A number at the very end could go on.
      {"12", "request body too large"},
      // A value that ends within the bytes kept reads; what follows does not matter.
      {R"({"kind":"abc"}   {"kind":)", ""},
      {"null", ""},
      // A syntax fault within the bytes kept is still that fault.
      {R"({"kind":x)", "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fault(c.body, true), c.want) << c.body;
}

TEST(ReaderTest, OnlyTheFirstValueIsRead) {
  // The rest ranges from nothing to a stray brace and bytes that are not valid JSON; none of it
  // may turn the read into a failure or change kind.
  for (std::string_view rest : {"", " ", "garbage", R"({"kind":"other"})", "}", "\x01\xff"}) {
    Entry e;
    ASSERT_TRUE(Read(std::string(R"({"kind":"first"})") + std::string(rest), false, e)) << rest;
    EXPECT_EQ(e.kind, "first");
  }
  // A top-level scalar ends at the first byte that cannot continue it.
  EXPECT_EQ(Fault("0123"), "cannot read number into Entry");
  // The word is complete before the x, so the fault concerns the type. With "trux" the x comes too
  // early and is a syntax fault.
  EXPECT_EQ(Fault("truex"), "cannot read bool into Entry");
}

TEST(ReaderTest, SyntaxCheckedBeforeAnythingIsStored) {
  // Each value differs both from its default and from the body's, so either a store or a reset
  // would be noticed.
  Entry e{.fiscal_year = 1, .amount = 2, .kind = "k", .active = true, .pct = 3};
  // The fault is the comma before the closing brace, after four well-formed members. A reader that
  // stored as it parsed would have changed them by then.
  auto st = Read(R"({"fiscal_year":2025,"kind":"new","amount":5,"active":false,})", false, e);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(e.fiscal_year, 1);
  EXPECT_EQ(e.kind, "k");
  EXPECT_EQ(e.amount, 2);
  EXPECT_TRUE(e.active);
}

TEST(ReaderTest, MembersAndNames) {
  Entry e = ReadEntry(R"( {"fiscal_year": 2025, "amount": 12.5, "kind": "opex",
                           "active": true, "pct": -3.25} )");
  EXPECT_EQ(e.fiscal_year, 2025);
  EXPECT_EQ(e.amount, 12.5);
  EXPECT_EQ(e.kind, "opex");
  EXPECT_TRUE(e.active);
  // An empty optional does not equal a number, so this also checks that pct was set.
  EXPECT_EQ(e.pct, -3.25);

  const struct {
    std::string_view body;
    int64_t year;
  } names[] = {
      {R"({"FISCAL_YEAR":1})", 1},
      {R"({"Fiscal_Year":2})", 2},
      {R"({"\u0066iscal_year":3})", 3},
      // LONG S folds to 's', DOTLESS I and CAPITAL I WITH DOT to 'i'.
      {"{\"fi\xc5\xbf"
       "cal_year\":4}",
       4},
      {"{\"f\xc4\xb1scal_year\":5}", 5},
      {"{\"F\xc4\xb0SCAL_YEAR\":6}", 6},
      // An exact match wins over an earlier folded one; the last occurrence wins.
      {R"({"fiscal_year":7,"FISCAL_YEAR":8})", 8},
      {R"({"fiscal_year":1,"fiscal_year":2,"fiscal_year":9})", 9},
      // Not the same name: sharp s is not "ss", a longer or shorter name is another name.
      {"{\"fi\xc3\x9f"
       "cal_year\":1}",
       0},
      {R"({"fiscal_yea":1,"fiscal_years":1," fiscal_year":1})", 0},
  };
  for (const auto& c : names) EXPECT_EQ(ReadEntry(c.body).fiscal_year, c.year) << c.body;

  // KELVIN SIGN folds to 'k'.
  EXPECT_EQ(ReadEntry("{\"\xe2\x84\xaaIND\":\"x\"}").kind, "x");
}

TEST(ReaderTest, UnknownMembersAreSkippedButChecked) {
  // The skipped value holds a brace inside a string, and q holds an escaped quote followed by a
  // bracket. Skipping by counting brackets without following strings would lose its place before
  // amount.
  Entry e =
      ReadEntry(R"({"zzz":{"a":[1,{"b":"}"},null,true]},"kind":"x","q":"\"]","amount":-1.5e2})");
  EXPECT_EQ(e.kind, "x");
  EXPECT_EQ(e.amount, -150);
  // An unknown name does not excuse bad syntax in its value.
  EXPECT_EQ(Fault(R"({"zzz":[1,],"kind":"x"})"),
            "invalid character ']' looking for beginning of value");
}

TEST(ReaderTest, NullLeavesValuesAlone) {
  Entry e{.fiscal_year = 1, .amount = 2, .kind = "k", .active = true, .pct = 3};
  ASSERT_TRUE(
      Read(R"({"fiscal_year":null,"amount":null,"kind":null,"active":null,"pct":null})", false, e));
  EXPECT_EQ(e.fiscal_year, 1);
  EXPECT_EQ(e.amount, 2);
  EXPECT_EQ(e.kind, "k");
  EXPECT_TRUE(e.active);
  // Null does not clear an optional either: pct keeps 3 instead of becoming empty.
  EXPECT_EQ(e.pct, 3);

  Entry fresh;
  // Null in place of the whole record is a success that stores nothing, so a caller cannot tell it
  // from {} by the result.
  ASSERT_TRUE(Read(" null ", false, fresh));
  EXPECT_EQ(fresh.fiscal_year, 0);
  EXPECT_EQ(fresh.kind, "");
  EXPECT_FALSE(fresh.pct.has_value());
}

TEST(ReaderTest, TypeMismatches) {
  // The number's text is quoted when the member is numeric but cannot hold it, and left out when
  // the member is of another kind. An integer member goes by how the number is written: 2025.0 and
  // 2e3 are refused although both are whole. 9223372036854775808 is one more than the largest
  // int64_t, and 1e400 is beyond the largest double, about 1.8e308.
  const struct {
    std::string_view body;
    const char* want;
  } cases[] = {
      {R"({"fiscal_year":2025.5})",
       "cannot read number 2025.5 into Entry.fiscal_year of type integer"},
      {R"({"fiscal_year":2025.0})",
       "cannot read number 2025.0 into Entry.fiscal_year of type integer"},
      {R"({"fiscal_year":2e3})", "cannot read number 2e3 into Entry.fiscal_year of type integer"},
      {R"({"fiscal_year":9223372036854775808})",
       "cannot read number 9223372036854775808 into Entry.fiscal_year of type integer"},
      {R"({"fiscal_year":"2025"})", "cannot read string into Entry.fiscal_year of type integer"},
      {R"({"amount":1e400})", "cannot read number 1e400 into Entry.amount of type double"},
      {R"({"amount":-1e400})", "cannot read number -1e400 into Entry.amount of type double"},
      {R"({"pct":1e309})", "cannot read number 1e309 into Entry.pct of type double"},
      {R"({"amount":[1]})", "cannot read array into Entry.amount of type double"},
      {R"({"active":"true"})", "cannot read string into Entry.active of type bool"},
      {R"({"active":1})", "cannot read number into Entry.active of type bool"},
      {R"({"kind":5})", "cannot read number into Entry.kind of type string"},
      {R"({"kind":{"a":1}})", "cannot read object into Entry.kind of type string"},
      {R"({"kind":false})", "cannot read bool into Entry.kind of type string"},
      {"[]", "cannot read array into Entry"},
      {R"("x")", "cannot read string into Entry"},
      {"12", "cannot read number into Entry"},
      {"true", "cannot read bool into Entry"},
      // The first mismatch is reported, after the whole value was read.
      {R"({"kind":1,"active":2,"amount":3})", "cannot read number into Entry.kind of type string"},
      // A syntax fault anywhere beats a mismatch before it.
      {R"({"kind":1,"active":2,})",
       "invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fault(c.body), c.want) << c.body;

  // Members around a mismatch are still stored.
  Entry e;
  // Unlike a syntax fault, a mismatch leaves the record partly filled: the call fails, yet kind
  // holds the new value. Callers must not take a failed read to mean an unchanged record.
  ASSERT_FALSE(Read(R"({"fiscal_year":"x","kind":"k"})", false, e));
  EXPECT_EQ(e.kind, "k");
}

TEST(ReaderTest, Numbers) {
  // The last two rows are the exact ends of int64_t. The lower one has no positive counterpart, so
  // parsing the digits first and negating afterwards would overflow.
  const struct {
    std::string_view body;
    int64_t year;
  } ints[] = {
      {R"({"fiscal_year":2025})", 2025},
      {R"({"fiscal_year":-0})", 0},
      {R"({"fiscal_year":-9223372036854775808})", std::numeric_limits<int64_t>::min()},
      {R"({"fiscal_year":9223372036854775807})", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : ints) EXPECT_EQ(ReadEntry(c.body).fiscal_year, c.year) << c.body;

  // The comparison is exact, so the reader must round to the nearest double. Too large is a fault,
  // but too small becomes zero. In the last row the exponent alone is within range, and it is the
  // zeros before the 1 that push the value below the smallest double.
  const struct {
    std::string_view body;
    double amount;
  } doubles[] = {
      {R"({"amount":12})", 12},
      {R"({"amount":0.1})", 0.1},
      {R"({"amount":-2.5E-3})", -0.0025},
      {R"({"amount":1.7976931348623157e308})", std::numeric_limits<double>::max()},
      {R"({"amount":4.9e-324})", 4.9e-324},
      {R"({"amount":123456789012345678901234567890})", 1.2345678901234568e29},
      // Below the smallest double: the nearest value, zero.
      {R"({"amount":1e-400})", 0},
      {R"({"amount":0.000000000000000000000000000000000000000000001e-300})", 0},
  };
  for (const auto& c : doubles) EXPECT_EQ(ReadEntry(c.body).amount, c.amount) << c.body;
  // Negative zero equals zero in a comparison, so the sign has to be checked by itself.
  EXPECT_TRUE(std::signbit(ReadEntry(R"({"amount":-1e-400})").amount));
  EXPECT_TRUE(std::signbit(ReadEntry(R"({"amount":-0})").amount));
}

TEST(ReaderTest, Strings) {
  const struct {
    std::string_view body;
    // A std::string, since one expected value contains a NUL. Its length of 7 is 1 byte for A, 2
    // for U+00E6, 3 for U+20AC and 1 for the NUL. The pair d83d de00 combines to 0x10000 + (0x3d
    // << 10) + 0x200 = U+1F600, which takes four bytes. Invalid UTF-8 is replaced byte by byte:
    // the cut-off e2 82 gives two U+FFFD, and the encoded surrogate ed a0 80 gives three.
    std::string kind;
  } cases[] = {
      {R"({"kind":"plain"})", "plain"},
      {R"({"kind":""})", ""},
      {R"({"kind":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
      {R"({"kind":"\u0041\u00e6\u20AC\u0000"})", std::string("A\xc3\xa6\xe2\x82\xac\0", 7)},
      {R"({"kind":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
      // Lone surrogates become U+FFFD; the escape after a lone high one is read by itself.
      {R"({"kind":"\ud83d"})", "\xef\xbf\xbd"},
      {R"({"kind":"\ude00x"})", "\xef\xbf\xbdx"},
      {R"({"kind":"\ud83d\u0041"})",
       "\xef\xbf\xbd"
       "A"},
      {R"({"kind":"\ud83d\ud83d\ude00"})", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      // Raw UTF-8 is kept; each byte that is not part of valid UTF-8 becomes U+FFFD.
      {"{\"kind\":\"K\xc3\xb8 \xe2\x82\xac\"}", "K\xc3\xb8 \xe2\x82\xac"},
      {"{\"kind\":\"a\xff\xfe"
       "b\"}",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"{\"kind\":\"\xe2\x82\"}", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"{\"kind\":\"\xed\xa0\x80\"}", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadEntry(c.body).kind, c.kind) << c.body;
}

// Long texts are passed over in steps of several bytes: whatever ends or breaks the plain
// run (a quote, an escape, a control, a byte past ASCII) is found at every offset in them.
TEST(ReaderTest, EveryByteOfALongTextCounts) {
  const std::string plain(19, 'a');
  for (size_t at = 0; at < plain.size(); ++at) {
    const std::string front = plain.substr(0, at), back = plain.substr(at);
    auto entry = [&](std::string_view middle) {
      return "{\"kind\":\"" + front + std::string(middle) + back + "\"}";
    };
    SCOPED_TRACE(at);
    EXPECT_EQ(ReadEntry(entry("\\n")).kind, front + "\n" + back);
    EXPECT_EQ(ReadEntry(entry("\xc3\xa6")).kind, front + "\xc3\xa6" + back);
    EXPECT_EQ(ReadEntry(entry("\xff")).kind, front + "\xef\xbf\xbd" + back);
    EXPECT_EQ(Fault(entry("\x1f")), "invalid character '\\x1f' in string literal");
    // The text ends at its first quote.
    EXPECT_EQ(Fault("[\"" + front + "\"" + back + "\"]"),
              "invalid character 'a' after array element");
  }
}

TEST(ReaderTest, NestedRecordsListsAndTimes) {
  Ledger l;
  ASSERT_TRUE(Read(R"({"title":"t","entries":[{"kind":"a"},null,{"amount":2}],"years":[1,2],
                       "at":"2026-03-20T13:05:09.5+01:00"})",
                   false, l));
  ASSERT_TRUE(l.entries.has_value());
  // Fatal, because the indexing below would go out of bounds on a shorter list.
  ASSERT_EQ(l.entries->size(), 3u);
  EXPECT_EQ((*l.entries)[0].kind, "a");
  // A null element still takes its place in the list, as a record at its defaults.
  EXPECT_EQ((*l.entries)[1].kind, "");
  EXPECT_EQ((*l.entries)[2].amount, 2);
  EXPECT_EQ(l.years, (std::vector<int64_t>{1, 2}));
  using namespace std::chrono;
  // The offset is subtracted to get UTC: 13:05:09.5 at +01:00 is 12:05:09.5. The half second must
  // survive too.
  EXPECT_EQ(l.at, TimePoint(sys_days(year{2026} / 3 / 20)) + hours(12) + minutes(5) + seconds(9) +
                      milliseconds(500));

  Ledger empty;
  ASSERT_TRUE(Read(R"({"entries":[]})", false, empty));
  // An empty list sets the optional, so it stays distinct from a body without entries.
  EXPECT_TRUE(empty.entries.has_value() && empty.entries->empty());

  // A wrong element is reported under the list's name but with the element's type, while a value
  // that is no list at all gives "array of Entry". The timestamp rows cover a day that does not
  // exist, a space in place of the T, and two dates outside the span of signed 64-bit nanoseconds
  // from 1970, which runs from September 1677 to April 2262.
  const struct {
    std::string_view body;
    const char* want;
  } faults[] = {
      {R"({"entries":{}})", "cannot read object into Ledger.entries of type array of Entry"},
      {R"({"entries":[1]})", "cannot read number into Ledger.entries of type Entry"},
      {R"({"entries":[{"amount":"1"}]})", "cannot read string into Entry.amount of type double"},
      {R"({"years":[1.5]})", "cannot read number 1.5 into Ledger.years of type integer"},
      {R"({"at":"2026-02-30T00:00:00Z"})", "cannot read string into Ledger.at of type timestamp"},
      {R"({"at":"2026-03-20 13:05:09"})", "cannot read string into Ledger.at of type timestamp"},
      {R"({"at":"2263-01-01T00:00:00Z"})", "cannot read string into Ledger.at of type timestamp"},
      {R"({"at":"1677-01-01T00:00:00Z"})", "cannot read string into Ledger.at of type timestamp"},
  };
  for (const auto& c : faults) {
    Ledger x;
    auto st = Read(c.body, false, x);
    ASSERT_FALSE(st.has_value()) << c.body;
    EXPECT_EQ(st.error().message, c.want);
  }
}

// Every cut of a valid body is incomplete: the reader must say so and never read past it.
TEST(ReaderTest, EveryPrefixIsIncomplete) {
  // Mixes escapes, a surrogate pair, raw UTF-8, numbers, literals, nesting and a skipped member,
  // so that the cuts fall inside many different states of the parser. The spaces at both ends
  // matter to the counts below.
  const std::string body =
      " {\"title\" : \"a\\\"b\\u00e6\\ud83d\\ude00\xc3\xa6\", \"entries\":[{\"fiscal_year\":-12,"
      "\"amount\":1.5e-3,\"kind\":\"\",\"active\":true,\"pct\":null},{}],\"years\":[ ],"
      "\"zzz\":{\"a\":[false,{},[]]},\"at\":\"2026-03-20T13:05:09Z\"} ";
  Ledger whole;
  // Shows that the body is valid, so each failure in the loop comes from the cut.
  ASSERT_TRUE(Read(body, false, whole));
  const size_t end = body.size() - 1;  // the closing brace ends the value
  // The longest prefix lacks just the closing brace and the space after it. One byte more would be
  // a complete value and would read.
  for (size_t n = 0; n < end; ++n) {
    // A copy, so that the sanitizer sees any read beyond the cut.
    const std::string prefix = body.substr(0, n);
    Ledger l;
    auto st = Read(prefix, false, l);
    ASSERT_FALSE(st.has_value()) << n;
    // Lengths 0 and 1 hold nothing or the leading space; from 2 on the opening brace is there.
    EXPECT_EQ(st.error().message, n <= 1 ? "EOF" : "unexpected EOF") << n;
    // The same bytes marked as cut short must give the size message at every length, including the
    // two that gave "EOF".
    auto truncated = Read(prefix, true, l);
    ASSERT_FALSE(truncated.has_value()) << n;
    EXPECT_EQ(truncated.error().message, "request body too large") << n;
  }
}

}  // namespace
}  // namespace ledvar::json

namespace ledvar::json {
namespace {

// Elements are read one at a time by the rules for one value; a fault names what Read()
// would have said of that element alone.
TEST(ArrayReaderTest, ReadsElementsInTurn) {
  // Opening succeeds although the third and fourth elements do not fit an Entry. Types are checked
  // as each element is read, so the good ones before them can still be used.
  auto r =
      ArrayReader::Open(R"( [{"amount":1.5,"KIND":"a"}, null, {"fiscal_year":"x"}, 7] )", false);
  ASSERT_TRUE(r) << r.error().message;
  Entry e;
  // The result has three outcomes: true for an element read, false at the end, or a fault.
  // Comparing with true rules out the other two.
  ASSERT_EQ(r->Next(e), true);
  EXPECT_EQ(e.amount, 1.5);
  EXPECT_EQ(e.kind, "a");
  Entry n;
  ASSERT_EQ(r->Next(n), true);  // null leaves the element at its zero values
  EXPECT_EQ(n.kind, "");
  Entry bad;
  auto fault = r->Next(bad);
  // Tests whether there is a fault, not the value held. A result holding false, the end of the
  // array, would count as true here, which is why the empty array below is compared with false.
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().message, "cannot read string into Entry.fiscal_year of type integer");
  EXPECT_TRUE(fault.error().IsInvalid());

  auto empty = ArrayReader::Open("[]", false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Next(e), false);
}

TEST(ArrayReaderTest, OpenChecksTheWholeArray) {
  // The faults come from opening, before any element is asked for, even where the first element is
  // complete. Null is refused here, although Read() accepts it for a record.
  const struct {
    std::string_view body;
    bool truncated;
    std::string_view fault;
  } cases[] = {
      {"", false, "EOF"},
      {R"([{"amount":1},)", false, "unexpected EOF"},
      {R"([{"amount":1}, {"amount":2]")", false,
       "invalid character ']' after object key:value pair"},
      {"[1, 2", true, "request body too large"},
      {R"({"amount":1})", false, "cannot read object into array"},
      {"null", false, "cannot read null into array"},
  };
  for (const auto& c : cases) {
    auto r = ArrayReader::Open(c.body, c.truncated);
    // Fatal, since error() may be asked for only when there is no value; a row that opens by
    // mistake ends the test.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.fault) << c.body;
    EXPECT_TRUE(r.error().IsInvalid()) << c.body;
  }
}

}  // namespace
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasurable = false;  // a sanitizer pads and keeps every block
#else
constexpr bool kMemoryMeasurable = true;
#endif

// The peak resident size of this process so far, in bytes.
size_t PeakResident() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return size_t(std::stoull(line.substr(6))) * 1024;
  }
  return 0;
}

// A 64 MiB text member costs about its size once more while it is read, with escapes or
// without: it is never copied as it grows. Measured in a child, whose peak is its own.
TEST(ReadTest, ALargeTextMemberCostsAboutItsSize) {
  if (!kMemoryMeasurable) GTEST_SKIP() << "memory says nothing under a sanitizer";
  constexpr size_t kText = size_t{64} << 20;
  for (const bool escaped : {false, true}) {
    SCOPED_TRACE(escaped ? "with escapes" : "plain");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string body = "{\"kind\":\"";
      body.reserve(kText + 64);
      // One escape in every 64 bytes: the text is put together piece by piece.
      while (body.size() < kText) body += escaped ? std::string(62, 'k') + "\\n" : "kkkk";
      body += "\"}";
      const size_t before = PeakResident();
      Entry e;
      const bool read = Read(body, false, e).has_value() && e.kind.size() > kText / 2;
      const double rise = double(PeakResident() - before) / double(body.size());
      std::printf("%s: a %zu MiB text member: the peak rose by %.2f x the body while read\n",
                  escaped ? "with escapes" : "plain", body.size() >> 20, rise);
      std::fflush(stdout);
      ::_exit(read && rise < 1.2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
}  // namespace ledvar::json
