#include "store.h"

#include <charconv>

#include "commands.h"
#include "database/postgres/postgres_db.h"
#include "database/sqlite_db.h"
#include "platform/ascii.h"

namespace ledvar {
namespace {

constexpr std::string_view kHidden = "xxxxx";
constexpr size_t kMaxPoolSize = 1000;

Result<size_t> PoolSize(std::string_view text) {
  database::PostgresOptions defaults;
  if (text.empty()) return defaults.pool_size;
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0 || n > kMaxPoolSize) {
    return Fail(ErrorKind::kInvalid, "LEDVAR_DB_POOL_SIZE must be a whole number from 1 to " +
                                         std::to_string(kMaxPoolSize) + ", not \"" +
                                         std::string(text) + "\"");
  }
  return n;
}

// Replaces the value that follows every "password=" (a key=value word or a URI parameter).
void HideParameter(std::string& s, bool uri) {
  constexpr std::string_view kKey = "password";
  for (size_t at = 0; (at = s.find(kKey, at)) != std::string::npos; at += kKey.size()) {
    const bool starts_word = at == 0 || s[at - 1] == ' ' || s[at - 1] == '?' || s[at - 1] == '&';
    size_t eq = at + kKey.size();
    while (!uri && eq < s.size() && s[eq] == ' ') ++eq;
    if (!starts_word || eq >= s.size() || s[eq] != '=') continue;
    size_t begin = eq + 1;
    while (!uri && begin < s.size() && s[begin] == ' ') ++begin;
    size_t end = begin;
    if (uri) {
      while (end < s.size() && s[end] != '&' && s[end] != '#') ++end;
    } else if (end < s.size() && s[end] == '\'') {
      for (++end; end < s.size() && s[end] != '\''; ++end) {
        if (s[end] == '\\') ++end;
      }
      if (end < s.size()) ++end;
    } else {
      while (end < s.size() && s[end] != ' ') ++end;
    }
    s.replace(begin, end - begin, kHidden);
  }
}

}  // namespace

StoreSettings StoreSettingsFromEnv() {
  StoreSettings s;
  s.db_path = EnvOr("DB_PATH", "ledvar.db");
  s.database_url = EnvOr("DATABASE_URL", "");
  s.pool_size = EnvOr("LEDVAR_DB_POOL_SIZE", "");
  return s;
}

std::string StoreLogName(const StoreSettings& s) {
  return s.database_url.empty() ? s.db_path : RedactPassword(s.database_url);
}

std::string RedactPassword(std::string_view url) {
  std::string s(url);
  const bool uri = s.starts_with("postgresql://") || s.starts_with("postgres://");
  if (uri) {
    // postgresql://user:secret@host/...: the user information ends at the authority's last @.
    const size_t authority = s.find("://") + 3;
    const size_t authority_end = std::min(s.find_first_of("/?#", authority), s.size());
    const size_t at = s.rfind('@', authority_end);
    if (at != std::string::npos && at >= authority) {
      const size_t colon = s.find(':', authority);
      if (colon < at) s.replace(colon + 1, at - colon - 1, kHidden);
    }
  }
  HideParameter(s, uri);
  return s;
}

Result<std::unique_ptr<database::DB>> OpenStore(const Context& ctx, const StoreSettings& s) {
  if (s.database_url.empty()) {
    auto db = database::SqliteDB::Connect(ctx, s.db_path);
    if (!db) return std::unexpected(db.error());
    return std::unique_ptr<database::DB>(std::move(*db));
  }
  auto size = PoolSize(s.pool_size);
  if (!size) return std::unexpected(size.error());
  database::PostgresOptions options;
  options.pool_size = *size;
  auto db = database::PostgresDB::Connect(ctx, s.database_url, options);
  if (!db) return std::unexpected(db.error());
  return std::unique_ptr<database::DB>(std::move(*db));
}

}  // namespace ledvar
