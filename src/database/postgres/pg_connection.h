// One libpq connection: opened with the session settings every statement relies on, its
// statements prepared once and run with their parameters as text, and every wait for the
// server bounded by the caller's context (which cancels the statement on the server).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/db.h"
#include "platform/context.h"
#include "platform/error.h"

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace ledvar::database {

struct PgResultFree {
  void operator()(pg_result* r) const;
};
using PgResult = std::unique_ptr<pg_result, PgResultFree>;

// Rows being read from a connection as they arrive. Before another statement is sent on the
// connection (a query inside a transaction while a cursor is open), the rows still to come
// must be read off it into memory.
class PgStream {
 public:
  virtual void ReadRest() = 0;

 protected:
  ~PgStream() = default;
};

class PgConnection {
 public:
  // Connects and applies the session settings. `prepare` false runs every statement unnamed
  // (parsed and planned each time), as a pooler that hands sessions around needs. A TCP
  // connection gets keepalives and a send timeout unless `url` sets its own, so that a server
  // that vanished without a word is found out within seconds. Nothing waits past `by`.
  // Failures are libpq's message (kUnavailable), or "context canceled".
  static Result<std::unique_ptr<PgConnection>> Open(
      const Context& ctx, const std::string& url, bool prepare,
      std::chrono::steady_clock::time_point by = std::chrono::steady_clock::time_point::max());
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Sends one statement with its parameters (copied before this returns). Its results are
  // then read with NextResult(): with `single_row`, one result per row as rows arrive.
  // Without parameters and rows wanted (Exec), the text may hold several statements.
  Status Send(const Context& ctx, std::string_view sql, Params params, bool single_row,
              bool simple = false);
  // The next result of the statement sent; null after the last. A failed statement's
  // failure is returned once the statement's results are all read. When `ctx` ends first,
  // the statement is cancelled on the server, its results read and dropped, and this gives
  // "context canceled".
  Result<PgResult> NextResult(const Context& ctx);

  // Runs a statement to its end: the rows it changed.
  // `reply_wait` bounds the wait for the server, for the statements that must end even when
  // the caller's context never does (a COMMIT, a ping): past it, the statement is cancelled
  // and the call fails as I/O.
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, Params params,
                          std::chrono::milliseconds reply_wait = std::chrono::milliseconds::max());

  // Queues a statement without parameters or rows whose reply nobody needs before the next
  // statement's (a savepoint, the BEGIN of reads): it goes out with the connection's next
  // statement, in the same round trip, and its failure is that statement's.
  void SendWithNext(std::string sql);
  // A statement queued by SendWithNext() waits for the next one.
  bool HasQueued() const { return !ahead_.empty(); }

  // Sends a statement whose reply nobody waits for (the COMMIT that ends reads): from here
  // the connection counts as idle and outside any transaction, and the reply is read off
  // before its next statement is sent. A connection lost meanwhile shows then, as one lost
  // while idle. A failure to send leaves the connection Broken().
  void SendUnread(std::string_view sql);

  // Asks whether the session takes writes, waiting for the server until `by`. A read-only
  // server (a standby, a demoted leader) fails as unavailable and the connection is given up;
  // past `by` it is given up as well, rather than a cancel being sent to a server that may be
  // out of reach.
  Status CheckWritable(const Context& ctx, std::chrono::steady_clock::time_point by);

  // Ends the statement in progress without reading its rows: it may finish within a few
  // milliseconds, else it is cancelled. Leaves the connection free, or Broken().
  void Abandon();

  // A statement's results are not all read yet (but for a reply nobody waits for).
  bool Busy() const { return busy_ && !unread_; }
  // The connection is lost or in a state it cannot leave; it must not be reused.
  bool Broken() const;
  // Inside BEGIN ... COMMIT, and whether a failed statement has aborted that transaction.
  bool InTransaction() const;
  bool InFailedTransaction() const;
  // Whether the server has ended the idle connection (a restart): a look at the socket,
  // without waiting.
  bool Closed();
  // The last Send() failed because the connection was lost before any of its statement left
  // this process: it did not run, and may be sent again on another connection.
  bool LostUnsent() const { return lost_unsent_; }
  // The failure of the last failed statement.
  const Error& LastFailure() const { return last_failure_; }

  void SetStream(PgStream* s) { stream_ = s; }
  PgStream* Stream() const { return stream_; }

 private:
  // A statement's text for the server and the names it is prepared under, by parameter
  // types (a statement called with an integer here and a real there is prepared twice).
  struct Statement {
    std::string text;
    std::vector<std::pair<std::string, std::string>> prepared;  // types, name
  };
  struct TransparentHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  explicit PgConnection(pg_conn* conn, bool prepare);
  // Waits until a result can be read without blocking; false on a lost connection.
  Status AwaitInput(const Context& ctx);
  Status Flush(const Context& ctx);
  // A null result read: true when it ends the statement's results, false when more follow
  // (in a pipeline: the next statement's, or the sync's).
  bool EndOfResults();
  // The sync's result read: the pipeline is over.
  void EndPipeline();
  // Reads off the reply of a statement sent by SendUnread(), if any.
  void ReadUnread();
  // Reads and drops the results of the statement in progress; false when `deadline` comes
  // first.
  bool Drain(std::chrono::steady_clock::time_point deadline);
  void Cancel();
  // The connection is given up: nothing more is read from it.
  void Drop();
  // The statement's cached text, or null when the cache is full.
  Statement* Lookup(std::string_view sql);
  Error Record(Error e);

  pg_conn* conn_;
  pg_cancel* cancel_ = nullptr;
  const bool prepare_;
  bool busy_ = false;
  bool unread_ = false;             // the statement in progress was sent by SendUnread()
  std::vector<std::string> ahead_;  // queued by SendWithNext(), not sent yet
  bool pipeline_ = false;           // the statement in progress went in a pipeline
  int ahead_results_ = 0;           // statements sent ahead of it whose results are unread
  bool single_row_ = false;         // the statement in progress streams its rows
  bool broken_ = false;
  bool lost_unsent_ = false;
  // A statement out of time is given up with its connection instead of cancelled.
  bool drop_late_ = false;
  // Set by Exec()'s `reply_wait`.
  std::chrono::steady_clock::time_point reply_deadline_ =
      std::chrono::steady_clock::time_point::max();
  std::optional<Error> failure_;  // a failed result read, returned once the rest is read
  Error last_failure_;
  PgStream* stream_ = nullptr;
  std::unordered_map<std::string, Statement, TransparentHash, std::equal_to<>> statements_;
  uint64_t next_name_ = 0;
};

}  // namespace ledvar::database
