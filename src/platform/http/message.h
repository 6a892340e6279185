// What a handler sees of one HTTP exchange: the request and the writer of its reply.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/mutex.h"

namespace ledvar::http {

// Header fields in order of insertion; names compare without regard to ASCII case.
class Headers {
 public:
  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Erase(std::string_view name);
  // The first value of the field, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;     // as received, case kept
  std::string target;     // the raw request target
  std::string path;       // the target's path, percent-escapes kept
  std::string raw_query;  // the text after the first '?', empty when none
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;

  // The body: at most kMaxBody bytes. body_truncated tells that more bytes followed; the
  // server has read and discarded them.
  std::string body;
  bool body_truncated = false;
  // Set when the body could not be read whole (the read limit passed while it arrived): the
  // system's description of the failed read. `body` then holds what did arrive.
  std::string body_error;

  // Ends when the client's connection closes while the handler runs, or when it returns.
  Context ctx = Context::Background();

  // The matched route's index in its router (Router::Pattern()), set by the router;
  // kNoRoute when none matched.
  static constexpr size_t kNoRoute = size_t(-1);
  size_t route = kNoRoute;

  // Decoded values of the matched route's wildcards, set by the router.
  std::vector<std::pair<std::string, std::string>> path_values;
  // The decoded value of a wildcard, or empty when the route has none of that name.
  std::string_view PathValue(std::string_view name) const {
    for (const auto& [k, v] : path_values)
      if (k == name) return v;
    return {};
  }
};

inline constexpr size_t kMaxBody = 1 << 20;

class ResponseWriter;

// Makes the next part of a reply left to ResponseWriter::Continue(): appends it to the
// writer's body and returns true while more is to come, false once the body is whole (or
// given up with Abort()). Holds any callable of that form; moves, never copies.
class NextPart {
 public:
  NextPart() = default;
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, NextPart>)
      NextPart(F f)  // NOLINT(google-explicit-constructor)
      : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator()(ResponseWriter& w) { return impl_->Call(w); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual bool Call(ResponseWriter& w) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    bool Call(ResponseWriter& w) override { return f(w); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class DeferredReply;

// Where a reply goes while its handler still runs (ResponseWriter::Flush): the server's
// connection.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // Sends the status and fields first, then the body written so far, which it clears. Blocks
  // until the connection has taken the bytes; false when it cannot now or later (the client
  // left, the write limit passed, the server stops the connection).
  virtual bool SendPart(ResponseWriter& w) = 0;
};

// Collects one reply. The status is fixed by the first WriteHeader() or Write(); a write
// without a status means 200. The server frames and sends the reply when the handler returns,
// unless the handler sent it in parts with Flush().
class ResponseWriter {
 public:
  http::Headers& Header() { return headers_; }
  void WriteHeader(int status) {
    if (!status_written_) {
      status_ = status;
      status_written_ = true;
    }
  }
  void Write(std::string_view bytes) {
    WriteHeader(200);
    body_.append(bytes);
  }

  // Sends the reply so far and lets the rest follow as it is written, so that a long body
  // need not be held whole: from the first flush on the status and fields are sent, and the
  // body goes chunked (HTTP/1.1) or delimited by the connection's close (HTTP/1.0); a HEAD
  // reply sends the fields alone. Returns false once the reply cannot reach the client, and
  // from then on; the handler should stop. Without a stream (replies that the router answers
  // itself, tests) it sends nothing and returns true.
  bool Flush() {
    if (stream_ == nullptr) return true;
    if (stream_failed_) return false;
    WriteHeader(200);
    stream_failed_ = !stream_->SendPart(*this);
    return !stream_failed_;
  }
  // Leaves the rest of the reply to `next`, so that a client that reads slowly holds no
  // thread while it reads: once the handler has returned, the reply so far goes as with
  // Flush(), and each time a part has been written `next` runs again, on a handler thread,
  // until it returns false; what its last call leaves in the body ends the reply. The
  // request's context stays live until then. `next` must own what it uses; when the reply
  // cannot reach the client it is destroyed without running again. Without a stream all
  // parts are made at once when the handler returns (Finish()).
  void Continue(NextPart next) { next_ = std::move(next); }
  bool Continues() const { return static_cast<bool>(next_); }
  NextPart TakeNext() { return std::exchange(next_, NextPart()); }
  // Leaves the reply to be written once the handler has returned, through the returned
  // handle's Finish(); the handler then returns at once. Null when the writer cannot wait
  // so (it has no stream: replies that the router answers itself, tests), and the handler
  // answers as it otherwise would. A deferred reply neither flushes nor continues.
  std::shared_ptr<DeferredReply> Defer();
  // The handle Defer() gave, or null.
  const std::shared_ptr<DeferredReply>& Deferred() const { return deferred_; }
  std::shared_ptr<DeferredReply> TakeDeferred() { return std::exchange(deferred_, nullptr); }
  // Makes every part left to Continue() into the body, for a writer without a stream.
  void Finish() {
    for (NextPart next = TakeNext(); next && next(*this) && !aborted_;) {
    }
  }
  // Gives up a streamed reply that cannot be completed (a failure after its first part): the
  // connection closes without ending the body, so that the client cannot take what it got
  // for the whole reply.
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }
  // Whether a part of the reply has been sent (by Flush()).
  bool Streamed() const { return streamed_; }
  void MarkStreamed() { streamed_ = true; }
  void SetStream(ReplyStream* s) { stream_ = s; }

  int Status() const { return status_; }
  bool StatusWritten() const { return status_written_; }
  const http::Headers& Headers() const { return headers_; }
  std::string& Body() { return body_; }
  const std::string& Body() const { return body_; }

 private:
  http::Headers headers_;
  int status_ = 200;
  bool status_written_ = false;
  std::string body_;
  ReplyStream* stream_ = nullptr;
  bool streamed_ = false;
  bool stream_failed_ = false;
  bool aborted_ = false;
  NextPart next_;
  std::shared_ptr<DeferredReply> deferred_;
};

// The end of a reply that its handler left to be written after it returned
// (ResponseWriter::Defer()), so that a handler waiting for something slow (its write's
// commit) holds no thread meanwhile.
class DeferredReply {
 public:
  using Write = std::move_only_function<void(ResponseWriter&)>;
  // Where the finished reply goes, told whether `write` ran without a fault; on the thread
  // that finished it.
  using Deliver = std::move_only_function<void(ResponseWriter, bool ok)>;

