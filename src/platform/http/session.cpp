#include "platform/http/session.h"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/http/date.h"
#include "platform/http/diag.h"
#include "platform/http/target.h"

namespace ledvar::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;

namespace {

// How long a closing connection keeps reading what the client still sends, so that the
// kernel does not answer it with a reset that could destroy the reply in flight.
constexpr std::chrono::milliseconds kLinger{500};
// While a handler runs, bytes of a pipelined next request are kept up to this much.
constexpr size_t kPipelineKeep = 64 * 1024;
// How long a body read cancelled at the read limit may take to end before it is cancelled
// again.
constexpr std::chrono::milliseconds kCancelAgain{1};
// The read buffer holds at most a full header plus one read's worth.
constexpr size_t kReadChunk = 64 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// "1.2.3.4:80" or "[::1]:80"; an IPv4 address mapped into IPv6 is written as IPv4.
std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string out;
  if (addr.is_v6()) {
    out.push_back('[');
    out.append(addr.to_string());
    out.push_back(']');
  } else {
    out.append(addr.to_string());
  }
  out.push_back(':');
  out.append(std::to_string(ep.port()));
  return out;
}

bool IsParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// Too many replies in parts under way: the client may try again in a moment.
ResponseWriter Overloaded() {
  ResponseWriter w;
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Retry-After", "1");
  w.WriteHeader(503);
  w.Write("{\"error\":\"overloaded\"}\n");
  return w;
}

// Hands a finished reply back to the connection's thread.
void Handled(std::shared_ptr<Session> s, ResponseWriter w, bool ok, EarlyReply early = {}) {
  auto exec = s->Executor();
  asio::post(exec, [s = std::move(s), w = std::move(w), ok, early]() mutable {
    s->OnHandled(std::move(w), ok, early);
  });
}

// A reply whose handler left the rest to ResponseWriter::Continue(): each part is made by a
// pool task of its own once the part before has been written, so that between parts, while
// the client reads, no thread waits for it.
struct PartChain : std::enable_shared_from_this<PartChain> {
  std::shared_ptr<ServerCore> core;  // declared first so that it is released last
  std::shared_ptr<Session> session;
  HandlerPool* pool;
  Context ctx = Context::Background();
  ResponseWriter w;
  NextPart next;

  // On a handler thread: sends what the body holds, and makes the next part once it went.
  void Send() {
    w.WriteHeader(200);  // as Flush() does: a reply without a status is a 200
    auto self = shared_from_this();
    switch (session->Reply().SendPartAsync(
        w, [self](bool went) { self->pool->Post([self, went] { self->Made(went); }); })) {
      case HandlerReply::PartSent::kSending:
        return;
      case HandlerReply::PartSent::kNothing:
        // An empty part makes way for the next at once.
        return pool->Post([self] { self->Made(true); });
      case HandlerReply::PartSent::kFailed:
        return End(true);  // the failed reply closes the connection
    }
  }

  // The part before went (or not): make the next one, or end.
  void Made(bool went) {
    // A HEAD reply is whole once its head went.
    if (!went || session->Reply().Head()) return End(true);
    bool more = false;
    try {
      more = next(w);
    } catch (const std::exception& e) {
      Diag("http: handler fault serving " + session->Peer() + ": " + e.what());
      return End(false);
    } catch (...) {
      Diag("http: handler fault serving " + session->Peer() + ": unknown exception");
      return End(false);
    }
    if (!more || w.Aborted()) return End(true);
    Send();
  }

  // What the handler holds (a store's cursor) goes here, on the pool, and the connection
  // frames what is left of the reply.
  void End(bool ok) {
    next = NextPart();
    ctx.Cancel();
    Handled(std::move(session), std::move(w), ok);
  }
};

// A pool task: runs the handler, then hands the reply back to the connection's thread.
struct HandlerTask {
  std::shared_ptr<ServerCore> core;  // declared first so that it is released last
  std::shared_ptr<Session> session;
  HandlerPool* pool;
  const Handler* handler;
  Request request;

