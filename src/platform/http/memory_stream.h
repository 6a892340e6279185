// A connection held in memory instead of on a socket: the client's bytes are all there when
// the connection starts, and what the server writes collects in a string. It lets the
// server's whole request path (parser, router, handlers, store) run without a TCP
// connection, for the fuzzer and for tests.
//
// The client it stands for sends everything at once and reads every reply. It closes its
// side when the server waits for bytes of a request (or between requests) once everything
// has been read, so that such a wait ends at once rather than at a limit; while a request
// is handled it never leaves, so a watch for the client's going (Session's read during the
// handler) waits until it is cancelled.
#pragma once

#include <sys/uio.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <utility>

#include "platform/mutex.h"

namespace ledvar::http {

class MemoryStream {
 public:
  using error_code = boost::system::error_code;
  using Completion = boost::asio::any_completion_handler<void(error_code, size_t)>;

  explicit MemoryStream(std::string in) : in_(std::move(in)) {}

  // Takes what is left of the client's bytes into `b`; when none is left, the end of the
  // stream, or with `watch` a wait until Cancel() or Close(). Completes on `ex`.
  template <class Buffers, class Handler>
  void AsyncRead(const Buffers& b, Handler&& h, const boost::asio::any_io_executor& ex, bool watch)
      EXCLUDES(mu_) {
    error_code ec;
    size_t n = 0;
    {
      MutexLock lock(mu_);
      if (closed_) {
        ec = boost::asio::error::bad_descriptor;
      } else if (read_ < in_.size()) {
        n = boost::asio::buffer_copy(b,
                                     boost::asio::buffer(in_.data() + read_, in_.size() - read_));
        read_ += n;
      } else if (boost::asio::buffer_size(b) == 0) {
        // Nothing asked, nothing to wait for.
      } else if (watch) {
        pending_.emplace(std::forward<Handler>(h));
        pending_executor_ = ex;
        return;
      } else {
        ec = boost::asio::error::eof;
      }
    }
    boost::asio::post(ex, boost::asio::append(std::forward<Handler>(h), ec, n));
  }

  // Adds the bytes to what the client has read; fails once the server's side is shut.
  template <class Buffers, class Handler>
  void AsyncWrite(const Buffers& b, Handler&& h, const boost::asio::any_io_executor& ex)
      EXCLUDES(mu_) {
    error_code ec;
    size_t n = 0;
    {
      MutexLock lock(mu_);
      if (closed_ || sent_all_) {
        ec = boost::asio::error::broken_pipe;
      } else {
        n = boost::asio::buffer_size(b);
        const size_t at = out_.size();
        out_.resize(at + n);
        boost::asio::buffer_copy(boost::asio::buffer(out_.data() + at, n), b);
      }
    }
    boost::asio::post(ex, boost::asio::append(std::forward<Handler>(h), ec, n));
  }

  // What a socket's sendmsg() would do, from any thread: takes every byte, or fails with -1.
  ssize_t Send(const iovec* parts, size_t count) EXCLUDES(mu_);
  // The pending watch ends with operation_aborted.
  void Cancel() EXCLUDES(mu_);
  // The server will send no more.
  void ShutdownSend() EXCLUDES(mu_);
  // The server's end of the connection: the pending watch ends, and Wait() returns.
  void Close() EXCLUDES(mu_);

  // Blocks until the server has closed the connection; returns everything it sent.
  std::string Wait() EXCLUDES(mu_);

 private:
  void EndPending(error_code ec) REQUIRES(mu_);

  const std::string in_;
  Mutex mu_;
  CondVar closed_cv_;
  size_t read_ GUARDED_BY(mu_) = 0;
  std::string out_ GUARDED_BY(mu_);
  bool sent_all_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<Completion> pending_ GUARDED_BY(mu_);
  boost::asio::any_io_executor pending_executor_ GUARDED_BY(mu_);
};

}  // namespace ledvar::http
