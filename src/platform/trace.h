// The moments of one request's way through the server, stamped for a sample of requests so
// that the time each stage takes can be read apart (http::StageTimes). A trace belongs to one
// request at a time; the threads that serve it stamp it in turn, each handing it on to the
// next through a queue that orders their writes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ledvar::trace {

enum class Mark : uint8_t {
  kAccepted,        // the connection accepted, or the next request's first bytes on it
  kHeaderRead,      // the request line and header parsed
  kRouted,          // the body read, the checks passed and the route chosen
  kHandlerQueued,   // handed to the handler pool
  kHandlerStarted,  // a handler thread took it
  kWriteQueued,     // the handler asked for the store's write turn
  kStoreDone,       // the store's last write or read transaction ended
  kReplyWritten,    // the whole reply handed to the socket
};
inline constexpr size_t kMarks = 8;
// As the metrics name them.
inline constexpr std::array<std::string_view, kMarks> kMarkNames = {
    "accepted",        "header_read",  "routed",     "handler_queued",
    "handler_started", "write_queued", "store_done", "reply_written"};

class Trace {
 public:
  using Clock = std::chrono::steady_clock;

  void Reset() { at_.fill(0); }
  void Stamp(Mark m) { Stamp(m, Clock::now()); }
  void Stamp(Mark m, Clock::time_point t) {
    at_[size_t(m)] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  bool Has(Mark m) const { return at_[size_t(m)] != 0; }
  // Nanoseconds on the steady clock; 0 when not stamped.
  int64_t At(Mark m) const { return at_[size_t(m)]; }

 private:
  std::array<int64_t, kMarks> at_{};
};

// The trace of the request the calling thread works for, null when it is not traced.
Trace* Current();

// Stamps the calling thread's request, when traced: for the layers below the server, which
// do not see the request.
inline void Stamp(Mark m) {
  if (Trace* t = Current()) t->Stamp(m);
}

// Makes `t` the calling thread's trace for its lifetime.
class Scope {
 public:
  explicit Scope(Trace* t);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Trace* before_;
};

}  // namespace ledvar::trace
