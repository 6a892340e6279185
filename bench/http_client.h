// A small blocking HTTP/1.1 client for the benchmark tools: one keep-alive connection to
// 127.0.0.1, replies framed by Content-Length or chunked coding. It reads into one growing
// buffer and skips headers it does not need, so that on large replies the client costs
// little next to the server it measures.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {

struct Reply {
  int status = 0;    // 0 when no complete reply arrived
  size_t size = 0;   // body bytes
  std::string body;  // empty when the client was told not to keep bodies
};

class Client {
 public:
  explicit Client(uint16_t port) { connectTo(port); }
  ~Client() { close(); }
  Client(Client&& o) noexcept : fd_(o.fd_), keep_(o.keep_), in_(std::move(o.in_)) { o.fd_ = -1; }
  Client& operator=(Client&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.fd_;
      keep_ = o.keep_;
      in_ = std::move(o.in_);
      o.fd_ = -1;
    }
    return *this;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Latency runs only count the bytes: copying a large body would be the client's cost.
  void keepBodies(bool keep) { keep_ = keep; }
  int fd() const { return fd_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends the request and reads its reply. A status of 0 means the connection failed.
  Reply get(std::string_view target) {
    std::string req;
    req.reserve(64 + target.size());
    req.append("GET ").append(target).append(" HTTP/1.1\r\nHost: bench\r\n\r\n");
    return roundTrip(req);
  }

  Reply post(std::string_view target, std::string_view json) {
    std::string req;
    req.reserve(128 + target.size() + json.size());
    req.append("POST ").append(target).append(
        " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: ");
    req.append(std::to_string(json.size())).append("\r\n\r\n").append(json);
    return roundTrip(req);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }

  Reply read() {
    Reply r;
    size_t headEnd;
    while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {};
    std::string_view head(in_.data(), headEnd);
    if (head.size() < 12) return {};
    std::from_chars(head.data() + 9, head.data() + 12, r.status);
    size_t length = 0;
    bool chunked = false;
    if (auto v = field(head, "content-length"); !v.empty())
      std::from_chars(v.data(), v.data() + v.size(), length);
    else if (field(head, "transfer-encoding").find("chunked") != std::string_view::npos)
      chunked = true;
    size_t pos = headEnd + 4;
    if (!chunked) {
      while (in_.size() < pos + length)
        if (!fill()) return {};
      r.size = length;
      if (keep_) r.body.assign(in_, pos, length);
      in_.erase(0, pos + length);
      return r;
    }
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = in_.find("\r\n", pos)) == std::string::npos)
        if (!fill()) return {};
      size_t size = 0;
      std::from_chars(in_.data() + pos, in_.data() + lineEnd, size, 16);
      pos = lineEnd + 2;
      if (size == 0) {
        while (in_.find("\r\n", pos) == std::string::npos)
          if (!fill()) return {};
        in_.erase(0, in_.find("\r\n", pos) + 2);
        return r;
      }
      while (in_.size() < pos + size + 2)
        if (!fill()) return {};
      r.size += size;
      if (keep_) r.body.append(in_, pos, size);
      pos += size + 2;
    }
  }

  Reply roundTrip(std::string_view request) {
    if (fd_ < 0 || !send(request)) return {};
    return read();
  }

 private:
  void connectTo(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  bool fill() {
    size_t old = in_.size();
    size_t room = std::max<size_t>(64 * 1024, in_.capacity() - old);
    in_.resize(old + room);
    ssize_t n;
    do {
      n = ::recv(fd_, in_.data() + old, room, 0);
    } while (n < 0 && errno == EINTR);
    in_.resize(old + size_t(n > 0 ? n : 0));
    return n > 0;
  }

  static std::string_view field(std::string_view head, std::string_view lowerName) {
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
      pos += 2;
      std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
      if (line.size() <= lowerName.size() || line[lowerName.size()] != ':') continue;
      bool same = true;
      for (size_t i = 0; i < lowerName.size() && same; ++i)
        same = char(line[i] | 0x20) == lowerName[i];
      if (!same) continue;
      line.remove_prefix(lowerName.size() + 1);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      return line;
    }
    return {};
  }

  int fd_ = -1;
  bool keep_ = true;
  std::string in_;
};

}  // namespace bench
