#include "platform/http/handler_reply.h"

#include "platform/http/core.h"
#include "platform/http/date.h"
#include "platform/http/diag.h"
#include "platform/trace.h"

namespace ledvar::http {

HandlerReply::HandlerReply(const ServerCore& core, Transport& transport, const std::string& peer,
                           FramedReply& out)
    : core_(core), transport_(transport), peer_(peer), out_(out) {}

void HandlerReply::Begin(const ReplyTo& to, Clock::time_point write_deadline, PartWriter write) {
  to_ = to;
  write_deadline_ = write_deadline;
  write_ = std::move(write);
  failed_ = false;
}

bool HandlerReply::SendPart(ResponseWriter& w) {
  const bool sent = SendPartOnce(w);
  // The handler stops at a part that failed, so what it leaves must never go out as though
  // it were the whole reply.
  if (!sent) failed_ = true;
  return sent;
}

bool HandlerReply::TakePart(ResponseWriter& w, std::string& bytes) {
  if (!w.Streamed()) {
    // The I/O thread leaves these alone while the handler runs, as for SendEarly().
    if (peer_gone_.load() || Clock::now() >= write_deadline_) return false;
    ReplyTo to = to_;
    to.streamed = true;
    if (auto framed = FrameReply(w, to, HttpDateNow(), out_); !framed) {
      Diag("http: bad reply to " + peer_ + ": " + framed.error().message);
      return false;
    }
    w.MarkStreamed();
    chunked_ = out_.chunked;
    close_ = out_.close;
    bytes = std::move(out_.head);
    out_.head.clear();
    w.Body() = std::move(out_.body);
    out_.body.clear();
  }
  if (!to_.head) {
    if (chunked_)
      AppendChunk(bytes, w.Body());
    else
      bytes.append(w.Body());
  }
  w.Body().clear();
  return true;
}

bool HandlerReply::SendPartOnce(ResponseWriter& w) {
  std::string bytes;
  if (!TakePart(w, bytes)) return false;
  if (bytes.empty()) return true;
  auto done = std::make_shared<std::promise<bool>>();
  auto written = done->get_future();
  write_(std::make_shared<const std::string>(std::move(bytes)),
         [done](bool went) { done->set_value(went); });
  try {
    return written.get();
  } catch (const std::future_error&) {
    return false;  // the I/O context went away with the part unwritten
  }
}

HandlerReply::PartSent HandlerReply::SendPartAsync(ResponseWriter& w, PartDone done) {
  std::string bytes;
  if (!TakePart(w, bytes)) {
    failed_ = true;
    return PartSent::kFailed;
  }
  if (bytes.empty()) return PartSent::kNothing;
  write_(std::make_shared<const std::string>(std::move(bytes)), std::move(done));
  return PartSent::kSending;
}

void HandlerReply::FrameLast(ResponseWriter& w) {
  out_ = FramedReply{};
  if (!to_.head) {
    if (chunked_) {
      AppendChunk(out_.head, w.Body());
      out_.head.append(kLastChunk);
    } else {
      out_.head.append(w.Body());
    }
  }
  out_.close = close_ || core_.Stopping();
}

EarlyReply HandlerReply::SendEarly(ResponseWriter& w) {
  // A streamed reply's last part goes from the I/O thread, after the parts before it.
  if (w.Streamed()) return {};
  MutexLock lock(send_mu_);
  // The I/O thread leaves these alone while the handler runs; peer_gone_ and stopping are
  // atomic. Over TLS only the I/O thread may touch the stream's state.
  if (transport_.Tls() || !socket_open_ || peer_gone_.load() || core_.Stopping() ||
      Clock::now() >= write_deadline_)
    return {};
  if (!FrameReply(w, to_, HttpDateNow(), out_)) return {};
  iovec parts[3] = {{out_.head.data(), out_.head.size()},
                    {out_.body.data(), out_.body.size()},
                    {const_cast<char*>(out_.tail.data()), out_.tail.size()}};
  const ssize_t n = transport_.SendNow(parts, 3);
  if (n > 0 && size_t(n) == out_.head.size() + out_.body.size() + out_.tail.size())
    trace::Stamp(trace::Mark::kReplyWritten);
  // A failure shows again to the I/O thread's write, which handles it.
  return {true, n > 0 ? size_t(n) : 0};
}

void HandlerReply::CloseSocket() {
  MutexLock lock(send_mu_);
  socket_open_ = false;
  transport_.Close();
}

}  // namespace ledvar::http