  // Writes the reply with `write` and sends it. Call it once, from any thread, before or
  // after the handler has returned; it does not wait for the reply to leave. Until it is
  // called the request's context stays live.
  void Finish(Write write) EXCLUDES(mu_);

  // Told the reply's status once it has been written, on the thread that wrote it.
  void OnWritten(std::function<void(int status)> hook) EXCLUDES(mu_);

  // The server's side, once the handler has returned: the writer it wrote into so far and
  // where the reply goes. The reply is written by whichever of this and Finish() comes last.
  void Arm(ResponseWriter w, Deliver deliver) EXCLUDES(mu_);

 private:
  void Complete(Write write);

  Mutex mu_;
  bool armed_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  Write write_ GUARDED_BY(mu_);  // given by Finish() before Arm()
  std::function<void(int)> on_written_ GUARDED_BY(mu_);
  // Set by Arm(); from then on only the thread that completes the reply uses them.
  std::unique_ptr<ResponseWriter> w_;
  Deliver deliver_;
};

inline std::shared_ptr<DeferredReply> ResponseWriter::Defer() {
  if (stream_ == nullptr) return nullptr;
  if (!deferred_) deferred_ = std::make_shared<DeferredReply>();
  return deferred_;
}

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error reply: Content-Length removed, Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options "nosniff", the status, the message and a newline.
void TextError(ResponseWriter& w, int status, std::string_view message);

// Whether a Content-Type's text is UTF-8: it names no charset, or utf-8 or us-ascii (which
// is UTF-8 too), in any case, quoted or not. A body in another charset would be read as
// UTF-8 and its text garbled, so it is refused instead.
bool CharsetIsUtf8(std::string_view content_type);

}  // namespace ledvar::http
