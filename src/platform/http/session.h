// One client connection: reads a request, hands it to the handler pool, writes the reply, and
// again while the connection is kept alive.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/context.h"
#include "platform/http/framing.h"
#include "platform/http/handler_pool.h"
#include "platform/http/message.h"
#include "platform/http/request_parser.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/stats.h"
#include "platform/http/target.h"
#include "platform/http/tls.h"
#include "platform/http/transport.h"
#include "platform/mutex.h"

namespace ledvar::http {

class Session;

// What all connections share. Pool tasks keep it alive, so that a handler still running when
// the server goes away can finish without touching freed state.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  // With `io_threads` I/O contexts (at least one), each to be run by a thread of its own.
  ServerCore(Handler h, const Router* r, ServerLimits l, unsigned io_threads);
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
  bool Add(Session* s, std::weak_ptr<Session> w) EXCLUDES(mu_);
  void Remove(Session* s) EXCLUDES(mu_);
  size_t OpenConnections() EXCLUDES(mu_);
  // Marks the server as stopping and returns the connections open at that moment.
  std::vector<std::weak_ptr<Session>> BeginStop() EXCLUDES(mu_);
  std::vector<std::weak_ptr<Session>> Connections() EXCLUDES(mu_);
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

 private:
  std::vector<std::weak_ptr<Session>> ConnectionsLocked() REQUIRES(mu_);

  // Set under mu_, so that no connection registers after BeginStop() has listed them.
  std::atomic<bool> stopping_{false};
  Mutex mu_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_ GUARDED_BY(mu_);
  std::shared_ptr<TlsContext> tls_ GUARDED_BY(mu_);

  // Declared last so that they go first: destroying one releases the connections whose
  // pending operations it still holds, and they unregister above.
  std::atomic<size_t> next_{0};
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
};

// What a handler's thread sent of its reply itself (Session::SendEarly).
struct EarlyReply {
  bool framed = false;  // the reply is framed in the session's buffer, the body moved there
  size_t sent = 0;      // bytes of it already sent
};

class Session : public std::enable_shared_from_this<Session>, public ReplyStream {
 public:
  using tcp = boost::asio::ip::tcp;

  // `shard` is the index of the connection's I/O context; `tls` null for plain TCP.
  Session(ServerCore& core, tcp::socket socket, size_t shard, std::shared_ptr<TlsContext> tls);
  ~Session() override;

  // All three run on the connection's own I/O thread.
  void Start();
  // Graceful stop: an idle connection closes now, a busy one after its reply.
  void Stop();
  // The stop's deadline passed: close whatever the connection is doing.
  void CutOff();

  tcp::socket::executor_type Executor() { return socket_.get_executor(); }
  const std::string& Peer() const { return peer_; }

  // On the handler's thread, once the handler has returned: frames the reply and sends what
  // the socket takes at once, without waiting, so that the client need not wait for the I/O
  // thread to wake before its reply leaves. Sends nothing when the connection is closing,
  // the client has gone or the write limit has passed; the I/O thread then does it all.
  EarlyReply SendEarly(ResponseWriter& w);

  // On the handler's thread, while the handler runs: frames the reply's head when it is the
  // first part, and hands the part to the I/O thread, waiting until it is written.
  bool SendPart(ResponseWriter& w) override;

  // Back on the I/O thread once the handler has returned (or faulted).
  void OnHandled(ResponseWriter w, bool ok, EarlyReply early);

 private:
  enum class Phase { kHandshake, kReading, kIdle, kHandling, kWriting, kLingering, kClosed };
  using Clock = std::chrono::steady_clock;

  void OnHandshake(boost::beast::error_code ec);
  // `limit_from`: when the read limit of this request began to run.
  void DoRead(Clock::time_point limit_from);
  void OnReadHeader(boost::beast::error_code ec);
  // The route check refused the request on its header: answer without reading the body.
  void Refuse(ResponseWriter w);
  void OnContinue(boost::beast::error_code ec);
  void DoReadBody();
  void OnReadBody(boost::beast::error_code ec);
  // The read limit passed: a request whose body is still arriving goes to its handler with
  // the body marked unreadable; anything else closes.
  void OnDeadline();
  void Handle();
  void DoBackgroundRead();
  void OnBackgroundRead(boost::beast::error_code ec, size_t n);
  void Send(ResponseWriter w, EarlyReply early = {});
  bool SendPartOnce(ResponseWriter& w);
  // Writes one part of a streamed reply and tells `done` whether it went.
  void WritePart(const std::shared_ptr<const std::string>& bytes,
                 const std::shared_ptr<std::promise<bool>>& done);
  void Reject(std::string_view status_line, std::string_view body);
  // Writes reply_ but for its first `skip` bytes.
  void Write(Clock::time_point deadline, size_t skip = 0);
  void OnWrite(boost::beast::error_code ec);
  void DoIdle();
  void OnIdle(boost::beast::error_code ec, size_t n);
  void LingerClose();
  void DoDrain();
  void Close();
  void Arm(Clock::time_point deadline);
  void Disarm();
  void Wait(Clock::time_point at);
  // Wraps a completion so that a fault inside it ends this connection only.
  template <class F>
  auto Guarded(F f);

  ServerCore& core_;
  tcp::socket socket_;
  Transport transport_;  // socket_, or TLS over it
  const size_t shard_;
  boost::asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;  // voids a wait that was cancelled or replaced
  Clock::time_point deadline_ = Clock::time_point::max();  // max: no limit runs
  bool timer_pending_ = false;
  Clock::time_point timer_at_{};  // when the pending wait ends
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::kReading;
  std::string peer_;

  // The request in progress.
  bool request_begun_ = false;   // bytes of it have arrived
  bool reading_body_ = false;    // the header is in and the body is being read
  bool body_timed_out_ = false;  // the read limit passed while reading the body
  Clock::time_point started_;    // its header was in
  Clock::time_point write_deadline_;
  size_t route_ = Request::kNoRoute;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = false;
  std::atomic<bool> peer_gone_{false};  // also read by SendEarly()
  bool background_reading_ = false;
  std::optional<std::pair<ResponseWriter, EarlyReply>> pending_reply_;
  // SendEarly() runs off the I/O thread: it sends only while the socket is open, and the
  // socket closes only under this lock, so that it never writes to a reused descriptor.
  Mutex send_mu_;
  bool socket_open_ GUARDED_BY(send_mu_) = true;
  Context ctx_ = Context::Background();
  FramedReply reply_;
  // A streamed reply's framing, fixed with its head on the handler's thread and read by the
  // I/O thread only once the handler has returned.
  bool stream_chunked_ = false;
  bool stream_close_ = false;
  bool stream_failed_ = false;  // a part could not be sent: the reply cannot be completed
};

}  // namespace ledvar::http
