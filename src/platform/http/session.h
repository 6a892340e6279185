// One client connection: reads a request, hands it to the handler pool, writes the reply, and
// again while the connection is kept alive.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/context.h"
#include "platform/http/core.h"
#include "platform/http/deadline.h"
#include "platform/http/framing.h"
#include "platform/http/handler_reply.h"
#include "platform/http/mapped_allocator.h"
#include "platform/http/message.h"
#include "platform/http/request_parser.h"
#include "platform/http/tls.h"
#include "platform/http/transport.h"
#include "platform/trace.h"

namespace ledvar::http {

// The request loop, as Beast's servers have it: DoRead -> OnReadHeader -> DoReadBody ->
// OnReadBody -> Handle (on the pool) -> OnHandled -> Send -> OnWrite -> DoIdle, and at the end
// LingerClose -> Close. The limits run on one Deadline; what a handler's thread sends itself
// goes through the HandlerReply.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using tcp = boost::asio::ip::tcp;

  // On the listener's thread. `shard` is the index of the connection's I/O context; `tls` null
  // for plain TCP. With `memory` the connection is that stream and `socket` is not open.
  Session(ServerCore& core, tcp::socket socket, size_t shard, std::shared_ptr<TlsContext> tls,
          std::shared_ptr<MemoryStream> memory = nullptr);
  ~Session();

  // All three run on the connection's own I/O thread.
  void Start();
  // Graceful stop: an idle connection closes now, a busy one after its reply. Also what
  // makes room at the connection limit.
  void Stop();
  // Marks it as asked to close to make room (any thread), before Stop() is posted to it.
  void AskToMakeRoom();
  // Has sent nothing, or waits between requests, as last seen; any thread. A hint: Stop()
  // decides on the connection's own thread.
  bool Quiet() const { return quiet_.load(std::memory_order_relaxed); }
  // The stop's deadline passed: close whatever the connection is doing.
  void CutOff();

  tcp::socket::executor_type Executor() { return socket_.get_executor(); }
  const std::string& Peer() const { return peer_; }
  // Where the handler sends its reply from its own thread.
  HandlerReply& Reply() { return handler_reply_; }

  // The trace of the request handed to the handler, null when it is not traced. Read by the
  // handler's thread, which stamps it until it hands the reply back.
  trace::Trace* Traced() { return tracing_ ? &trace_ : nullptr; }

  // Back on the I/O thread once the handler has returned (or faulted).
  void OnHandled(ResponseWriter w, bool ok, EarlyReply early);

 private:
  enum class Phase { kHandshake, kReading, kIdle, kHandling, kWriting, kLingering, kClosed };
  using Clock = std::chrono::steady_clock;

  // `limit_from`: when the read limit of this request began to run. `parse_now`: parse what
  // the buffer holds before reading on.
  void DoRead(Clock::time_point limit_from, bool parse_now = false);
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
  // Writes one part of a streamed reply and tells `done` whether it went.
  void WritePart(const std::shared_ptr<const std::string>& bytes,
                 const HandlerReply::PartDone& done);
  void Reject(std::string_view status_line, std::string_view body);
  // Writes reply_ but for its first `skip` bytes.
  void Write(Clock::time_point deadline, size_t skip = 0);
  void OnWrite(boost::beast::error_code ec);
  // The traced request's reply is out: its stages are counted.
  void EndTrace();
  void DoIdle();
  void OnIdle(boost::beast::error_code ec, size_t n);
  void LingerClose();
  void DoDrain();
  void Close();
  void GiveBackBody();
  // Wraps a completion so that a fault inside it ends this connection only.
  template <class F>
  auto Guarded(F f);

  ServerCore& core_;
  tcp::socket socket_;
  Transport transport_;  // socket_, TLS over it, or a stream in memory
  const size_t shard_;
  const uint64_t serial_;  // the order of acceptance
  Deadline deadline_;
  boost::beast::basic_flat_buffer<MappedAllocator<char>> buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::kReading;
  std::string peer_;
  FramedReply reply_;
  HandlerReply handler_reply_;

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
  bool background_reading_ = false;
  bool holds_stream_ = false;  // the handler runs in one of the streamed replies' slots
  size_t body_held_ = 0;       // of the large bodies' bytes (ServerCore::TakeBodyBytes)
  std::atomic<bool> quiet_{true};
  bool registered_ = false;  // Start() has run; until then the core counts it unstarted
  std::atomic<bool> asked_to_make_room_{false};  // counted in the core's MakingRoom()
  std::optional<std::pair<ResponseWriter, EarlyReply>> pending_reply_;
  bool tracing_ = false;  // the request in progress is traced
  trace::Trace trace_;
  Context ctx_ = Context::Background();
};

}  // namespace ledvar::http
