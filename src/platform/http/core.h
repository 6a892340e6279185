// What all connections of a server share: the I/O contexts, the handler pools, the TLS
// settings and the register of open connections.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/http/handler_pool.h"
#include "platform/http/message.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/stage_times.h"
#include "platform/http/stats.h"
#include "platform/http/tls.h"
#include "platform/mutex.h"

namespace ledvar::http {

class Session;

// What all connections share. Pool tasks keep it alive, so that a handler still running when
// the server goes away can finish without touching freed state.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  // With `io_threads` I/O contexts (at least one), each to be run by a thread of its own;
  // one request in `trace_every` of each traced (0: none).
  ServerCore(Handler h, const Router* r, ServerLimits l, unsigned io_threads,
             uint32_t trace_every = 0);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // The I/O contexts, fixed from construction on.
  size_t ContextCount() const { return contexts_.size(); }
  boost::asio::io_context& ContextAt(size_t i) const { return *contexts_[i]; }
  // Round-robin choice of the I/O context for a new connection: its index.
  size_t NextContext();

  // The TLS settings new connections take, null for plain TCP. Any thread.
  std::shared_ptr<TlsContext> Tls() EXCLUDES(mu_);
  void SetTls(std::shared_ptr<TlsContext> tls) EXCLUDES(mu_);

  // Registers an open connection; false when a stop has begun and it must close at once.
  // `serial` orders the connections by acceptance (NextSerial()).
  bool Add(Session* s, std::weak_ptr<Session> w, uint64_t serial) EXCLUDES(mu_);
  // As a connection is accepted, or made in memory.
  uint64_t NextSerial() { return next_serial_.fetch_add(1, std::memory_order_relaxed); }
  // Up to `n` of the connections that were quiet when last seen (Session::Quiet), the
  // longest open first.
  std::vector<std::weak_ptr<Session>> OldestQuiet(size_t n) EXCLUDES(mu_);
  void Remove(Session* s) EXCLUDES(mu_);
  size_t OpenConnections() EXCLUDES(mu_);
  // Connections accepted whose session has not started on its I/O thread yet: they hold a
  // descriptor that OpenConnections() does not count. Under load many may wait so.
  size_t Unstarted() const { return unstarted_.load(std::memory_order_relaxed); }
  void AddUnstarted() { unstarted_.fetch_add(1, std::memory_order_relaxed); }
  void RemoveUnstarted() { unstarted_.fetch_sub(1, std::memory_order_relaxed); }
  // Connections asked to close to make room that have not closed yet: each will, once its
  // thread has found it quiet, so the limit need not wait for it.
  size_t MakingRoom() const { return making_room_.load(std::memory_order_relaxed); }
  void AddMakingRoom() { making_room_.fetch_add(1, std::memory_order_relaxed); }
  void RemoveMakingRoom() { making_room_.fetch_sub(1, std::memory_order_relaxed); }
  // Connections closed since the start; any thread.
  uint64_t Closed() const { return closed_.load(std::memory_order_relaxed); }
  // Marks the server as stopping and returns the connections open at that moment.
  std::vector<std::weak_ptr<Session>> BeginStop() EXCLUDES(mu_);
  std::vector<std::weak_ptr<Session>> Connections() EXCLUDES(mu_);
  // A slot for a streamed reply, while fewer than the limit are under way; any thread.
  bool TakeStream();
  void GiveBackStream() { streams_.fetch_sub(1, std::memory_order_relaxed); }
  // Set before serving starts.
  void SetStreamLimit(size_t n) { stream_limit_ = n; }
  // Room for a large body of `bytes` while the ones held leave it (limits.max_large_bodies);
  // any thread.
  bool TakeBodyBytes(size_t bytes);
  void GiveBackBodyBytes(size_t bytes) { body_bytes_.fetch_sub(bytes, std::memory_order_relaxed); }

  // Whether BeginStop() has run; read without the lock on every reply.
  bool Stopping() const { return stopping_.load(); }

  const Handler handler;       // serves every request when there is no router
  const Router* const router;  // routes on the I/O thread
  const ServerLimits limits;
  // Handlers of requests that may write, and of those that only read (GET, HEAD). A writer
  // can wait seconds for its turn at the store; a read must never wait for a thread behind
  // such writers. Each guards its own state.
  HandlerPool pool;
  HandlerPool read_pool;
  // Requests counted by route and status: one shard per I/O context, each written by that
  // context's thread only.
  RequestStats stats;
  // The stages of the requests traced, sharded as `stats`.
  StageTimes trace;

 private:
  std::vector<std::weak_ptr<Session>> ConnectionsLocked() REQUIRES(mu_);

  // Set under mu_, so that no connection registers after BeginStop() has listed them.
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> unstarted_{0};
  std::atomic<size_t> making_room_{0};
  std::atomic<uint64_t> closed_{0};
  std::atomic<size_t> streams_{0};
  std::atomic<size_t> body_bytes_{0};
  size_t stream_limit_ = 4;
  Mutex mu_;
  struct Entry {
    std::weak_ptr<Session> session;
    uint64_t serial;  // the order of acceptance
  };
  std::unordered_map<Session*, Entry> sessions_ GUARDED_BY(mu_);
  std::shared_ptr<TlsContext> tls_ GUARDED_BY(mu_);

  // Declared last so that they go first: destroying one releases the connections whose
  // pending operations it still holds, and they unregister above.
  std::atomic<size_t> next_{0};
  std::atomic<uint64_t> next_serial_{0};
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
};

}  // namespace ledvar::http
