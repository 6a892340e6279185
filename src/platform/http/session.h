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
#include <memory>
#include <mutex>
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
#include "platform/http/target.h"

namespace ledvar::http {

class Session;

// What all connections share. Pool tasks keep it alive, so that a handler still running when
// the server goes away can finish without touching freed state.
struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(Handler h, const Router* r, ServerLimits l)
      : handler(std::move(h)), router(r), limits(l) {}
  ~ServerCore();

  // Round-robin choice of the I/O context for a new connection.
  boost::asio::io_context& nextContext();

  // Registers an open connection; false when a stop has begun and it must close at once.
  bool add(Session* s, std::weak_ptr<Session> w);
  void remove(Session* s);
  size_t openConnections();
  // Marks the server as stopping and returns the connections open at that moment.
  std::vector<std::weak_ptr<Session>> beginStop();
  std::vector<std::weak_ptr<Session>> connections();

  const Handler handler;  // serves every request when there is no router
  const Router* router;   // routes on the I/O thread
  const ServerLimits limits;
  std::atomic<bool> stopping{false};
  HandlerPool pool;

  std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  // Declared last so that they go first: destroying one releases the connections whose
  // pending operations it still holds, and they unregister above.
  std::atomic<size_t> next{0};
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
};

// What a handler's thread sent of its reply itself (Session::sendEarly).
struct EarlyReply {
  bool framed = false;  // the reply is framed in the session's buffer, the body moved there
  size_t sent = 0;      // bytes of it already sent
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using tcp = boost::asio::ip::tcp;

  Session(ServerCore& core, tcp::socket socket);
  ~Session();

  // All three run on the connection's own I/O thread.
  void start();
  // Graceful stop: an idle connection closes now, a busy one after its reply.
  void stop();
  // The stop's deadline passed: close whatever the connection is doing.
  void cutOff();

  tcp::socket::executor_type executor() { return socket_.get_executor(); }
  const std::string& peer() const { return peer_; }

  // On the handler's thread, once the handler has returned: frames the reply and sends what
  // the socket takes at once, without waiting, so that the client need not wait for the I/O
  // thread to wake before its reply leaves. Sends nothing when the connection is closing,
  // the client has gone or the write limit has passed; the I/O thread then does it all.
  EarlyReply sendEarly(ResponseWriter& w);

  // Back on the I/O thread once the handler has returned (or faulted).
  void onHandled(ResponseWriter w, bool ok, EarlyReply early);

 private:
  enum class Phase { Reading, Idle, Handling, Writing, Lingering, Closed };
  using Clock = std::chrono::steady_clock;

  void doRead();
  void onReadHeader(boost::beast::error_code ec);
  void onContinue(boost::beast::error_code ec);
  void doReadBody();
  void onReadBody(boost::beast::error_code ec);
  void handle();
  void doBackgroundRead();
  void onBackgroundRead(boost::beast::error_code ec, size_t n);
  void send(ResponseWriter w, EarlyReply early = {});
  void reject(std::string_view statusLine, std::string_view body);
  // Writes reply_ but for its first `skip` bytes.
  void write(Clock::time_point deadline, size_t skip = 0);
  void onWrite(boost::beast::error_code ec);
  void doIdle();
  void onIdle(boost::beast::error_code ec, size_t n);
  void lingerClose();
  void doDrain();
  void close();
  void arm(Clock::time_point deadline);
  void disarm();
  void wait(Clock::time_point at);
  // Wraps a completion so that a fault inside it ends this connection only.
  template <class F>
  auto guarded(F f);

  ServerCore& core_;
  tcp::socket socket_;
  boost::asio::steady_timer timer_;
  uint64_t timerGen_ = 0;  // voids a wait that was cancelled or replaced
  Clock::time_point deadline_ = Clock::time_point::max();  // max: no limit runs
  bool timerPending_ = false;
  Clock::time_point timerAt_{};  // when the pending wait ends
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::Reading;
  std::string peer_;

  // The request in progress.
  bool requestBegun_ = false;  // bytes of it have arrived
  Clock::time_point writeDeadline_;
  std::optional<SplitTarget> split_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keepAlive_ = false;
  std::atomic<bool> peerGone_{false};  // also read by sendEarly()
  bool backgroundReading_ = false;
  std::optional<std::pair<ResponseWriter, EarlyReply>> pendingReply_;
  // sendEarly() runs off the I/O thread: it sends only while the socket is open, and the
  // socket closes only under this lock, so that it never writes to a reused descriptor.
  std::mutex sendMu_;
  bool socketOpen_ = true;
  Context ctx_ = Context::background();
  FramedReply reply_;
};

}  // namespace ledvar::http
