// The whole request path: bytes fed to a real server's session, parsed, routed, handled
// against a real store on a temporary file, and the replies read back.
//
// The server serves the service's own route table (app.h). Each input is one connection held
// in memory (Server::Converse), so that it costs no TCP connection: the client sends the input
// and after it a health check that closes the connection, reads until the server closes its
// side, and closes its own once the server waits for bytes that do not come, so that a request
// left unfinished ends at once. Every input meets the same store, filled at set-up with a
// few records of each kind: it is put back, every table of it, before each input that
// follows one that changed it, so an input replays the same way and costs the same however
// late in a campaign it comes. An input that holds "Authorization" goes to a
// second server, the same service with keys on, where 401 and 403 are replies like any other.
//
// A finding is: a crash or sanitizer report; a handler that throws; a fault the server
// reports about one of its connections; a status no route answers; a failure text that
// only a broken store gives; a reply stream that does not frame; a connection that the
// server never closes (libFuzzer's -timeout).
#include <sqlite3.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/guard.h"
#include "access/keys.h"
#include "app.h"
#include "database/migrate.h"
#include "database/sqlite/sqlite_db.h"
#include "platform/http/diag.h"
#include "platform/http/server.h"

namespace {

using namespace ledvar;
using namespace std::chrono_literals;

[[noreturn]] void Fault(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "server fuzz: %.*s\n  %.*s\n", int(what.size()), what.data(),
               int(detail.size()), detail.data());
  std::abort();
}

// Texts that only a broken store, a lost client or a faulty layer below the handlers give;
// the inputs can bring about every other failure text.
constexpr std::string_view kForeignFailures[] = {
    "database is locked",      "context canceled",   "Scan error",     "sql: expected",
    "more than one statement", "database is closed", "unable to open", "disk I/O",
    "out of memory",
};

// The keys of the keyed server; http.dict holds their Authorization lines.
constexpr std::string_view kWriteKey = "ledvar_fuzzwrite";
constexpr std::string_view kReadKey = "ledvar_fuzzread";

struct Harness {
  std::string dir;
  std::unique_ptr<database::DB> db;
  std::unique_ptr<App> app;
  std::unique_ptr<http::Server> server;
  // The same service with keys on, for the inputs that carry an Authorization header.
  std::unique_ptr<access::Guard> guard;
  std::unique_ptr<App> keyed_app;
  std::unique_ptr<http::Server> keyed_server;
  // Every status a reply may carry, from each service's own lists (App::AllAnswers).
  std::vector<int> answers, keyed_answers;
  sqlite3* raw = nullptr;            // resets the store between inputs
  std::vector<sqlite3_stmt*> reset;  // the statements that do it, prepared once
  int64_t data_version = -1;
};

// Built once and never torn down: the server's threads run until the process ends.
Harness* harness = nullptr;

void RemoveFiles() {
  if (harness == nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(harness->dir, ec);
}

int64_t DataVersion(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    v = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return v;
}

void Exec(sqlite3* db, const char* sql, std::string_view what) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK)
    Fault(what, err != nullptr ? err : "?");
}

// Back to the store as the migration left it, unless nothing was written since the last
// time: one transaction that empties every table and puts back the rows each held at set-up,
// kept aside then. Every table, the trail's and those added later included, so that no input
// meets what the inputs before it wrote and none costs more as a campaign goes on.
void ResetStore(Harness& h) {
  const int64_t v = DataVersion(h.raw);
  if (v == h.data_version) return;
  for (sqlite3_stmt* stmt : h.reset) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) Fault("store reset", sqlite3_errmsg(h.raw));
  }
  // This connection's own commits leave its data_version as it was.
  h.data_version = DataVersion(h.raw);
}

