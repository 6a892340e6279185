// A connection's byte stream: the TCP socket itself, TLS over it, or a connection held in
// memory (MemoryStream). One type for all, so that a session reads and writes the same way
// whichever it has; the choice costs a branch per operation.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "platform/http/memory_stream.h"
#include "platform/http/tls.h"

namespace ledvar::http {

class Transport {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;  // NOLINT: the name Asio looks for
  using TlsStream = boost::asio::ssl::stream<tcp::socket&>;

  // `tls` null: plain TCP. The socket must outlive the transport. With `memory` the bytes
  // go to and from it instead, and the socket, never opened, only lends its executor.
  Transport(tcp::socket& socket, std::shared_ptr<TlsContext> tls,
            std::shared_ptr<MemoryStream> memory = nullptr)
      : socket_(socket), tls_context_(std::move(tls)), memory_(std::move(memory)) {
    if (tls_context_) tls_.emplace(socket_, *tls_context_);
  }
  ~Transport() {
    if (memory_) memory_->Close();
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  bool Tls() const { return tls_.has_value(); }
  executor_type get_executor() { return socket_.get_executor(); }  // NOLINT: Asio's name

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& b, Handler&& h) {  // NOLINT: Asio's name
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (memory_)
            memory_->AsyncRead(buffers, std::move(handler), get_executor(), false);
          else if (tls_)
            tls_->async_read_some(buffers, std::move(handler));
          else
            socket_.async_read_some(buffers, std::move(handler));
        },
        h, b);
  }

  // A read kept pending while a request is handled, to learn that the client has gone. A
  // client in memory never goes then: the read waits until Cancel().
  template <class Buffers, class Handler>
  void AsyncWatch(const Buffers& b, Handler&& h) {
    if (memory_) return memory_->AsyncRead(b, std::forward<Handler>(h), get_executor(), true);
    async_read_some(b, std::forward<Handler>(h));
  }

  // Below TLS: the raw bytes a client sends after the TLS session has ended.
  template <class Buffers, class Handler>
  void AsyncReadRaw(const Buffers& b, Handler&& h) {
    if (memory_) return memory_->AsyncRead(b, std::forward<Handler>(h), get_executor(), false);
    socket_.async_read_some(b, std::forward<Handler>(h));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& b, Handler&& h) {  // NOLINT: Asio's name
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (memory_)
            memory_->AsyncWrite(buffers, std::move(handler), get_executor());
          else if (tls_)
            tls_->async_write_some(buffers, std::move(handler));
          else
            socket_.async_write_some(buffers, std::move(handler));
        },
        h, b);
  }

  // Plain TCP or memory, from any thread: what the connection takes of the parts now,
  // without waiting; -1 on failure.
  ssize_t SendNow(iovec* parts, size_t count) {
    if (memory_) return memory_->Send(parts, count);
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = count;
    return ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  // Ends the pending operations with operation_aborted.
  void Cancel() {
    if (memory_) return memory_->Cancel();
    boost::system::error_code ec;
    socket_.cancel(ec);
  }
  // No more bytes will be sent.
  void ShutdownSend() {
    if (memory_) return memory_->ShutdownSend();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
  void Close() {
    if (memory_) return memory_->Close();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // TLS only: the server's side of the handshake.
  template <class Handler>
  void AsyncHandshake(Handler&& h) {
    tls_->async_handshake(boost::asio::ssl::stream_base::server, std::forward<Handler>(h));
  }
  // TLS only: sends close_notify and waits for the client's.
  template <class Handler>
  void AsyncShutdown(Handler&& h) {
    tls_->async_shutdown(std::forward<Handler>(h));
  }

 private:
  tcp::socket& socket_;
  std::shared_ptr<TlsContext> tls_context_;  // kept alive while the connection uses it
  std::optional<TlsStream> tls_;
  std::shared_ptr<MemoryStream> memory_;
};

}  // namespace ledvar::http