  void operator()() {
    ResponseWriter w;
    w.SetStream(&session->Reply());
    bool ok = true;
    EarlyReply early;
    std::shared_ptr<PartChain> chain;      // when the handler left the rest to Continue()
    std::shared_ptr<DeferredReply> later;  // when it left the whole reply to Defer()
    {
      trace::Trace* traced = session->Traced();
      if (traced) traced->Stamp(trace::Mark::kHandlerStarted);
      // Ends before the reply goes back: from then on the I/O thread owns the trace.
      const trace::Scope scope(traced);
      try {
        (*handler)(w, request);
      } catch (const std::exception& e) {
        ok = false;
        Diag("http: handler fault serving " + session->Peer() + ": " + e.what());
      } catch (...) {
        ok = false;
        Diag("http: handler fault serving " + session->Peer() + ": unknown exception");
      }
      if (ok && w.Deferred()) {
        later = w.TakeDeferred();
      } else if (ok && w.Continues() && !w.Aborted()) {
        chain = std::make_shared<PartChain>();
        chain->core = std::move(core);
        chain->session = std::move(session);
        chain->pool = pool;
        chain->ctx = request.ctx;
        chain->next = w.TakeNext();
        chain->w = std::move(w);
      } else {
        request.ctx.Cancel();
        if (ok) {
          try {
            early = session->Reply().SendEarly(w);
          } catch (...) {
            early = {};  // the body moves out last, so the I/O thread can frame the reply anew
          }
        }
      }
    }
    if (chain) return chain->Send();
    if (later) {
      // The request's context lives on until the reply is written; the core too, so that a
      // reply finished while the server goes away still finds its I/O context.
      later->Arm(std::move(w),  // NOLINT(bugprone-use-after-move): moved only where chain was set
                 [core = std::move(core), session = std::move(session), ctx = request.ctx](
                     ResponseWriter done, bool written) mutable {
                   ctx.Cancel();
                   // The reply leaves from the thread that finished it, as any other leaves
                   // from its handler's: the connection's thread, which reads wait for too,
                   // is left only what the socket did not take at once.
                   EarlyReply early;
                   if (written) {
                     // The request's trace is this thread's until the reply is handed back.
                     const trace::Scope scope(session->Traced());
                     try {
                       early = session->Reply().SendEarly(done);
                     } catch (...) {
                       early = {};
                     }
                   }
                   Handled(std::move(session), std::move(done), written, early);
                   core.reset();
                 });
      return;
    }
    // w moved out only where chain was set, which has returned above.
    Handled(std::move(session), std::move(w), ok, early);  // NOLINT(bugprone-use-after-move)
  }
};

}  // namespace

template <class F>
auto Session::Guarded(F f) {
  return [self = shared_from_this(), f = std::move(f)](auto... args) mutable {
    try {
      f(args...);
    } catch (const std::exception& e) {
      Diag("http: fault serving " + self->peer_ + ": " + e.what());
      self->Close();
    } catch (...) {
      Diag("http: fault serving " + self->peer_ + ": unknown exception");
      self->Close();
    }
  };
}

Session::Session(ServerCore& core, tcp::socket socket, size_t shard,
                 std::shared_ptr<TlsContext> tls, std::shared_ptr<MemoryStream> memory)
    : core_(core),
      socket_(std::move(socket)),
      transport_(socket_, std::move(tls), std::move(memory)),
      shard_(shard),
      serial_(core.NextSerial()),
      deadline_(socket_.get_executor()),
      buffer_(core.limits.max_header + kReadChunk),
      handler_reply_(core, transport_, peer_, reply_) {
  core_.AddUnstarted();
}

Session::~Session() {
  GiveBackBody();
  if (!registered_) core_.RemoveUnstarted();
  if (asked_to_make_room_.load()) core_.RemoveMakingRoom();
  core_.Remove(this);
}