// Keeps a copy of each table's rows aside (sqlite_sequence's too, so that ids start again
// where they did) and makes the statement that puts them back.
void KeepSeeds(Harness& h) {
  std::vector<std::string> tables;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(h.raw,
                         "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                         "(name NOT LIKE 'sqlite\\_%' ESCAPE '\\' OR name = 'sqlite_sequence') "
                         "ORDER BY name",
                         -1, &stmt, nullptr) != SQLITE_OK)
    Fault("list the tables", sqlite3_errmsg(h.raw));
  while (sqlite3_step(stmt) == SQLITE_ROW)
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  if (tables.size() < 5) Fault("the migrated store has too few tables");
  // The tables are emptied in name order, not in that of their references: this connection
  // checks no foreign key, and the rows put back are those that held together at set-up.
  Exec(h.raw, "PRAGMA foreign_keys = OFF", "foreign keys off");
  std::string keep;
  std::vector<std::string> reset = {"BEGIN IMMEDIATE"};
  for (const std::string& t : tables) {
    keep += "CREATE TEMP TABLE \"seed_" + t + "\" AS SELECT * FROM main.\"" + t + "\";";
    reset.push_back("DELETE FROM main.\"" + t + "\"");
  }
  for (const std::string& t : tables)
    reset.push_back("INSERT INTO main.\"" + t + "\" SELECT * FROM temp.\"seed_" + t + "\"");
  reset.emplace_back("COMMIT");
  Exec(h.raw, keep.c_str(), "keep the seeds");
  for (const std::string& sql : reset) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(h.raw, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK)
      Fault("prepare the reset", sqlite3_errmsg(h.raw));
    h.reset.push_back(stmt);
  }
}

// The last request of every input: a health check that ends the connection.
constexpr std::string_view kLast =
    "GET /api/v1/health HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n";

// One request of the store's filling, with its body's length.
std::string Request(std::string_view method, std::string_view target, std::string_view body) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: fuzz\r\n";
  if (!body.empty()) r += "Content-Type: application/json\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return r.append(body);
}

// What every input meets besides the migration's rows, made through the service itself, so
// that an input reaches the paths that need a record without writing it first: a department
// under another, budgets and actuals of two versions and currencies, a rate, a comment, a
// closed period, a version submitted for approval, and the trail of all of it.
void FillStore(Harness& h) {
  const std::string requests[] = {
      Request("PATCH", "/api/v2/departments/PRODUCT", R"({"parent":"ENG"})"),
      Request(
          "POST", "/api/v2/budgets/import",
          R"([{"fiscal_year":2026,"fiscal_period":1,"dept_code":"ENG","gl_code":"4000","amount":1000.5,"currency":"DKK","notes":"q1","version":"original"},
{"fiscal_year":2026,"fiscal_period":2,"dept_code":"PRODUCT","gl_code":"6100","amount":2000,"currency":"DKK","version":"original"},
{"fiscal_year":2026,"fiscal_period":3,"dept_code":"SALES","gl_code":"6300","amount":300.25,"currency":"EUR","version":"original"},
{"fiscal_year":2026,"fiscal_period":1,"dept_code":"ENG","gl_code":"5000","amount":400,"currency":"DKK","version":"forecast_1"}])"),
      Request(
          "POST", "/api/v2/actuals/import",
          R"([{"fiscal_year":2026,"fiscal_period":1,"dept_code":"ENG","gl_code":"4000","amount":1500,"currency":"DKK","source":"ledger"},
{"fiscal_year":2026,"fiscal_period":2,"dept_code":"PRODUCT","gl_code":"6100","amount":1990.1,"currency":"DKK"},
{"fiscal_year":2026,"fiscal_period":1,"dept_code":"SALES","gl_code":"6300","amount":20.5,"currency":"EUR"}])"),
      Request("PUT", "/api/v2/rates/2026/1/EUR", R"({"rate":7.4604})"),
      Request(
          "POST", "/api/v2/comments",
          R"({"fiscal_year":2026,"fiscal_period":1,"department":"ENG","gl_code":"4000","text":"late invoice"})"),
      Request("POST", "/api/v2/periods/2026/2/close", R"({"reason":"reported"})"),
      Request("POST", "/api/v2/approvals/2026/original/submit", ""),
  };
  std::string bytes;
  for (const std::string& r : requests) bytes += r;
  bytes.append(kLast);
  const std::string replies = h.server->Converse(bytes);
  // Each request must have been taken: a status of 2xx on each, and the health check's (no
  // body of these replies holds a status line's start).
  size_t taken = 0;
  for (size_t pos = 0; (pos = replies.find("HTTP/1.1 ", pos)) != std::string::npos; pos += 9) {
    if (replies[pos + 9] != '2') Fault("the store's filling was refused", replies.substr(pos));
    ++taken;
  }
  if (taken != std::size(requests) + 1) Fault("the store's filling went astray", replies);
}

