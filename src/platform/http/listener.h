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
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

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
  // Starts the connection's session, or at the limit refuses it, or holds it (up to
  // kRoomWait from `since`) while room is being made.
  void Admit(boost::asio::ip::tcp::socket socket, size_t shard,
             std::chrono::steady_clock::time_point since);
  static constexpr std::chrono::milliseconds kRoomWait{1000};
  // At the connection limit: asks the oldest quiet connections to close. False when there
  // are none, and the new connection must be refused.
  bool MakeRoom();
  size_t ShedBatch() const;
  // Out of descriptors: gives up the reserve for a moment, so that the connection waiting
  // is taken and closed rather than left to make every accept fail at once again.
  bool DropOneWaiting();
  // Diag() but once a second at most for each `last`.
  void Note(std::chrono::steady_clock::time_point& last, const std::string& text);

  ServerCore& core_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
  int reserve_fd_ = -1;  // a descriptor kept for DropOneWaiting()
  std::chrono::steady_clock::time_point last_limit_note_{};
  std::chrono::steady_clock::time_point last_descriptor_note_{};
};

}  // namespace ledvar::http
