#include "database/postgres/pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "database/postgres/pg_error.h"
#include "database/postgres/placeholders.h"

namespace ledvar::database {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for the server are cut into slices this long, to look at the context between them:
// a Context wakes only its own waiters.
constexpr int kSliceMs = 2;
// Opening a connection gives up after this long, as libpq's connect_timeout would.
constexpr std::chrono::milliseconds kConnectWait{10000};
// After a cancel (or a failure) the server answers at once; a connection that does not
// within this long is given up.
constexpr auto kDrainWait = std::chrono::seconds(10);
// A cursor closed early waits this long for its statement to end by itself before
// cancelling it: a cancel costs the server a new process.
constexpr auto kFinishWait = std::chrono::milliseconds(5);
// Statement texts kept per connection; past this, statements run unnamed. The program's
// texts are far fewer.
constexpr size_t kMaxStatements = 1024;

// Every session reads and writes times in UTC and ISO form, and a write waits at most the
// 5000 ms lock wait for a row another transaction holds.
constexpr const char* kSessionSettings =
    "SET lock_timeout = 5000; SET TimeZone = 'UTC'; SET DateStyle = 'ISO'; "
    "SET client_encoding = 'UTF8'";

// What a TCP connection gets unless its URL says otherwise: a server gone without a word (a
// cut network, a lost machine) is found out by data left unacknowledged for 5 s, or by
// keepalive probes unanswered after 5 s of silence, instead of by TCP's own retries, which
// last a quarter of an hour. libpq leaves a Unix socket alone.
constexpr std::pair<const char*, const char*> kTcpDefaults[] = {
    {"keepalives", "1"},       {"keepalives_idle", "5"},     {"keepalives_interval", "1"},
    {"keepalives_count", "3"}, {"tcp_user_timeout", "5000"},
};

// The SQLSTATE of a write refused by a session that takes none: the server is a standby.
constexpr std::string_view kReadOnlyState = "25006";

constexpr Oid kInt8Oid = 20;
constexpr Oid kFloat8Oid = 701;

// The shortest text that reads back as the same double.
std::string RealText(double d) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

// Polls `fd` for `events` for up to one slice; false on a failed poll.
bool PollSlice(int fd, short events) {
  pollfd p{fd, events, 0};
  const int r = ::poll(&p, 1, kSliceMs);
  return r >= 0 || errno == EINTR;
}

}  // namespace

void PgResultFree::operator()(pg_result* r) const {
  PQclear(r);
}

PgConnection::PgConnection(pg_conn* conn, bool prepare)
    : conn_(conn), cancel_(PQgetCancel(conn)), prepare_(prepare) {}

PgConnection::~PgConnection() {
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
  PQfinish(conn_);
}

namespace {

// One host of a connection string as libpq's own keywords and values, for a connection
// attempt of its own.
struct HostAttempt {
  std::vector<std::string> keywords, values;
};

std::vector<std::string> SplitCommas(const char* s) {
  std::vector<std::string> out;
  if (s == nullptr) return out;
  std::string_view rest(s);
  for (;;) {
    const size_t comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// The hosts of `url` one by one, each with the other settings (nullopt when the string
// cannot be parsed: libpq's own connect then reports why), and the wait for each: its
// connect_timeout, else kConnectWait. libpq moves on to the next host of a list only when a
// connection fails, which an unanswering host in nonblocking mode never does; so each host
// gets its own attempt and its own deadline here, as libpq's blocking connect gives it.
std::optional<std::vector<HostAttempt>> Hosts(const std::string& url,
                                              std::chrono::milliseconds* wait) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (options == nullptr) return std::nullopt;
  const char* host = nullptr;
  const char* hostaddr = nullptr;
  const char* port = nullptr;
  HostAttempt common;
  *wait = kConnectWait;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view key = o->keyword;
    if (key == "host") {
      host = o->val;
    } else if (key == "hostaddr") {
      hostaddr = o->val;
    } else if (key == "port") {
      port = o->val;
    } else {
      if (key == "connect_timeout") {
        int seconds = 0;
        const std::string_view v = o->val;
        if (std::from_chars(v.data(), v.data() + v.size(), seconds).ec == std::errc() &&
            seconds > 0) {
          *wait = std::chrono::seconds(std::max(seconds, 2));  // libpq's least
        }
      }
      common.keywords.emplace_back(key);
      common.values.emplace_back(o->val);
    }
  }
  for (const auto& [key, value] : kTcpDefaults) {
    if (std::find(common.keywords.begin(), common.keywords.end(), key) == common.keywords.end()) {
      common.keywords.emplace_back(key);
      common.values.emplace_back(value);
    }
  }
  const std::vector<std::string> hosts = SplitCommas(host), addrs = SplitCommas(hostaddr),
                                 ports = SplitCommas(port);
  PQconninfoFree(options);
  const size_t n = std::max(hosts.size(), addrs.size());
  std::vector<HostAttempt> out;
  for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) {
    HostAttempt a = common;
    auto add = [&](const char* key, const std::vector<std::string>& list) {
      if (list.empty()) return;
      a.keywords.emplace_back(key);
      a.values.push_back(list.size() == 1 ? list[0] : (i < list.size() ? list[i] : ""));
    };
    add("host", hosts);
    add("hostaddr", addrs);
    add("port", ports);
    out.push_back(std::move(a));
  }
  return out;
}