void Session::GiveBackBody() {
  core_.GiveBackBodyBytes(std::exchange(body_held_, 0));
}

// Registers the connection so that a stop can find it; the read limit runs from acceptance.
void Session::Start() {
  deadline_.Bind(weak_from_this(), [this] { OnDeadline(); });
  const bool added = core_.Add(this, weak_from_this(), serial_);
  registered_ = true;
  core_.RemoveUnstarted();
  if (!added) return Close();
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) peer_ = EndpointText(ep);
  const auto accepted = Clock::now();
  if (!transport_.Tls()) return DoRead(accepted);
  // The handshake has a shorter limit of its own; the first request's read limit still runs
  // from acceptance. A client that speaks anything but TLS here fails the handshake and is
  // closed.
  phase_ = Phase::kHandshake;
  deadline_.Arm(accepted + std::min(core_.limits.handshake, core_.limits.read));
  transport_.AsyncHandshake(Guarded([this, accepted](error_code shaken) {
    if (phase_ == Phase::kClosed) return;
    if (shaken) return Close();
    DoRead(accepted);
  }));
}

void Session::Stop() {
  bool idle = phase_ == Phase::kIdle || phase_ == Phase::kHandshake ||
              (phase_ == Phase::kReading && !request_begun_ && buffer_.size() == 0 && parser_ &&
               !parser_->got_some());
  // Bytes the kernel holds for it that no read has taken yet: the client has sent something
  // (a request, a handshake), however late this thread is to read it.
  error_code ec;
  if (idle && socket_.available(ec) > 0 && !ec) idle = false;
  if (idle) return Close();
  // Busy after all: the listener need not ask again until it waits between requests.
  quiet_ = false;
  if (asked_to_make_room_.exchange(false)) core_.RemoveMakingRoom();
}

void Session::AskToMakeRoom() {
  if (!asked_to_make_room_.exchange(true)) core_.AddMakingRoom();
}

void Session::CutOff() {
  Close();
}

// A new request: its line, header and whole body must arrive within the read limit.
void Session::DoRead(Clock::time_point limit_from, bool parse_now) {
  phase_ = Phase::kReading;
  if (buffer_.size() > 0) request_begun_ = true;
  parser_.emplace();
  parser_->header_limit(
      uint32_t(std::min<size_t>(core_.limits.max_header, std::numeric_limits<uint32_t>::max())));
  parser_->body_limit(boost::none);  // the body reader keeps what fits and drops the rest
  deadline_.Arm(limit_from + core_.limits.read);
  tracing_ = core_.trace.Sample(shard_);
  if (tracing_) {
    trace_.Reset();
    trace_.Stamp(trace::Mark::kAccepted, limit_from);
  }
  if (parse_now && buffer_.size() > 0) {
    // Most requests arrive whole in the read that began them: parsed here, their header
    // needs no trip through the I/O context that the read below would make even when it
    // reads nothing.
    error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != bhttp::error::need_more && (ec || parser_->is_header_done())) return OnReadHeader(ec);
  }
  bhttp::async_read_header(transport_, buffer_, *parser_,
                           Guarded([this](error_code ec, size_t) { OnReadHeader(ec); }));
}

