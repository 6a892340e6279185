// The process's settings, all from the environment and read once at start: every variable,
// its default and the text of its failure are here, and the store, the server and the
// subcommands take what they need from the one Config. An empty value counts as unset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledvar {

// A setting that cannot be used: the log message the start reports it under, and why.
struct ConfigError {
  std::string log_message;
  std::string text;
};

struct Config {
  std::string port = "8080";          // PORT; "0" lets the system choose
  std::string db_path = "ledvar.db";  // DB_PATH; the SQLite file
  std::string database_url;           // DATABASE_URL; when set, PostgreSQL is the store
  size_t db_pool_size = 16;           // LEDVAR_DB_POOL_SIZE; PostgreSQL connections at most
  std::string keys_file;              // LEDVAR_KEYS_FILE; when set, the API needs a key
  std::string tls_cert;               // LEDVAR_TLS_CERT; with LEDVAR_TLS_KEY, HTTPS only
  std::string tls_key;                // LEDVAR_TLS_KEY
  // LEDVAR_ALLOWED_HOSTS: the Host names requests may carry, comma-separated, each with or
  // without a port; empty allows every host.
  std::vector<std::string> allowed_hosts;
  // LEDVAR_MAX_CONNECTIONS: client connections open at once; 0 when unset, for what the
  // descriptor limit leaves (MaxConnections()).
  size_t max_connections = 0;
  int fiscal_year_start = 1;  // LEDVAR_FISCAL_YEAR_START: the calendar month of period 1
  // LEDVAR_TRACE_EVERY: one request in this many of each I/O thread is traced stage by
  // stage for the metrics reply; 0 when unset, for none.
  uint32_t trace_every = 0;
  // LEDVAR_REPORTING_CURRENCY: the ISO 4217 code that the client API's reports convert every
  // figure into.
  std::string reporting_currency = "DKK";

  // The first setting that the server cannot use, if any: the server refuses to start with
  // it; a subcommand reads only the settings it needs, which are never refused.
  std::optional<ConfigError> invalid;

  bool UsesPostgres() const { return !database_url.empty(); }
  bool UsesTls() const { return !tls_cert.empty(); }
  // The connection limit in force: the setting, else the descriptor limit `descriptors` less
  // the store's and a reserve.
  size_t MaxConnections(size_t descriptors) const;
  // The store as the log names it: the file, or the URL with any password as "xxxxx".
  std::string StoreLogName() const;
};

// Looks up one variable: the process's environment (ProcessEnv) outside tests.
using EnvLookup = const char* (*)(const char* name);
const char* ProcessEnv(const char* name);

// Reads every setting. A setting is checked only where it is used: the pool size only with
// DATABASE_URL, so a value that the chosen store ignores never stops a start.
Config ReadConfig(EnvLookup lookup = ProcessEnv);

// `url` (a libpq URI or key=value string) with the value of its password replaced.
std::string RedactPassword(std::string_view url);

}  // namespace ledvar
