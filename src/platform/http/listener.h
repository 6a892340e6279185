// Accepts connections on one listening socket and spreads them across the I/O contexts.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace ledvar::http {

class ServerCore;

class Listener {
 public:
  Listener(boost::asio::io_context& ioc, ServerCore& core);

  // Binds ":" + port on every local address (one dual-stack socket where IPv6 exists) and
  // starts listening. Fails with "listen tcp :<port>: <reason>".
  Status Open(const std::string& port);
  uint16_t LocalPort() const;

  // Starts the accept loop; runs on the listener's io_context.
  void Accept();
  // Closes the listening socket: new connections are refused. On the io_context's thread.
  void Close();

 private:
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket, size_t shard);

  ServerCore& core_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
};

}  // namespace ledvar::http