// Each handler answers only what its route's list says; runs on the handler's thread.
void CheckAnswer(std::string_view pattern, int status) {
  const std::span<const int> list = harness->app->Answers(pattern);
  if (std::find(list.begin(), list.end(), status) == list.end())
    Fault("a route answered a status its handler does not list",
          std::string(pattern) + " answered " + std::to_string(status));
}

Harness& SetUp() {
  if (harness != nullptr) return *harness;
  auto* h = new Harness;
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/ledvar-fuzz-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Fault("mkdtemp");
  h->dir = tmpl;
  harness = h;
  std::atexit(RemoveFiles);

  const std::string path = h->dir + "/ledvar.db";
  auto db = database::SqliteDB::Connect(Context::Background(), path);
  if (!db) Fault("connect", db.error().message);
  h->db = std::move(*db);
  if (auto st = database::Migrate(*h->db); !st) Fault("migrate", st.error().message);
  if (sqlite3_open(path.c_str(), &h->raw) != SQLITE_OK) Fault("open", path);
  sqlite3_busy_timeout(h->raw, 5000);
  AppOptions plain;
  plain.on_answer = CheckAnswer;
  h->app = std::make_unique<App>(*h->db, std::move(plain));
  h->answers = h->app->AllAnswers();

  // No wait for bytes outlasts the input, so the limits never run out but on a stall.
  // Requests on one connection run one at a time, so one I/O thread and one handler thread
  // per pool serve them; a handler thread's wait for a next task is kept to a token
  // microsecond, since the next input is always a new connection and the fuzzer's own thread
  // needs the core.
  http::ServerOptions options;
  options.limits.read = 1s;
  options.limits.idle = 1s;
  options.limits.write = 5s;
  options.io_threads = 1;
  options.handler_threads = 1;
  options.handler_spin = 1us;
  auto keys = access::KeySet::Parse("fuzz-write write " + access::Hex(access::Sha256(kWriteKey)) +
                                    "\nfuzz-read read " + access::Hex(access::Sha256(kReadKey)));
  if (!keys) Fault("keys", keys.error().message);
  h->guard = std::make_unique<access::Guard>(std::move(*keys));
  AppOptions keyed;
  keyed.guard = h->guard.get();
  keyed.on_answer = CheckAnswer;
  h->keyed_app = std::make_unique<App>(*h->db, std::move(keyed));
  h->keyed_answers = h->keyed_app->AllAnswers();

  h->server = std::make_unique<http::Server>(h->app->Routes(), options);
  h->keyed_server = std::make_unique<http::Server>(h->keyed_app->Routes(), options);
  FillStore(*h);
  KeepSeeds(*h);
  h->data_version = DataVersion(h->raw);
  return *h;
}

bool StartsWith(std::string_view s, size_t at, std::string_view prefix) {
  return s.size() >= at + prefix.size() && s.compare(at, prefix.size(), prefix) == 0;
}

std::string_view Field(std::string_view head, std::string_view name) {
  for (size_t pos = head.find("\r\n"); pos != head.npos && pos + 2 < head.size();) {
    const size_t end = head.find("\r\n", pos + 2);
    const std::string_view line =
        head.substr(pos + 2, end == head.npos ? head.npos : end - pos - 2);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return v;
    }
    pos = end;
  }
  return {};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The input with JSON's escapes of ASCII characters undone: a text the server echoes from a
// body ("department \"...\" not found") reads as this.
std::string Unescaped(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out.push_back(in[i]);
      continue;
    }
    const char e = in[++i];
    int u = -1;
    if (e == 'u' && i + 4 < in.size()) {
      u = 0;
      for (size_t k = 1; k <= 4 && u >= 0; ++k)
        u = HexDigit(in[i + k]) < 0 ? -1 : u * 16 + HexDigit(in[i + k]);
    }
    if (u >= 0 && u < 0x80) {
      out.push_back(static_cast<char>(u));
      i += 4;
      continue;
    }
    constexpr std::string_view kFrom = "bfnrt", kTo = "\b\f\n\r\t";
    const size_t k = kFrom.find(e);
    out.push_back(k == kFrom.npos ? e : kTo[k]);
  }
  return out;
}