// The header is in: refuse what cannot be served, else go on to the body.
void Session::OnReadHeader(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  quiet_ = false;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
    return Reject("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
  // A client that leaves, mid-request or between requests, is no fault of ours to answer.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return Close();
  if (IsParseError(ec)) return Reject("400 Bad Request", "400 Bad Request");
  if (ec) return Close();

  started_ = Clock::now();
  if (tracing_) trace_.Stamp(trace::Mark::kHeaderRead, started_);
  write_deadline_ = started_ + core_.limits.write;
  auto& p = *parser_;
  if (p.version / 10 != 1)
    return Reject("400 Bad Request", "400 Bad Request: unsupported protocol version");
  version_ = p.version == 10 ? 10 : 11;

  if (p.hosts == 0 && version_ == 11)
    return Reject("400 Bad Request", "400 Bad Request: missing required Host header");
  if (p.hosts > 1) return Reject("400 Bad Request", "400 Bad Request: too many Host headers");
  if (p.hosts == 1 && !ValidHost(p.request.headers.Get("Host")))
    return Reject("400 Bad Request", "400 Bad Request: malformed Host header");
  // Without chunked as the last coding the body's end cannot be found.
  if (p.transfer_encoding && !p.chunked())
    return Reject("400 Bad Request", "400 Bad Request: unsupported transfer encoding");

  auto split = SplitRequestTarget(p.request.method, p.request.target);
  if (!split) return Reject("400 Bad Request", "400 Bad Request");
  p.request.path = std::move(split->path);
  p.request.raw_query = std::move(split->raw_query);

  keep_alive_ = parser_->keep_alive();
  if (core_.router) p.body_keep = core_.router->BodyLimit(p.request.method, p.request.path);
  route_ = Request::kNoRoute;
  if (core_.router && core_.router->HasCheck()) {
    ResponseWriter refusal;
    if (!core_.router->Admit(refusal, p.request)) return Refuse(std::move(refusal));
  }
  if (parser_->is_done()) return Handle();
  if (p.body_keep > kMaxBody) {
    // A large body (an import) holds its bytes until its handler is done: only so many at
    // once. It is read into room made for it at once, so that it is never copied as it grows.
    const auto length = p.content_length();
    const size_t held = length ? size_t(std::min<uint64_t>(*length, p.body_keep)) : p.body_keep;
    if (!core_.TakeBodyBytes(held)) return Refuse(Overloaded());
    body_held_ = held;
    p.request.body.reserve(held);
  }

  // The client waits for this before it sends the body.
  if (version_ == 11 && p.expect_continue) {
    asio::async_write(transport_, asio::buffer(kContinue.data(), kContinue.size()),
                      Guarded([this](error_code sent, size_t) { OnContinue(sent); }));
    return;
  }
  DoReadBody();
}

// The client was told to go on: read its body.
void Session::OnContinue(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec) return Close();
  DoReadBody();
}

// The body, still under the read limit; past kMaxBody it is read and dropped.
void Session::DoReadBody() {
  reading_body_ = true;
  // A body that came with its header is parsed here, as the header was.
  if (buffer_.size() > 0) {
    error_code ec;
    for (size_t used = 1; used > 0 && !ec && buffer_.size() > 0 && !parser_->is_done();) {
      used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
    }
    if (ec != bhttp::error::need_more && (ec || parser_->is_done())) return OnReadBody(ec);
  }
  bhttp::async_read(transport_, buffer_, *parser_,
                    Guarded([this](error_code ec, size_t) { OnReadBody(ec); }));
}

// The body is in, or its read ended at the read limit: on to the handler either way.
void Session::OnReadBody(error_code ec) {
  reading_body_ = false;
  if (phase_ == Phase::kClosed) return;
  if (body_timed_out_) {
    // The handler answers as it does any unreadable body; the connection cannot be read on,
    // so it closes after the reply.
    body_timed_out_ = false;
    keep_alive_ = false;
    error_code local_ec;
    const auto local = socket_.local_endpoint(local_ec);
    parser_->request.body_error = "read tcp " +
                                  (local_ec ? std::string("?") : EndpointText(local)) + "->" +
                                  peer_ + ": i/o timeout";
    return Handle();
  }
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) return Close();
  if (IsParseError(ec)) return Reject("400 Bad Request", "400 Bad Request");
  if (ec) return Close();
  Handle();
}

