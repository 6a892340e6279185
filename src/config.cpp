#include "config.h"

#include <charconv>
#include <cstdlib>
#include <expected>
#include <vector>

#include "platform/currency.h"
#include "platform/strconv.h"

namespace ledvar {
namespace {

constexpr std::string_view kHidden = "xxxxx";
constexpr size_t kMaxPoolSize = 1000;
constexpr size_t kMaxConnections = 1'000'000;
constexpr size_t kMaxTraceEvery = 1'000'000;
// Descriptors kept from the connection limit: the store's files and connections, the log,
// the listening sockets, the keys and TLS files at a reload.
constexpr size_t kDescriptorReserve = 256;

std::string Lookup(EnvLookup lookup, const char* name, std::string_view fallback) {
  const char* v = lookup(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// A whole number from 1 to `most`, or the fallback when empty.
std::expected<size_t, std::string> Count(std::string_view name, std::string_view text,
                                         size_t fallback, size_t most) {
  if (text.empty()) return fallback;
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0 || n > most) {
    return std::unexpected(std::string(name) + " must be a whole number from 1 to " +
                           std::to_string(most) + ", not \"" + std::string(text) + "\"");
  }
  return n;
}

std::expected<size_t, std::string> PoolSize(std::string_view text, size_t fallback) {
  if (text.empty()) return fallback;
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0 || n > kMaxPoolSize) {
    return std::unexpected("LEDVAR_DB_POOL_SIZE must be a whole number from 1 to " +
                           std::to_string(kMaxPoolSize) + ", not \"" + std::string(text) + "\"");
  }
  return n;
}

// "a.example, b.example:8080" -> its names, lower case; empty entries are dropped.
std::vector<std::string> HostList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t comma = std::min(text.find(','), text.size());
    std::string_view entry = text.substr(0, comma);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (!entry.empty()) {
      std::string host(entry);
      for (char& ch : host) ch = ch >= 'A' && ch <= 'Z' ? char(ch + 32) : ch;
      out.push_back(std::move(host));
    }
    text.remove_prefix(std::min(comma + 1, text.size()));
  }
  return out;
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

const char* ProcessEnv(const char* name) {
  return std::getenv(name);
}

Config ReadConfig(EnvLookup lookup) {
  Config c;
  c.port = Lookup(lookup, "PORT", c.port);
  c.db_path = Lookup(lookup, "DB_PATH", c.db_path);
  c.database_url = Lookup(lookup, "DATABASE_URL", "");
  c.keys_file = Lookup(lookup, "LEDVAR_KEYS_FILE", "");
  c.tls_cert = Lookup(lookup, "LEDVAR_TLS_CERT", "");
  c.tls_key = Lookup(lookup, "LEDVAR_TLS_KEY", "");
  c.allowed_hosts = HostList(Lookup(lookup, "LEDVAR_ALLOWED_HOSTS", ""));
  if (const std::string start = Lookup(lookup, "LEDVAR_FISCAL_YEAR_START", ""); !start.empty()) {
    auto month = strconv::ParseInt(start);
    if (!month || *month < 1 || *month > 12 || start[0] == '+') {
      c.invalid = ConfigError{
          "invalid fiscal year start",
          "LEDVAR_FISCAL_YEAR_START must be a month from 1 to 12, not " + strconv::Quote(start)};
      return c;
    }
    c.fiscal_year_start = static_cast<int>(*month);
  }
  c.reporting_currency = Lookup(lookup, "LEDVAR_REPORTING_CURRENCY", c.reporting_currency);
  if (!currency::IsListed(c.reporting_currency)) {
    c.invalid = ConfigError{"invalid reporting currency",
                            "LEDVAR_REPORTING_CURRENCY must be a currency code of ISO 4217, not " +
                                strconv::Quote(c.reporting_currency)};
    return c;
  }
  if (c.tls_cert.empty() != c.tls_key.empty()) {
    c.invalid = ConfigError{"failed to load TLS",
                            "LEDVAR_TLS_CERT and LEDVAR_TLS_KEY must be set together"};
    return c;
  }
  if (c.UsesPostgres()) {
    auto size = PoolSize(Lookup(lookup, "LEDVAR_DB_POOL_SIZE", ""), c.db_pool_size);
    if (!size) {
      c.invalid = ConfigError{"failed to open database", size.error()};
      return c;
    }
    c.db_pool_size = *size;
  }
  auto connections = Count("LEDVAR_MAX_CONNECTIONS", Lookup(lookup, "LEDVAR_MAX_CONNECTIONS", ""),
                           0, kMaxConnections);
  if (!connections) {
    c.invalid = ConfigError{"invalid configuration", connections.error()};
    return c;
  }
  c.max_connections = *connections;
  auto trace_every =
      Count("LEDVAR_TRACE_EVERY", Lookup(lookup, "LEDVAR_TRACE_EVERY", ""), 0, kMaxTraceEvery);
  if (!trace_every) {
    c.invalid = ConfigError{"invalid configuration", trace_every.error()};
    return c;
  }
  c.trace_every = uint32_t(*trace_every);
  return c;
}

size_t Config::MaxConnections(size_t descriptors) const {
  if (max_connections > 0) return max_connections;
  const size_t reserve = kDescriptorReserve + (UsesPostgres() ? db_pool_size : 0);
  return descriptors > reserve ? descriptors - reserve : 1;
}

std::string Config::StoreLogName() const {
  return database_url.empty() ? db_path : RedactPassword(database_url);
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

}  // namespace ledvar
