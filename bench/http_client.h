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
  // Counted for both framings even when bodies are dropped, so size can be large while body is
  // empty.
  size_t size = 0;   // body bytes
  std::string body;  // empty when the client was told not to keep bodies
};

// Bytes received beyond one reply stay in in_ and begin the next one, so a caller may Send
// requests first and call Read once for each later. A failed Send or Read leaves the socket open
// and Ok() true; callers that see status 0 replace the whole Client, which also drops the
// half-read buffer.
class Client {
 public:
  explicit Client(uint16_t port) { ConnectTo(port); }
  ~Client() { Close(); }
  // The source gives up its descriptor, or its destructor would close the socket now owned here.
  Client(Client&& o) noexcept : fd_(o.fd_), keep_(o.keep_), in_(std::move(o.in_)) { o.fd_ = -1; }
  Client& operator=(Client&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.fd_;
      keep_ = o.keep_;
      in_ = std::move(o.in_);
      o.fd_ = -1;
    }
    return *this;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Ok() const { return fd_ >= 0; }
  // Latency runs only count the bytes: copying a large body would be the client's cost.
  void KeepBodies(bool keep) { keep_ = keep; }
  int Fd() const { return fd_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends the request and reads its reply. A status of 0 means the connection failed.
  Reply Get(std::string_view target) {
    std::string req;
    req.reserve(64 + target.size());
    req.append("GET ").append(target).append(" HTTP/1.1\r\nHost: bench\r\n\r\n");
    return RoundTrip(req);
  }

  Reply Post(std::string_view target, std::string_view body,
             std::string_view type = "application/json") {
    std::string req;
    req.reserve(128 + target.size() + body.size());
    req.append("POST ").append(target).append(" HTTP/1.1\r\nHost: bench\r\nContent-Type: ");
    req.append(type).append("\r\nContent-Length: ");
    req.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    return RoundTrip(req);
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns a write to a closed peer into an error return; otherwise SIGPIPE would end the
      // process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }

  Reply Read() {
    Reply r;
    size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return {};
    // head points into in_, and Fill may reallocate that buffer, so everything needed from the
    // headers is taken out before the next Fill.
    std::string_view head(in_.data(), head_end);
    // "HTTP/1.1 200" is 12 characters, with the status digits at offsets 9 to 11.
    if (head.size() < 12) return {};
    std::from_chars(head.data() + 9, head.data() + 12, r.status);
    size_t length = 0;
    bool chunked = false;
    // A Content-Length wins over chunked coding. With neither header the length stays 0 and the
    // body counts as empty.
    if (auto v = Field(head, "content-length"); !v.empty())
      std::from_chars(v.data(), v.data() + v.size(), length);
    else if (Field(head, "transfer-encoding").find("chunked") != std::string_view::npos)
      chunked = true;
    size_t pos = head_end + 4;
    if (!chunked) {
      while (in_.size() < pos + length)
        if (!Fill()) return {};
      r.size = length;
      if (keep_) r.body.assign(in_, pos, length);
      in_.erase(0, pos + length);
      return r;
    }
    // Each chunk is a hexadecimal size line, the data and a line end: "1a" means 26 bytes, so pos
    // advances by 28 past the data.
    for (;;) {
      size_t line_end;
      while ((line_end = in_.find("\r\n", pos)) == std::string::npos)
        if (!Fill()) return {};
      size_t size = 0;
      std::from_chars(in_.data() + pos, in_.data() + line_end, size, 16);
      pos = line_end + 2;
      if (size == 0) {
        // The line end after the zero chunk must be consumed too, or it would stand in front of
        // the next reply.
        while (in_.find("\r\n", pos) == std::string::npos)
          if (!Fill()) return {};
        in_.erase(0, in_.find("\r\n", pos) + 2);
        return r;
      }
      while (in_.size() < pos + size + 2)
        if (!Fill()) return {};
      r.size += size;
      if (keep_) r.body.append(in_, pos, size);
      pos += size + 2;
    }
  }

  Reply RoundTrip(std::string_view request) {
    if (fd_ < 0 || !Send(request)) return {};
    return Read();
  }

 private:
  void ConnectTo(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Close resets fd_ to -1, which is how Ok() reports a refused connection.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Close();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  bool Fill() {
    size_t old = in_.size();
    // Offers recv all the spare capacity and at least 64 KiB, so once the buffer has grown, large
    // replies need fewer calls.
    size_t room = std::max<size_t>(64 * 1024, in_.capacity() - old);
    in_.resize(old + room);
    ssize_t n;
    do {
      n = ::recv(fd_, in_.data() + old, room, 0);
    } while (n < 0 && errno == EINTR);
    // Cuts the buffer back to what arrived; an error or end of stream adds nothing and returns
    // false.
    in_.resize(old + size_t(n > 0 ? n : 0));
    return n > 0;
  }

  // lower_name must be in lower case. The search starts after the first line end, which skips the
  // status line, and the returned view is valid only as long as head is.
  static std::string_view Field(std::string_view head, std::string_view lower_name) {
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
      pos += 2;
      // On the last header find gives npos, and substr clamps the huge count to the end of head.
      std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
      if (line.size() <= lower_name.size() || line[lower_name.size()] != ':') continue;
      bool same = true;
      // Setting bit 0x20 lowers ASCII letters and leaves the hyphen as it is.
      for (size_t i = 0; i < lower_name.size() && same; ++i)
        same = char(line[i] | 0x20) == lower_name[i];
      if (!same) continue;
      line.remove_prefix(lower_name.size() + 1);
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