// Whether the client sent `text`, as the server may echo it back.
bool Sent(std::string_view sent, std::string_view text) {
  return sent.find(text) != sent.npos || Unescaped(sent).find(text) != std::string::npos;
}

// A status that some request can get from the service the input went to, and no failure
// text that only a fault can cause unless the client sent that text itself.
void CheckReply(std::string_view sent, int status, std::string_view head, std::string_view body,
                bool keyed) {
  const std::vector<int>& answers = keyed ? harness->keyed_answers : harness->answers;
  if (!std::binary_search(answers.begin(), answers.end(), status))
    Fault(keyed ? "a status no request gets" : "a status no request gets with keys off", head);
  if (status != 500) return;
  for (std::string_view f : kForeignFailures)
    if (body.find(f) != std::string_view::npos && !Sent(sent, f))
      Fault("a failure the input cannot cause", body);
}

// Every reply in the stream has a status line, a Date, and a body that its framing
// delimits. A reply to HEAD states a length but carries no body; it is the one reply
// followed straight by the next status line or by the end of the stream.
void CheckStream(std::string_view sent, std::string_view s, bool keyed) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (!StartsWith(s, pos, "HTTP/1.1 ")) Fault("bytes where a reply should begin", s.substr(pos));
    const size_t end = s.find("\r\n\r\n", pos);
    if (end == s.npos) Fault("a reply header cut short", s.substr(pos));
    const std::string_view head = s.substr(pos, end + 2 - pos);
    pos = end + 4;
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    if (status == 100) continue;
    // Requests refused before routing get a fixed header without Date, ended by the close.
    const bool refused = (status == 400 || status == 431) && Field(head, "Content-Length").empty();
    if (!refused && Field(head, "Date").empty()) Fault("a reply without Date", head);
    const bool bodiless = status == 204 || status == 304;
    const bool next = pos == s.size() || StartsWith(s, pos, "HTTP/1.1 ");
    std::string body;
    if (Field(head, "Transfer-Encoding") == "chunked") {
      for (;;) {
        const size_t eol = s.find("\r\n", pos);
        if (eol == s.npos) Fault("a chunk size cut short", head);
        const size_t n = std::strtoul(std::string(s.substr(pos, eol - pos)).c_str(), nullptr, 16);
        pos = eol + 2;
        if (n == 0) {
          if (!StartsWith(s, pos, "\r\n")) Fault("a chunked body without its end", head);
          pos += 2;
          break;
        }
        if (s.size() < pos + n + 2 || !StartsWith(s, pos + n, "\r\n"))
          Fault("a chunk cut short", head);
        body.append(s.substr(pos, n));
        pos += n + 2;
      }
    } else if (std::string_view cl = Field(head, "Content-Length"); !cl.empty()) {
      const size_t n = std::strtoul(std::string(cl).c_str(), nullptr, 10);
      if (bodiless && n != 0) Fault("a length on a reply that has no body", head);
      if (!next) {
        if (s.size() < pos + n) Fault("a body shorter than its length", head);
        body = s.substr(pos, n);
        pos += n;
      }
    } else if (!bodiless && !next) {
      body = s.substr(pos);  // delimited by the close
      pos = s.size();
    }
    CheckReply(sent, status, head, body, keyed);
  }
}

}  // namespace

// A fault the server reports about one of its connections is a finding, as a crash would
// be; other diagnostics (a failed accept) only say what happened. This definition takes the
// place of the library's.
void ledvar::http::Diag(std::string_view line) {
  if (line.find("fault") != std::string_view::npos ||
      line.find("bad reply") != std::string_view::npos)
    Fault("the server reported", line);
  std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = SetUp();
  ResetStore(h);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // Inputs that name a key go to the keyed server; the others meet the service as it runs
  // without keys, so that the corpus goes on reaching the handlers.
  constexpr std::string_view kAuthorization = "authorization";
  const bool keyed = std::search(bytes.begin(), bytes.end(), kAuthorization.begin(),
                                 kAuthorization.end(), [](char a, char b) {
                                   return std::tolower(static_cast<unsigned char>(a)) == b;
                                 }) != bytes.end();
  bytes.append(kLast);
  const std::string replies = (keyed ? h.keyed_server : h.server)->Converse(bytes);
  CheckStream(bytes, replies, keyed);
  return 0;
}