// Answered on the header alone, with the limit for the body stopped.
void Session::Refuse(ResponseWriter w) {
  route_ = parser_->request.route;
  head_ = parser_->request.method == "HEAD";
  // A body still on its way is not waited for: the connection closes after the reply.
  keep_alive_ = keep_alive_ && parser_->is_done();
  parser_.reset();
  request_begun_ = false;
  deadline_.Disarm();
  Send(std::move(w));
}

// The request is whole: answer here what needs no handler thread (OPTIONS *, and whatever
// the router answers at once), hand the rest to the pool.
void Session::Handle() {
  Request req = std::move(parser_->request);
  req.version = version_;
  head_ = req.method == "HEAD";
  parser_.reset();
  request_begun_ = false;

  if (req.method == "OPTIONS" && req.target == "*") return Send(ResponseWriter{});

  phase_ = Phase::kHandling;
  deadline_.Disarm();
  const Handler* handler = &core_.handler;
  if (core_.router) {
    // What is answered here cannot wait, so it needs no cancellable context.
    ResponseWriter w;
    handler = core_.router->Dispatch(w, req);
    route_ = req.route;
    if (tracing_) trace_.Stamp(trace::Mark::kRouted);
    if (!handler) return Send(std::move(w));
    // A reply in parts holds what it reads from (a store connection) while the client reads:
    // only so many at once.
    if (core_.router->Streamed(route_)) {
      if (!core_.TakeStream()) return Send(Overloaded());
      holds_stream_ = true;
    }
  }
  ctx_ = Context::WithCancel();
  req.ctx = ctx_;
  handler_reply_.Begin(ReplyTo{head_, version_, keep_alive_}, write_deadline_,
                       // Weak: the session owns its HandlerReply.
                       [weak = weak_from_this()](auto bytes, auto done) {
                         auto self = weak.lock();
                         if (!self) return done(false);
                         auto exec = self->Executor();
                         asio::post(exec,
                                    [self = std::move(self), bytes = std::move(bytes),
                                     done = std::move(done)] { self->WritePart(bytes, done); });
                       });
  DoBackgroundRead();
  HandlerPool& pool = req.method == "GET" || req.method == "HEAD" ? core_.read_pool : core_.pool;
  if (tracing_) trace_.Stamp(trace::Mark::kHandlerQueued);
  pool.Post(
      HandlerTask{core_.shared_from_this(), shared_from_this(), &pool, handler, std::move(req)});
}

// A read kept pending while the handler runs tells us when the client goes away; what it
// reads is the start of the next request and stays in the buffer.
void Session::DoBackgroundRead() {
  if (buffer_.size() >= kPipelineKeep || buffer_.size() >= buffer_.max_size()) return;
  background_reading_ = true;
  transport_.AsyncWatch(
      buffer_.prepare(std::min<size_t>(4096, buffer_.max_size() - buffer_.size())),
      Guarded([this](error_code ec, size_t n) { OnBackgroundRead(ec, n); }));
}

// The client went away, or sent more; a reply that waited for this read goes now.
void Session::OnBackgroundRead(error_code ec, size_t n) {
  background_reading_ = false;
  buffer_.commit(n);
  if (phase_ == Phase::kClosed) return;
  if (ec && ec != asio::error::operation_aborted) {
    handler_reply_.MarkPeerGone();
    ctx_.Cancel();
  }
  if (pending_reply_) {
    auto [w, early] = std::move(*pending_reply_);
    pending_reply_.reset();
    return Send(std::move(w), early);
  }
  if (!ec && phase_ == Phase::kHandling) DoBackgroundRead();
}

// One part of a streamed reply, on the I/O thread, while the handler waits for it.
void Session::WritePart(const std::shared_ptr<const std::string>& bytes,
                        const HandlerReply::PartDone& done) {
  if (phase_ == Phase::kClosed || handler_reply_.PeerGone() || Clock::now() >= write_deadline_)
    return done(false);
  // The write limit runs on while the handler goes on to the next part.
  deadline_.Arm(write_deadline_);
  asio::async_write(transport_, asio::buffer(*bytes),
                    Guarded([this, bytes, done](error_code ec, size_t) {
                      done(!ec && phase_ != Phase::kClosed);
                    }));
}