// Connects to one host; null with libpq's reason (or "context canceled") when it fails.
Result<pg_conn*> ConnectTo(const Context& ctx, const HostAttempt* host, const std::string& url,
                           std::chrono::milliseconds wait, Clock::time_point by) {
  pg_conn* conn = nullptr;
  if (host == nullptr) {
    conn = PQconnectStart(url.c_str());
  } else {
    std::vector<const char*> keys, values;
    for (size_t i = 0; i < host->keywords.size(); ++i) {
      keys.push_back(host->keywords[i].c_str());
      values.push_back(host->values[i].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn = PQconnectStartParams(keys.data(), values.data(), /*expand_dbname=*/0);
  }
  if (conn == nullptr) return Fail(ErrorKind::kIO, "out of memory allocating a connection");
  auto give_up = [&](Error e) {
    PQfinish(conn);
    return std::unexpected(std::move(e));
  };
  const auto deadline = std::min(Clock::now() + wait, by);
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (PQstatus(conn) != CONNECTION_BAD && polled != PGRES_POLLING_OK &&
         polled != PGRES_POLLING_FAILED) {
    if (ctx.Cancelled()) return give_up(CancelledError());
    if (Clock::now() >= deadline) return give_up(Error{"timeout expired", ErrorKind::kUnavailable});
    const short events = polled == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    pollfd p{PQsocket(conn), events, 0};
    const int r = ::poll(&p, 1, kSliceMs);
    if (r < 0 && errno != EINTR)
      return give_up(Error{std::strerror(errno), ErrorKind::kUnavailable});
    if (r > 0) polled = PQconnectPoll(conn);
  }
  if (PQstatus(conn) != CONNECTION_OK) return give_up(PgConnError(conn));
  return conn;
}

}  // namespace

Result<std::unique_ptr<PgConnection>> PgConnection::Open(const Context& ctx, const std::string& url,
                                                         bool prepare, Clock::time_point by) {
  std::chrono::milliseconds wait = kConnectWait;
  const auto hosts = Hosts(url, &wait);
  Result<pg_conn*> conn = Fail(ErrorKind::kUnavailable, "no host to connect to");
  if (!hosts) {
    conn = ConnectTo(ctx, nullptr, url, wait, by);
  } else if (hosts->size() == 1) {
    conn = ConnectTo(ctx, &hosts->front(), url, wait, by);
  } else {
    // The first host that takes the connection (and passes target_session_attrs); the
    // failures of the others, in order, when none does.
    std::string failures;
    for (const HostAttempt& h : *hosts) {
      conn = ConnectTo(ctx, &h, url, wait, by);
      if (conn || conn.error().IsCancelled()) break;
      if (!failures.empty()) failures.append("; ");
      failures.append(conn.error().message);
    }
    if (!conn && !conn.error().IsCancelled()) conn = Fail(ErrorKind::kUnavailable, failures);
  }
  if (!conn) return std::unexpected(conn.error());
  auto give_up = [&](Error e) {
    PQfinish(*conn);
    return std::unexpected(std::move(e));
  };
  if (PQsetnonblocking(*conn, 1) != 0) return give_up(PgConnError(*conn));
  // Notices ("relation already exists, skipping") would go to standard error.
  PQsetNoticeProcessor(
      *conn, [](void*, const char*) {}, nullptr);
  std::unique_ptr<PgConnection> c(new PgConnection(*conn, prepare));
  auto left = kConnectWait;
  if (by != Clock::time_point::max()) {
    left = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now()),
                      std::chrono::milliseconds(1), kConnectWait);
  }
  // A new connection late with its settings is closed, not cancelled.
  c->drop_late_ = true;
  if (auto set = c->Exec(ctx, kSessionSettings, {}, left); !set) {
    return std::unexpected(set.error());
  }
  c->drop_late_ = false;
  return c;
}

