// Statements are written once for both stores with SQLite's placeholders; PostgreSQL numbers
// its own.
#pragma once

#include <string>
#include <string_view>

namespace ledvar::database {

struct Translated {
  std::string sql;  // with $1, $2, ... in place of the placeholders
  int params = 0;   // the highest parameter number used
};

// Rewrites "?" and "?N" as "$n"/"$N", numbered as SQLite numbers them: "?N" is parameter N
// and a bare "?" the one after the highest number so far. Text inside '...', "...", and
// comments is left alone.
Translated TranslatePlaceholders(std::string_view sql);

}  // namespace ledvar::database