// The handler has returned: send its reply once the background read is out of the way.
void Session::OnHandled(ResponseWriter w, bool ok, EarlyReply early) {
  GiveBackBody();
  if (holds_stream_) {
    core_.GiveBackStream();
    holds_stream_ = false;
  }
  if (phase_ == Phase::kClosed) return;
  if (!ok) return Close();
  if (background_reading_) {
    // Only one operation may use the buffer; the cancelled read completes, then we send.
    pending_reply_.emplace(std::move(w), early);
    transport_.Cancel();
    return;
  }
  Send(std::move(w), early);
}

// Frames the reply and writes it in one go, within the write limit; what the handler's
// thread sent already is left out.
void Session::Send(ResponseWriter w, EarlyReply early) {
  phase_ = Phase::kWriting;
  core_.stats.Record(shard_, route_, w.Status(), Clock::now() - started_);
  if (handler_reply_.Failed() || w.Aborted()) return Close();
  if (w.Streamed()) {
    // The head and the parts before went already; what is left is the last part and, when
    // chunked, the end of the body.
    if (Clock::now() >= write_deadline_ || handler_reply_.PeerGone()) return Close();
    handler_reply_.FrameLast(w);
    return Write(write_deadline_);
  }
  if (!early.framed) {
    if (Clock::now() >= write_deadline_) return Close();
    ReplyTo to{head_, version_, keep_alive_ && !handler_reply_.PeerGone() && !core_.Stopping()};
    if (auto framed = FrameReply(w, to, HttpDateNow(), reply_); !framed) {
      Diag("http: bad reply to " + peer_ + ": " + framed.error().message);
      return Close();
    }
  }
  Write(write_deadline_, early.sent);
}

// A request refused before any handler: a fixed plain-text reply, then the connection closes.
void Session::Reject(std::string_view status_line, std::string_view body) {
  phase_ = Phase::kWriting;
  tracing_ = false;  // not a request that a route served
  int status = 0;
  for (char c : status_line.substr(0, 3)) status = status * 10 + (c - '0');
  core_.stats.Record(shard_, Request::kNoRoute, status, Clock::now() - started_);
  reply_ = FramedReply{};
  reply_.head.append("HTTP/1.1 ")
      .append(status_line)
      .append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  reply_.body = std::string(body);
  reply_.close = true;
  Write(Clock::now() + core_.limits.write);
}

// Every reply leaves through here, within `deadline`.
void Session::Write(Clock::time_point deadline, size_t skip) {
  std::array<asio::const_buffer, 3> buffers{asio::buffer(reply_.head), asio::buffer(reply_.body),
                                            asio::buffer(reply_.tail.data(), reply_.tail.size())};
  for (auto& b : buffers) {
    const size_t n = std::min(skip, b.size());
    b += n;
    skip -= n;
  }
  if (asio::buffer_size(buffers) == 0) return OnWrite({});
  // Without TLS the kernel takes a reply of some KiB at once: sent here, learning so costs no
  // trip through the I/O context. What is left, or a failure, goes to the write below.
  if (!transport_.Tls()) {
    std::array<iovec, 3> parts{};
    for (size_t i = 0; i < parts.size(); ++i)
      parts[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
    if (const ssize_t n = transport_.SendNow(parts.data(), parts.size()); n > 0) {
      auto sent = size_t(n);
      for (auto& b : buffers) {
        const size_t k = std::min(sent, b.size());
        b += k;
        sent -= k;
      }
      if (asio::buffer_size(buffers) == 0) return OnWrite({});
    }
  }
  deadline_.Arm(deadline);
  asio::async_write(transport_, buffers, Guarded([this](error_code ec, size_t) { OnWrite(ec); }));
}

// The reply is out: close when it said so, else wait for the next request.
void Session::OnWrite(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec) return Close();
  if (tracing_) EndTrace();
  if (reply_.close || core_.Stopping()) return LingerClose();
  // The head's buffer serves the next reply; a body of any size goes now.
  reply_.body = std::string();
  if (reply_.head.capacity() > 1024) reply_.head = std::string();
  DoIdle();
}

