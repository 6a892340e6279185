// A connection's byte stream: the TCP socket itself, or TLS over it. One type for both, so
// that a session reads and writes the same way whichever the port speaks; the choice costs a
// branch per operation.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "platform/http/tls.h"

namespace ledvar::http {

class Transport {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;  // NOLINT: the name Asio looks for
  using TlsStream = boost::asio::ssl::stream<tcp::socket&>;

  // `tls` null: plain TCP. The socket must outlive the transport.
  Transport(tcp::socket& socket, std::shared_ptr<TlsContext> tls)
      : socket_(socket), tls_context_(std::move(tls)) {
    if (tls_context_) tls_.emplace(socket_, *tls_context_);
  }

  bool Tls() const { return tls_.has_value(); }
  executor_type get_executor() { return socket_.get_executor(); }  // NOLINT: Asio's name

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& b, Handler&& h) {  // NOLINT: Asio's name
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (tls_)
            tls_->async_read_some(buffers, std::move(handler));
          else
            socket_.async_read_some(buffers, std::move(handler));
        },
        h, b);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& b, Handler&& h) {  // NOLINT: Asio's name
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (tls_)
            tls_->async_write_some(buffers, std::move(handler));
          else
            socket_.async_write_some(buffers, std::move(handler));
        },
        h, b);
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
};

}  // namespace ledvar::http
