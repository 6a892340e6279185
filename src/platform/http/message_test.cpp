/*
 * Runs CharsetIsUtf8() over a table of content types, covering case, quotes, spaces and a charset
 * that is not the first parameter.
 */
#include "platform/http/message.h"

#include <gtest/gtest.h>

namespace ledvar::http {
namespace {

TEST(CharsetIsUtf8, OnlyUtf8AndAsciiOrNoCharset) {
  // An empty text passes because it names no charset, while "charset=" fails because its empty
  // value matches no accepted name.
  const struct {
    const char* content_type;
    bool utf8;
  } cases[] = {
      {"text/csv", true},
      {"", true},
      {"text/csv; charset=utf-8", true},
      {"text/csv;charset=UTF-8", true},
      {"application/json; charset=\"utf-8\"", true},
      {"text/csv; header=present; charset=us-ascii", true},
      {"text/csv; Charset = UTF8", true},
      {"text/csv; charset=utf-16", false},
      {"text/csv; charset=UTF-16LE", false},
      {"application/json; charset=iso-8859-1", false},
      {"text/csv; charset=", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CharsetIsUtf8(c.content_type), c.utf8) << c.content_type;
}

}  // namespace
}  // namespace ledvar::http
