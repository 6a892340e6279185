// A reply that leaves from the handler's thread rather than the connection's I/O thread: the
// whole reply at once when the handler has returned, or its parts while the handler runs.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "platform/http/framing.h"
#include "platform/http/message.h"
#include "platform/http/transport.h"
#include "platform/mutex.h"

namespace ledvar::http {

class ServerCore;

// What a handler's thread sent of its reply itself (HandlerReply::SendEarly).
struct EarlyReply {
  bool framed = false;  // the reply is framed in the session's buffer, the body moved there
  size_t sent = 0;      // bytes of it already sent
};

// The session fixes the reply's framing before the handler runs (Begin) and reads what came
// of it once the handler has returned; in between only the handler's thread frames. Parts go
// through the I/O thread; a finished reply is sent straight to the connection when it takes
// it.
class HandlerReply final : public ReplyStream {
 public:
  using Clock = std::chrono::steady_clock;
  using tcp = boost::asio::ip::tcp;
  // Called once with whether a part went, on the I/O thread (or on the caller's, when the
  // connection is gone already).
  using PartDone = std::function<void(bool)>;
  // Writes one part on the I/O thread, then calls `done`.
  using PartWriter = std::function<void(std::shared_ptr<const std::string>, PartDone)>;

  // `out` is the session's reply buffer, which the I/O thread writes from.
  HandlerReply(const ServerCore& core, Transport& transport, const std::string& peer,
               FramedReply& out);

  // I/O thread, before the handler runs.
  void Begin(const ReplyTo& to, Clock::time_point write_deadline, PartWriter write);

  // On the handler's thread, once the handler has returned: frames the reply and sends what
  // the socket takes at once, without waiting, so that the client need not wait for the I/O
  // thread to wake before its reply leaves. Sends nothing when the connection is closing,
  // the client has gone or the write limit has passed; the I/O thread then does it all.
  EarlyReply SendEarly(ResponseWriter& w);

  // On the handler's thread, while the handler runs: frames the reply's head when it is the
  // first part, and hands the part to the I/O thread, waiting until it is written.
  bool SendPart(ResponseWriter& w) override;

  // On a handler thread: as SendPart(), but returns at once. True when the part is on its
  // way and `done` will tell whether it went; false, with `done` never called, when it
  // cannot go (the reply is then failed) or when there is nothing to write (a HEAD reply's
  // part, an empty body).
  enum class PartSent { kSending, kNothing, kFailed };
  PartSent SendPartAsync(ResponseWriter& w, PartDone done);

  // I/O thread, once the handler has returned a streamed reply: frames its last part and,
  // when chunked, the end of the body into the session's buffer.
  void FrameLast(ResponseWriter& w);
  // The reply answers a HEAD request: its parts carry nothing.
  bool Head() const { return to_.head; }
  // A part could not be sent: the reply cannot be completed.
  bool Failed() const { return failed_; }

  // Any thread: the client went away while the handler ran.
  void MarkPeerGone() { peer_gone_ = true; }
  void ClearPeerGone() { peer_gone_ = false; }
  bool PeerGone() const { return peer_gone_.load(); }

  // I/O thread: closes the connection under the lock SendEarly() sends under, so that it
  // never writes to a reused descriptor.
  void CloseSocket() EXCLUDES(send_mu_);

 private:
  bool SendPartOnce(ResponseWriter& w);
  // Frames the head when the part is the first and takes the part's bytes out of the body;
  // false when the reply cannot go.
  bool TakePart(ResponseWriter& w, std::string& bytes);

  const ServerCore& core_;
  Transport& transport_;
  const std::string& peer_;
  FramedReply& out_;

  // Fixed by Begin() while no handler runs.
  ReplyTo to_;
  Clock::time_point write_deadline_;
  PartWriter write_;

  std::atomic<bool> peer_gone_{false};
  Mutex send_mu_;
  bool socket_open_ GUARDED_BY(send_mu_) = true;
  // A streamed reply's framing, fixed with its head on the handler's thread and read by the
  // I/O thread only once the handler has returned.
  bool chunked_ = false;
  bool close_ = false;
  bool failed_ = false;
};

}  // namespace ledvar::http
