#include "database/postgres/placeholders.h"

#include <algorithm>

#include "platform/ascii.h"

namespace ledvar::database {

Translated TranslatePlaceholders(std::string_view sql) {
  Translated out;
  out.sql.reserve(sql.size() + 8);
  size_t i = 0;
  // Copies up to and including the first `end` at or after `from`, or to the end.
  auto copy_through = [&](std::string_view end, size_t from) {
    const size_t at = sql.find(end, from);
    const size_t stop = at == std::string_view::npos ? sql.size() : at + end.size();
    out.sql.append(sql.substr(i, stop - i));
    i = stop;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A doubled quote inside is two quoted runs back to back: the same text either way.
      copy_through(std::string_view(&c, 1), i + 1);
    } else if (c == '-' && sql.substr(i, 2) == "--") {
      copy_through("\n", i + 2);
    } else if (c == '/' && sql.substr(i, 2) == "/*") {
      copy_through("*/", i + 2);
    } else if (c == '?') {
      size_t j = i + 1;
      int n = 0;
      while (j < sql.size() && IsAsciiDigit(sql[j]) && n < 100000) n = n * 10 + (sql[j++] - '0');
      if (j == i + 1) n = out.params + 1;
      out.params = std::max(out.params, n);
      out.sql.append("$").append(std::to_string(n));
      i = j;
    } else {
      out.sql.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace ledvar::database