void Session::EndTrace() {
  tracing_ = false;
  // Unless the handler's thread sent all of it.
  if (!trace_.Has(trace::Mark::kReplyWritten)) trace_.Stamp(trace::Mark::kReplyWritten);
  core_.trace.Record(shard_, route_, trace_);
}

// Between requests: wait for the next one's first bytes within the idle limit. They are read
// straight away rather than waited for: a wait for readability costs the reactor an
// epoll_ctl on every request, a read costs nothing beyond the recv that has to come anyway.
void Session::DoIdle() {
  handler_reply_.ClearPeerGone();
  // A large header leaves a large buffer behind; idle connections should not keep it.
  if (buffer_.size() == 0 && buffer_.capacity() > kReadChunk) buffer_.shrink_to_fit();
  if (buffer_.size() > 0) return DoRead(Clock::now());
  phase_ = Phase::kIdle;
  quiet_ = true;
  deadline_.Arm(Clock::now() + core_.limits.idle);
  const size_t room = std::min(kReadChunk, std::max<size_t>(512, buffer_.capacity()));
  transport_.async_read_some(buffer_.prepare(room),
                             Guarded([this](error_code ec, size_t n) { OnIdle(ec, n); }));
}

// The next request has begun: its read limit runs from now.
void Session::OnIdle(error_code ec, size_t n) {
  buffer_.commit(n);
  if (phase_ != Phase::kIdle) return;
  if (ec) return Close();
  quiet_ = false;
  request_begun_ = true;
  // Only here: a request parsed at once may be answered at once, and one that waited in the
  // buffer behind it then goes the long way round rather than deeper into this stack.
  DoRead(Clock::now(), /*parse_now=*/true);
}

// The reply is out and the connection ends: stop sending, read what is left, then close.
void Session::LingerClose() {
  phase_ = Phase::kLingering;
  buffer_.clear();
  deadline_.Arm(Clock::now() + kLinger);
  auto drain = [this] {
    transport_.ShutdownSend();
    DoDrain();
  };
  if (!transport_.Tls()) return drain();
  // TLS ends with close_notify, so that the client can tell the end from a cut; what the
  // client still sends after it is drained as raw bytes.
  transport_.AsyncShutdown(Guarded([this, drain](error_code) {
    if (phase_ == Phase::kLingering) drain();
  }));
}

// Reads and drops until the client closes or the linger ends.
void Session::DoDrain() {
  transport_.AsyncReadRaw(buffer_.prepare(std::min(kReadChunk, buffer_.max_size())),
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (self->phase_ != Phase::kLingering) return;
                            if (ec) return self->Close();
                            self->buffer_.clear();
                            self->DoDrain();
                          });
}

// The limit in force passed.
void Session::OnDeadline() {
  if (phase_ == Phase::kReading && reading_body_ && parser_) {
    body_timed_out_ = true;
    // The pending read completes with operation_aborted, and OnReadBody takes it from there.
    // A read that completed just before, its handler still queued, is past cancelling: the
    // body read then goes on with another read, for bytes that may never come, and the next
    // wait cancels that one.
    deadline_.Arm(Clock::now() + kCancelAgain);
    transport_.Cancel();
    return;
  }
  Close();
}

// The end of every path: the socket, the limit's wait and the request's context go.
void Session::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  handler_reply_.CloseSocket();
  // The pending wait holds the connection; it goes now rather than at its end.
  deadline_.Cancel();
  ctx_.Cancel();
}

}  // namespace ledvar::http
