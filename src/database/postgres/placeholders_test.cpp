/*
 * Runs a table of statements through TranslatePlaceholders and compares both the rewritten text
 * and the highest parameter number, over bare and numbered placeholders, quoted text and comments.
 */
#include "database/postgres/placeholders.h"

#include <gtest/gtest.h>

namespace ledvar::database {
namespace {

TEST(PlaceholdersTest, TranslatesAsSQLiteNumbers) {
  struct Case {
    std::string_view in;
    std::string_view out;
    int params;
  };
  // The number is the highest one used, not a count: "?10" alone gives 10, and "?1, ?, ?1" gives
  // 2. An unclosed quote runs to the end, so its question mark stays.
  const Case cases[] = {
      {"SELECT 1", "SELECT 1", 0},
      {"a = ? AND b = ?", "a = $1 AND b = $2", 2},
      {"?2 < ?1", "$2 < $1", 2},
      // A bare ? follows the highest number used so far.
      {"?3 = '' OR d.code = ?3 AND x = ?", "$3 = '' OR d.code = $3 AND x = $4", 4},
      {"?1, ?, ?1", "$1, $2, $1", 2},
      {"?10", "$10", 10},
      // Quoted text and comments keep their question marks.
      {"x = '?' AND y = ?", "x = '?' AND y = $1", 1},
      {"x = 'it''s ?' AND y = ?", "x = 'it''s ?' AND y = $1", 1},
      {R"(SELECT "a?b" FROM t WHERE c = ?)", R"(SELECT "a?b" FROM t WHERE c = $1)", 1},
      {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2},
      {"SELECT /* ? */ ?", "SELECT /* ? */ $1", 1},
      {"x = 'unterminated ?", "x = 'unterminated ?", 0},
  };
  for (const auto& c : cases) {
    const Translated t = TranslatePlaceholders(c.in);
    EXPECT_EQ(t.sql, c.out) << c.in;
    EXPECT_EQ(t.params, c.params) << c.in;
  }
}

}  // namespace
}  // namespace ledvar::database