bool PgConnection::Broken() const {
  return broken_ || PQstatus(conn_) != CONNECTION_OK;
}

bool PgConnection::InTransaction() const {
  if (unread_) return false;
  const auto st = PQtransactionStatus(conn_);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR || st == PQTRANS_ACTIVE;
}

bool PgConnection::InFailedTransaction() const {
  return PQtransactionStatus(conn_) == PQTRANS_INERROR;
}

bool PgConnection::Closed() {
  if (Broken()) return true;
  if (busy_) return false;
  // Readable while idle: the server's goodbye (an administrator's shutdown), then the end,
  // which only the read after it reports.
  for (int reads = 0; reads < 4 && !Broken(); ++reads) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if (PQconsumeInput(conn_) == 0) broken_ = true;
  }
  return Broken();
}

Error PgConnection::Record(Error e) {
  last_failure_ = e;
  return e;
}

PgConnection::Statement* PgConnection::Lookup(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return &it->second;
  if (statements_.size() >= kMaxStatements) return nullptr;
  Statement s{TranslatePlaceholders(sql).sql, {}};
  return &statements_.emplace(std::string(sql), std::move(s)).first->second;
}

Status PgConnection::Send(const Context& ctx, std::string_view sql, Params params, bool single_row,
                          bool simple) {
  lost_unsent_ = false;
  if (ctx.Cancelled()) return std::unexpected(CancelledError());
  if (PgStream* s = std::exchange(stream_, nullptr)) s->ReadRest();
  ReadUnread();
  if (busy_) Abandon();
  // Outside a transaction, a connection the server closed while it sat idle (a restart, a
  // balancer cutting its sessions) is found out before anything is sent on it.
  if (InTransaction() ? Broken() : Closed()) {
    lost_unsent_ = true;
    return std::unexpected(Record(PgConnError(conn_)));
  }
  int sent = 0;
  if (simple && params.size() == 0) {
    // The statements queued to go with this one lead it in the same text.
    std::string text;
    for (const std::string& a : ahead_) text.append(a).append("; ");
    ahead_.clear();
    text.append(sql);
    sent = PQsendQuery(conn_, text.c_str());
  } else {
    const size_t n = params.size();
    std::vector<std::string> texts(n);
    std::vector<const char*> values(n);
    std::vector<Oid> types(n);
    std::string sig(n, 't');
    size_t i = 0;
    for (const Param& p : params) {
      switch (p.GetKind()) {
        case Param::Kind::kInt:
          texts[i] = std::to_string(p.AsInt());
          types[i] = kInt8Oid;
          sig[i] = 'i';
          break;
        case Param::Kind::kReal:
          texts[i] = RealText(p.AsReal());
          types[i] = kFloat8Oid;
          sig[i] = 'r';
          break;
        case Param::Kind::kText:
          // Text goes as a C string; PostgreSQL's text cannot hold a NUL anyway, and the
          // failure reads as the server's own for a byte its encoding refuses: a store
          // failure (500), as invalid UTF-8 is.
          if (p.AsText().find('\0') != std::string_view::npos) {
            return std::unexpected(
                Record(Error{"invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)",
                             PgKind("22021")}));
          }
          texts[i] = std::string(p.AsText());
          types[i] = 0;  // unknown: the server infers it from the statement
          break;
      }
      values[i] = texts[i].c_str();
      ++i;
    }
    const int count = static_cast<int>(n);
    Statement* stmt = Lookup(sql);
    const std::string uncached = stmt == nullptr ? TranslatePlaceholders(sql).sql : "";
    const std::string& text = stmt == nullptr ? uncached : stmt->text;
    const std::string* name = nullptr;
    if (prepare_ && stmt != nullptr) {
      for (const auto& [types_of, prepared] : stmt->prepared) {
        if (types_of == sig) name = &prepared;
      }
      if (name == nullptr) {
        std::string fresh = "lv" + std::to_string(++next_name_);
        if (PQsendPrepare(conn_, fresh.c_str(), text.c_str(), count, types.data()) == 0) {
          return std::unexpected(Record(PgConnError(conn_)));
        }
        busy_ = true;
        // Lost while being prepared, the statement itself has not been sent.
        if (auto f = Flush(ctx); !f) {
          lost_unsent_ = Broken() && f.error().IsUnavailable();
          return f;
        }
        for (;;) {
          auto res = NextResult(ctx);
          if (!res) {
            lost_unsent_ = Broken() && res.error().IsUnavailable();
            return std::unexpected(res.error());
          }
          if (!*res) break;
        }
        stmt->prepared.emplace_back(sig, std::move(fresh));
        name = &stmt->prepared.back().second;
      }
    }
    // The statements queued to go with this one lead it in one pipeline, which a sync ends.
    if (!ahead_.empty()) {
      if (PQenterPipelineMode(conn_) == 0) return std::unexpected(Record(PgConnError(conn_)));
      pipeline_ = true;
      for (const std::string& a : ahead_) {
        if (PQsendQueryParams(conn_, a.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
          Drop();
          return std::unexpected(Record(PgConnError(conn_)));
        }
        ++ahead_results_;
      }
      ahead_.clear();
    }
    if (name != nullptr) {
      sent = PQsendQueryPrepared(conn_, name->c_str(), count, values.data(), nullptr, nullptr, 0);
    } else {
      sent = PQsendQueryParams(conn_, text.c_str(), count, types.data(), values.data(), nullptr,
                               nullptr, 0);
    }
    if (sent != 0 && pipeline_) sent = PQpipelineSync(conn_);
  }
  if (sent == 0) {
    if (pipeline_) Drop();
    return std::unexpected(Record(PgConnError(conn_)));
  }
  busy_ = true;
  single_row_ = single_row;
  if (single_row && ahead_results_ == 0) PQsetSingleRowMode(conn_);
  return Flush(ctx);
}

void PgConnection::SendWithNext(std::string sql) {
  ahead_.push_back(std::move(sql));
}

// A null ends each statement's results. In a pipeline, the statements sent ahead come first,
// and the sync's own result ends it all.
bool PgConnection::EndOfResults() {
  if (!pipeline_) {
    busy_ = false;
    return true;
  }
  // A pipeline whose connection is lost gives no sync: it ends here.
  if (PQstatus(conn_) != CONNECTION_OK) {
    Drop();
    return true;
  }
  if (ahead_results_ > 0 && --ahead_results_ == 0 && single_row_) PQsetSingleRowMode(conn_);
  return false;
}

void PgConnection::EndPipeline() {
  PQexitPipelineMode(conn_);
  pipeline_ = false;
  ahead_results_ = 0;
  busy_ = false;
}

Status PgConnection::Flush(const Context& ctx) {
  for (;;) {
    const int r = PQflush(conn_);
    if (r == 0) return {};
    if (r < 0) {
      Drop();
      return std::unexpected(Record(PgConnError(conn_)));
    }
    if (ctx.Cancelled() || Clock::now() >= reply_deadline_) {
      // Half a statement is on its way: the connection cannot be used again.
      Drop();
      if (ctx.Cancelled()) return std::unexpected(CancelledError());
      return std::unexpected(
          Record(Error{"postgres: no reply from the server in time", ErrorKind::kUnavailable}));
    }
    // The server may be waiting for its own output to be read before it reads more.
    if (!PollSlice(PQsocket(conn_), POLLOUT | POLLIN) || PQconsumeInput(conn_) == 0) {
      Drop();
      return std::unexpected(Record(PgConnError(conn_)));
    }
  }
}

Status PgConnection::AwaitInput(const Context& ctx) {
  while (PQisBusy(conn_) != 0) {
    if (ctx.Cancelled()) return std::unexpected(CancelledError());
    if (Clock::now() >= reply_deadline_) {
      return std::unexpected(
          Record(Error{"postgres: no reply from the server in time", ErrorKind::kUnavailable}));
    }
    if (!PollSlice(PQsocket(conn_), POLLIN) || PQconsumeInput(conn_) == 0) {
      Drop();
      return std::unexpected(Record(PgConnError(conn_)));
    }
  }
  return {};
}

Result<PgResult> PgConnection::NextResult(const Context& ctx) {
  while (busy_) {
    if (auto st = AwaitInput(ctx); !st) {
      if (busy_ && drop_late_) {
        Drop();
      } else if (busy_) {  // cancelled or out of time, not lost
        Cancel();
        if (!Drain(Clock::now() + kDrainWait)) Drop();
      }
      failure_.reset();
      return std::unexpected(st.error());
    }
    PgResult res(PQgetResult(conn_));
    if (!res) {
      if (EndOfResults()) break;
      continue;
    }
    const ExecStatusType status = PQresultStatus(res.get());
    switch (status) {
      case PGRES_TUPLES_OK:
      case PGRES_SINGLE_TUPLE:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        // The results of the statements sent ahead are not the caller's.
        if (!failure_ && ahead_results_ == 0) return res;
        break;  // after a failure, the rest is only read off
      case PGRES_PIPELINE_SYNC:
        EndPipeline();
        break;
      case PGRES_PIPELINE_ABORTED:
        break;  // not run, after the failure of one before it, which is the one reported
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
        if (!failure_) {
          failure_ = Record(PgResultError(res.get(), conn_));
          // A session that refuses writes is on a standby (a demoted leader, say): no later
          // write on it can succeed, so it is not given back to the pool.
          const char* code = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
          if (code != nullptr && code == kReadOnlyState) broken_ = true;
        }
        break;
      default:
        // COPY and the like: no statement of this program asks for them.
        Drop();
        return std::unexpected(
            Record(Error{std::string("postgres: unexpected result ") + PQresStatus(status),
                         ErrorKind::kInternal}));
    }
  }
  if (failure_) {
    Error e = std::move(*failure_);
    failure_.reset();
    return std::unexpected(std::move(e));
  }
  return PgResult();
}

Result<ExecResult> PgConnection::Exec(const Context& ctx, std::string_view sql, Params params,
                                      std::chrono::milliseconds reply_wait) {
  struct Limit {
    explicit Limit(Clock::time_point& d, std::chrono::milliseconds wait) : deadline(d) {
      if (wait != std::chrono::milliseconds::max()) deadline = Clock::now() + wait;
    }
    ~Limit() { deadline = Clock::time_point::max(); }
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;
    Clock::time_point& deadline;
  } limit(reply_deadline_, reply_wait);
  if (auto st = Send(ctx, sql, params, /*single_row=*/false, /*simple=*/true); !st) {
    return std::unexpected(st.error());
  }
  ExecResult out;
  for (;;) {
    auto res = NextResult(ctx);
    if (!res) return std::unexpected(res.error());
    if (!*res) return out;
    pg_result* r = res->get();
    out.rows_affected = std::strtoll(PQcmdTuples(r), nullptr, 10);
  }
}

Status PgConnection::CheckWritable(const Context& ctx, Clock::time_point by) {
  struct Late {
    Late(PgConnection& c, Clock::time_point by) : c(c) {
      c.reply_deadline_ = by;
      c.drop_late_ = true;
    }
    ~Late() {
      c.reply_deadline_ = Clock::time_point::max();
      c.drop_late_ = false;
    }
    Late(const Late&) = delete;
    Late& operator=(const Late&) = delete;
    PgConnection& c;
  } late(*this, by);
  if (auto st = Send(ctx, "SHOW transaction_read_only", {}, /*single_row=*/false, true); !st) {
    return st;
  }
  bool read_only = true;
  for (;;) {
    auto res = NextResult(ctx);
    if (!res) return std::unexpected(res.error());
    if (!*res) break;
    pg_result* r = res->get();
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
      read_only = std::string_view(PQgetvalue(r, 0, 0)) != "off";
    }
  }
  if (!read_only) return {};
  broken_ = true;
  return std::unexpected(
      Record(Error{"postgres: the server takes no writes", ErrorKind::kUnavailable}));
}

void PgConnection::Cancel() {
  char err[256];
  // Not sent: the statement runs on, and the drain's wait decides.
  if (cancel_ != nullptr) (void)PQcancel(cancel_, err, sizeof err);
}

void PgConnection::Drop() {
  broken_ = true;
  busy_ = false;
  pipeline_ = false;
  ahead_results_ = 0;
  ahead_.clear();
}

bool PgConnection::Drain(Clock::time_point deadline) {
  while (busy_) {
    while (PQisBusy(conn_) != 0) {
      if (Clock::now() >= deadline) return false;
      if (!PollSlice(PQsocket(conn_), POLLIN) || PQconsumeInput(conn_) == 0) {
        Drop();
        return true;
      }
    }
    PgResult res(PQgetResult(conn_));
    if (!res) {
      (void)EndOfResults();
    } else if (PQresultStatus(res.get()) == PGRES_PIPELINE_SYNC) {
      EndPipeline();
    }
  }
  return true;
}

void PgConnection::SendUnread(std::string_view sql) {
  if (!Send(Context::Background(), sql, {}, /*single_row=*/false, /*simple=*/true)) {
    if (busy_) Drop();
    return;
  }
  unread_ = true;
}

void PgConnection::ReadUnread() {
  if (!std::exchange(unread_, false)) return;
  // The reply was on its way when the statement was sent: it is waited for as a drain is.
  if (!Drain(Clock::now() + kDrainWait)) Drop();
}

void PgConnection::Abandon() {
  if (!busy_ || Drain(Clock::now() + kFinishWait)) return;
  Cancel();
  if (!Drain(Clock::now() + kDrainWait)) Drop();
}

}  // namespace ledvar::database
