#include "platform/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/date.h"
#include "platform/http/handler_pool.h"
#include "platform/http/request_parser.h"
#include "platform/http/router.h"
#include "support/time_scale.h"

namespace ledvar::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One reply as the client received it.
struct Reply {
  std::string status_line;
  // In the order received and with duplicates kept, so that Count can tell a repeated field from a
  // single one.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool chunked = false;

  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
  int Status() const { return std::stoi(status_line.substr(9, 3)); }
  int Count(std::string_view name) const {
    int n = 0;
    // strcasecmp needs a terminating zero, which a string_view need not have; hence the copy into
    // a string.
    for (const auto& f : fields) n += strcasecmp(f.first.c_str(), std::string(name).c_str()) == 0;
    return n;
  }
  // Gives the first match. An absent field and one with an empty value both come back as ""; use
  // Count where the difference matters.
  std::string Field(std::string_view name) const {
    for (const auto& f : fields)
      if (strcasecmp(f.first.c_str(), std::string(name).c_str()) == 0) return f.second;
    return "";
  }
};

// A raw client connection; every read has a deadline, so a faulty server fails the test
// instead of hanging it.
class Conn {
 public:
  // A failed connect is recorded, not reported, so that a test can probe a port it expects to be
  // refused.
  explicit Conn(uint16_t port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connect_error = rc == 0 ? 0 : errno;
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Goes on after partial sends. MSG_NOSIGNAL turns a write to a closed connection into an error
  // instead of a signal that would end the test process; the error just stops the sending, and the
  // test learns of the close from its next read.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(size_t(n));
    }
  }

  // Reads exactly n bytes, or fewer when the connection ends first.
  std::string ReadN(size_t n, std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timing::Scaled(timeout);
    while (buf_.size() < n && Fill(deadline)) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // One reply; the body is framed by its fields unless the request was HEAD.
  std::optional<Reply> ReadReply(bool head = false, std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timing::Scaled(timeout);
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(deadline)) return std::nullopt;
    Reply r;
    std::string head_text = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    size_t eol = head_text.find("\r\n");
    r.status_line = head_text.substr(0, eol);
    for (size_t p = eol + 2; p < head_text.size();) {
      size_t e = head_text.find("\r\n", p);
      std::string line = head_text.substr(p, e - p);
      size_t colon = line.find(':');
      r.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      p = e + 2;
    }
    int status = r.Status();
    if (head || status < 200 || status == 204 || status == 304) return r;
    if (r.Field("Transfer-Encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!Fill(deadline)) return std::nullopt;
        size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        buf_.erase(0, eol + 2);
        std::string chunk = ReadN(size + 2, timeout);
        if (chunk.size() != size + 2 || chunk.substr(size) != "\r\n") return std::nullopt;
        r.body += chunk.substr(0, size);
        if (size == 0) return r;
      }
    }
    if (r.Count("Content-Length") > 0) {
      size_t n = std::stoul(r.Field("Content-Length"));
      r.body = ReadN(n, timeout);
      return r.body.size() == n ? std::optional(r) : std::nullopt;
    }
    r.body = ReadToClose(timeout);
    return r;
  }

  // Everything until the server closes the connection.
  std::string ReadToClose(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timing::Scaled(timeout);
    while (Fill(deadline)) {
    }
    EXPECT_TRUE(eof_) << "the server did not close the connection";
    return std::exchange(buf_, {});
  }

  // True when the server closes the connection within the timeout without sending anything.
  bool ClosedQuietly(std::chrono::milliseconds timeout = 5s) {
    // The read must come first, since it is what sets eof_. Bytes left in the buffer by an earlier
    // read count as sent, too.
    return ReadToClose(timeout).empty() && eof_;
  }

  void Close() {
    ::close(fd_);
    // Keeps the destructor from closing the old number again, which by then may belong to another
    // connection's socket.
    fd_ = -1;
  }

  int connect_error = 0;

 private:
  // Waits for data once and appends one read's worth. False means that nothing more will come in
  // time: the connection has ended, the deadline has passed or the poll failed. Time left is cut
  // to whole milliseconds, so less than 1 ms counts as none.
  bool Fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (eof_ || left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;  // an orderly close or a reset: either way the connection is over
      return false;
    }
    buf_.append(tmp, size_t(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The extra text must be whole header lines, each with its own line end, because the blank line
// follows it directly. Any version but 10 is sent as HTTP/1.1.
std::string Get(std::string_view target, std::string_view extra = "", int version = 11) {
  std::string s =
      "GET " + std::string(target) + (version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  s += "Host: test\r\n";
  s += extra;
  return s + "\r\n";
}

std::string Post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

// Splits the body into chunks of at most the given size, which must not be 0 or the loop would not
// advance. "0123456789" by 3 becomes chunks of 3, 3, 3 and 1 bytes; sizes are written in hex, so
// 100000 is sent as 186a0. Trailer lines go between the zero chunk and the final blank line.
std::string Chunked(std::string_view body, size_t chunk, std::string_view trailer = "") {
  std::string out;
  for (size_t i = 0; i < body.size(); i += chunk) {
    auto part = body.substr(i, chunk);
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", part.size());
    out.append(size).append(part).append("\r\n");
  }
  return out + "0\r\n" + std::string(trailer) + "\r\n";
}

// Describes what the handler saw; the tests read it back from the reply body.
std::string Describe(const Request& r) {
  // The order is fixed so that tests can compare the whole string; x comes last, so a request
  // without X-T ends in "x=".
  return "method=" + r.method + " target=" + r.target + " path=" + r.path +
         " query=" + r.raw_query + " version=" + std::to_string(r.version) +
         " body=" + std::to_string(r.body.size()) +
         " truncated=" + std::to_string(r.body_truncated) +
         " x=" + std::string(r.headers.Get("X-T"));
}

// Paths the default handler knows: /size/N writes N bytes, /status/N sets the status, /close
// asks to close, anything else describes the request.
void TestHandler(ResponseWriter& w, Request& r) {
  if (r.path.starts_with("/size/")) {
    w.Write(std::string(std::stoul(r.path.substr(6)), 'x'));
  } else if (r.path.starts_with("/status/")) {
    w.WriteHeader(std::stoi(r.path.substr(8)));
    // These 7 bytes are the Content-Length expected for /status/404; for 204 and 304 they must not
    // reach the client.
    w.Write("ignored");
  } else if (r.path == "/close") {
    w.Header().Set("Connection", "close");
    w.Write("bye");
  } else {
    w.Write(Describe(r));
  }
}

// "Tue, 22 Dec 2026 03:20:00 GMT": A for a letter, 9 for a digit, anything else itself.
bool IsIMFFixdate(std::string_view s) {
  // Compares the shape only, not the ranges: a day of 99 would pass. The letters of GMT stand for
  // themselves, as only A, a and 9 are placeholders.
  constexpr std::string_view kShape = "Aaa, 99 Aaa 9999 99:99:99 GMT";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i], want = kShape[i];
    bool ok = want == '9'   ? (c >= '0' && c <= '9')
              : want == 'A' ? (c >= 'A' && c <= 'Z')
              : want == 'a' ? (c >= 'a' && c <= 'z')
                            : c == want;
    if (!ok) return false;
  }
  return true;
}

ServerOptions TestOptions() {
  ServerOptions o;
  // Non-zero counts switch off the per-core defaults, so the tests run with the same threads on
  // every machine.
  o.io_threads = 2;
  o.handler_threads = 4;
  return o;
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(Handler h = TestHandler, ServerOptions o = TestOptions()) {
    server_ = std::make_unique<Server>(
        [this, h = std::move(h)](ResponseWriter& w, Request& r) {
          // Counted before the handler runs, so a call that throws is counted as well.
          ++calls_;
          h(w, r);
        },
        o);
    // ListenAndServe blocks until shutdown, so it needs a thread of its own. Port 0 lets the
    // system choose a free port, which keeps parallel test runs apart.
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe("0"); });
    // The port turns non-zero once the listener is open. If that fails, the wait ends after 5 s
    // and the assertion below reports it.
    auto deadline = Clock::now() + 5s;
    while (server_->LocalPort() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    port_ = server_->LocalPort();
    ASSERT_NE(port_, 0);
  }

  // Stops the server and returns what ListenAndServe returned.
  Status Stop(std::chrono::milliseconds within = 2s) {
    server_->Shutdown(Clock::now() + within);
    // Empties the future, since get() can be called only once; TearDown checks valid() for that
    // reason.
    return serving_.get();
  }

  void TearDown() override {
    // Tests that never call Start have no server here.
    if (!server_) return;
    server_->Shutdown(Clock::now() + 2s);
    if (serving_.valid()) {
      EXPECT_TRUE(serving_.get().has_value());
    }
    server_.reset();
  }

  std::unique_ptr<Server> server_;
  std::future<Status> serving_;
  uint16_t port_ = 0;
  // Handlers on several threads count at once.
  std::atomic<int> calls_{0};
};

TEST(HTTPDate, IsIMFFixdate) {
  // 1797909600 is 20809 whole days plus 12000 s, which is 03:20:00; 20809 days leave 5 over full
  // weeks, and five days after a Thursday is a Tuesday.
  EXPECT_EQ(FormatHTTPDate(1797909600), "Tue, 22 Dec 2026 03:20:00 GMT");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// Several requests on one connection, each handed over as received.
TEST_F(ServerTest, KeepsAliveAndFillsTheRequest) {
  Start();
  // The expected strings fix what is passed on untouched: the method's case, the escape %2F in the
  // path, and %zz in the query, which would be refused in a path. An absolute target keeps its
  // full form while the path loses the host. In the chunked case X-T comes as a trailer, and x
  // stays empty because trailers do not join the headers.
  struct Case {
    std::string request;
    std::string seen;
  } cases[] = {
      {Get("/a/b?x=1&y=%zz", "X-T: one\r\n"),
       "method=GET target=/a/b?x=1&y=%zz path=/a/b query=x=1&y=%zz version=11 body=0 "
       "truncated=0 x=one"},
      {"get /a%2Fb? HTTP/1.1\r\nHost: test\r\n\r\n",
       "method=get target=/a%2Fb? path=/a%2Fb query= version=11 body=0 truncated=0 x="},
      {"PUT http://example.com/p/q?z HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "method=PUT target=http://example.com/p/q?z path=/p/q query=z version=11 body=0 "
       "truncated=0 x="},
      {Post("/p", "hello"),
       "method=POST target=/p path=/p query= version=11 body=5 truncated=0 x="},
      {"POST /c HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunked("0123456789", 3, "X-T: trailer\r\n"),
       "method=POST target=/c path=/c query= version=11 body=10 truncated=0 x="},
  };
  // Shared by all cases, so a body read too short or too far would spoil the request after it.
  Conn c(port_);
  for (const auto& tc : cases) {
    c.Send(tc.request);
    auto r = c.ReadReply();
    ASSERT_TRUE(r) << tc.request;
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, tc.seen);
    EXPECT_EQ(r->Count("Connection"), 0);
  }
}

// Which requests keep the connection, and what the reply says about it.
TEST_F(ServerTest, KeepAliveFollowsVersionAndConnectionHeader) {
  Start();
  // The close token counts in any case and among other tokens. HTTP/1.0 closes by default and says
  // nothing about it; when asked to keep the connection, the reply has to confirm it.
  struct Case {
    const char* name;
    std::string request;
    std::string connection;  // the reply's Connection field, empty when none
    bool stays_open;
  } cases[] = {
      {"1.1 default", Get("/"), "", true},
      {"1.1 close", Get("/", "Connection: close\r\n"), "close", false},
      {"1.1 close among tokens", Get("/", "Connection: foo, CLOSE\r\n"), "close", false},
      {"1.0 default", Get("/", "", 10), "", false},
      {"1.0 keep-alive", Get("/", "Connection: keep-alive\r\n", 10), "keep-alive", true},
      {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "", false},
      {"handler closes", Get("/close"), "close", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A connection per case, because several of them end with a close.
    Conn c(port_);
    c.Send(tc.request);
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status(), 200);
    EXPECT_EQ(r->Field("Connection"), tc.connection);
    // A second request is the proof that the connection is really open, not merely that no close
    // has arrived yet.
    if (tc.stays_open) {
      c.Send(Get("/again"));
      auto again = c.ReadReply();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->Status(), 200);
    } else {
      EXPECT_TRUE(c.ClosedQuietly());
    }
  }
}

// Length, chunked or close-delimited by body size and version; HEAD and bodiless statuses.
TEST_F(ServerTest, FramesRepliesBySizeVersionAndStatus) {
  Start();
  // The switch lies between 2048 and 2049 bytes: up to 2048 the reply carries a length, beyond
  // that it is chunked. HTTP/1.0 has no chunks, so there the larger reply ends with the close even
  // though the client asked for keep-alive.
  enum Framing { kLength, kChunked, kCloseDelimited, kNone };
  struct Case {
    const char* name;
    std::string request;
    bool head;
    Framing framing;
    std::string length;  // Content-Length when kLength
    // Kept apart from length because HEAD of 2048 bytes announces 2048 and sends 0.
    size_t body_size;    // bytes that reach the client
    bool stays_open;
  } cases[] = {
      {"empty", Get("/size/0"), false, kLength, "0", 0, true},
      {"2048 bytes", Get("/size/2048"), false, kLength, "2048", 2048, true},
      {"2049 bytes", Get("/size/2049"), false, kChunked, "", 2049, true},
      {"1.0 2048 bytes", Get("/size/2048", "Connection: keep-alive\r\n", 10), false, kLength,
       "2048", 2048, true},
      {"1.0 2049 bytes", Get("/size/2049", "Connection: keep-alive\r\n", 10), false,
       kCloseDelimited, "", 2049, false},
      {"HEAD 2048", "HEAD /size/2048 HTTP/1.1\r\nHost: t\r\n\r\n", true, kLength, "2048", 0, true},
      {"HEAD 2049", "HEAD /size/2049 HTTP/1.1\r\nHost: t\r\n\r\n", true, kNone, "", 0, true},
      {"204", Get("/status/204"), false, kNone, "", 0, true},
      {"304", Get("/status/304"), false, kNone, "", 0, true},
      {"404 with body", Get("/status/404"), false, kLength, "7", 7, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(port_);
    c.Send(tc.request);
    // Without the HEAD flag the reader would wait for the 2048 bytes that the reply only
    // announces.
    auto r = c.ReadReply(tc.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Count("Date"), 1);
    EXPECT_TRUE(IsIMFFixdate(r->Field("Date"))) << r->Field("Date");
    EXPECT_EQ(r->Count("Content-Length"), tc.framing == kLength ? 1 : 0);
    EXPECT_EQ(r->Field("Content-Length"), tc.length);
    EXPECT_EQ(r->chunked, tc.framing == kChunked);
    EXPECT_EQ(r->Count("Transfer-Encoding"), tc.framing == kChunked ? 1 : 0);
    EXPECT_EQ(r->body.size(), tc.body_size);
    if (tc.stays_open) {
      // Nothing stray follows the reply: the next one parses from its first byte.
      c.Send(Get("/"));
      auto next = c.ReadReply();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
    }
  }
}

// A reply that the kernel held back for a delayed acknowledgement would take ~40 ms.
TEST_F(ServerTest, RepliesDoNotWaitForAcknowledgements) {
  Start();
  Conn c(port_);
  auto begin = Clock::now();
  for (int i = 0; i < 20; ++i) {
    // Alternates between a reply with a length (100 bytes) and a chunked one (3000 bytes), so both
    // ways of framing are timed.
    c.Send(Get(i % 2 ? "/size/3000" : "/size/100"));
    ASSERT_TRUE(c.ReadReply());
  }
  // Twenty replies held back for 40 ms each would take 800 ms; the limit is half of that.
  EXPECT_LT(Clock::now() - begin, 400ms);
}

// The handler's thread sends what the socket takes at once and the I/O thread the rest: a
// reply far larger than the socket buffers, to a client that reads only once the handler
// is done, arrives whole and in order, and the connection serves on.
TEST_F(ServerTest, LargeReplyArrivesWholeWhenTheClientReadsLate) {
  std::atomic<bool> handled{false};
  auto pattern = [](size_t n) {
    std::string s(n, '\0');
    // The letters alone repeat every 26 bytes; the i / 4093 term shifts them by one every 4093
    // bytes, so a block that is lost, doubled or swapped shows up. At 4093 the letter is 'a',
    // where without the shift it would be 'z'.
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 4093) % 26);
    return s;
  };
  Start([&](ResponseWriter& w, Request& r) {
    w.Write(r.path == "/big" ? pattern(8 << 20) : "small");
    handled = true;
  });
  Conn c(port_);
  c.Send(Get("/big"));
  while (!handled) std::this_thread::sleep_for(1ms);
  // The flag is set before the handler returns, so this leaves time for the reply to fill the
  // socket buffers while nobody reads.
  std::this_thread::sleep_for(50ms);
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), size_t{8} << 20);
  // Not EXPECT_EQ, which would print both 8 MiB strings on a mismatch.
  EXPECT_TRUE(r->body == pattern(8 << 20));
  c.Send(Get("/small"));
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "small");
}

// Requests refused before any handler runs: the whole reply, then the close.
TEST_F(ServerTest, RefusesUnparsableRequests) {
  Start();
  const std::string bad =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  const std::string too_large =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"malformed request line", "GARBAGE\r\n\r\n", bad},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", bad + ": missing required Host header"},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", bad + ": malformed Host header"},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", bad + ": malformed Host header"},
      {"bad escape", Get("/api/v1/%zz"), bad},
      {"cut escape", Get("/a%4"), bad},
      {"target not a path", Get("api"), bad},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       bad},
      {"header over the limit", Get("/", "X-Big: " + std::string((1 << 20) + 4096, 'a') + "\r\n"),
       too_large},
      // Tiny fields cost far more kept than sent: their number is capped, Host included.
      {"fields past the cap", Get("/", Repeat("a:\r\n", kMaxFields)), too_large},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(port_);
    c.Send(tc.request);
    EXPECT_EQ(c.ReadToClose(), tc.reply);
  }
  EXPECT_EQ(calls_.load(), 0);
}

// Beast's own default allows 8 KiB of header; ours allows a full MiB.
TEST_F(ServerTest, AcceptsAHeaderJustUnderTheLimit) {
  Start();
  Conn c(port_);
  c.Send(Get("/", "X-Big: " + std::string(1 << 20, 'a') + "\r\n"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), 200);
  // As many fields as the cap allows, Host the first of them.
  c.Send(Get("/", Repeat("a:\r\n", kMaxFields - 1)));
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), 200);
}

TEST_F(ServerTest, AnswersOptionsStarItselfAndPassesOtherStarTargetsOn) {
  Start();
  Conn c(port_);
  c.Send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->Field("Content-Length"), "0");
  // A count of 0 shows that the server gave this answer without the handler; the GET below raises
  // it to 1 on the same connection.
  EXPECT_EQ(calls_.load(), 0);

  c.Send("GET * HTTP/1.1\r\nHost: t\r\n\r\n");
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(calls_.load(), 1);
  // The space after the star makes sure that the target is the star alone.
  EXPECT_NE(r->body.find("target=* "), std::string::npos) << r->body;
}

TEST_F(ServerTest, SendsContinueBeforeReadingTheBody) {
  Start();
  Conn c(port_);
  c.Send("POST /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The interim reply is exactly 25 bytes. The body is sent only after it, so a server that waited
  // for the body first would run into the read's deadline.
  EXPECT_EQ(c.ReadN(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hello");
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), 200);
  EXPECT_NE(r->body.find("body=5 truncated=0"), std::string::npos) << r->body;
}

// The handler gets 1 MiB and the news that more came; the connection goes on.
TEST_F(ServerTest, TruncatesLargeBodiesAndKeepsTheConnection) {
  std::string first_bytes;
  Start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/big") first_bytes = r.body.substr(0, 4);
    w.Write(Describe(r));
  });
  // 1004 bytes more than the handler may get. The server has to read and drop them, or they would
  // be taken for the start of the next request.
  std::string body = "abcd" + std::string(kMaxBody + 1000, 'z');
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"Content-Length", Post("/big", body)},
      {"chunked", "POST /big HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      Chunked(body, 100000)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(port_);
    c.Send(tc.request);
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("body=" + std::to_string(kMaxBody) + " truncated=1"), std::string::npos)
        << r->body;
    // What is kept is the beginning of the body, not its end.
    EXPECT_EQ(first_bytes, "abcd");
    c.Send(Post("/small", "12345"));
    r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("body=5 truncated=0"), std::string::npos) << r->body;
  }
}

// Signals from handler threads to the test.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  // Entries are never removed, so an event noted before anyone waits for it is still found.
  std::vector<std::string> seen;

  void Note(std::string e) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(e));
    cv.notify_all();
  }
  bool WaitFor(const std::string& e, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timing::Scaled(timeout),
                       [&] { return std::find(seen.begin(), seen.end(), e) != seen.end(); });
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// A handler that flushes sends its reply in parts while it runs: /parts/N writes N parts of
// 3000 bytes, flushing each, and then a last "end" that goes with the reply's end; /abort
// gives up after its first part.
void StreamingHandler(ResponseWriter& w, Request& r, std::atomic<bool>& flushed) {
  w.Header().Set("Content-Type", "text/plain");
  if (r.path == "/abort") {
    w.Write("first");
    // Tells the test whether the first part went out before the stream is given up.
    flushed = w.Flush();
    return w.Abort();
  }
  const int parts = std::stoi(r.path.substr(7));
  // Starts as true, so with /parts/0 flushed ends up true without any flush. A failed flush ends
  // the loop early.
  bool ok = true;
  for (int i = 0; i < parts && ok; ++i) {
    w.Write(std::string(3000, char('a' + i)));
    ok = w.Flush();
  }
  flushed = ok;
  // Not flushed: this part leaves with the end of the reply, so for /parts/0 it is the whole body.
  w.Write("end");
}

TEST_F(ServerTest, StreamsFlushedPartsFramedByVersion) {
  std::atomic<bool> flushed{false};
  Start([&](ResponseWriter& w, Request& r) { StreamingHandler(w, r, flushed); });
  const std::string want = std::string(3000, 'a') + std::string(3000, 'b') + "end";
  {
    Conn c(port_);
    c.Send(Get("/parts/2"));
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_TRUE(flushed);
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_TRUE(r->chunked);
    EXPECT_EQ(r->Count("Content-Length"), 0);
    EXPECT_EQ(r->Field("Content-Type"), "text/plain");
    EXPECT_EQ(r->body, want);
    // The connection serves on, and a flush of nothing ends a body as well.
    c.Send(Get("/parts/0"));
    r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "end");
  }
  {
    Conn c(port_);
    // Chunks do not exist in HTTP/1.0 and the length is unknown at the first flush, so the server
    // has to close in spite of keep-alive.
    c.Send(Get("/parts/2", "Connection: keep-alive\r\n", 10));
    auto r = c.ReadReply();  // delimited by the close
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->chunked);
    EXPECT_EQ(r->Count("Content-Length"), 0);
    EXPECT_EQ(r->body, want);
  }
  {
    Conn c(port_);
    c.Send("HEAD /parts/2 HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c.ReadReply(/*head=*/true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Count("Content-Length"), 0);
    // Nothing of the body follows the fields: the next reply parses from its first byte.
    c.Send(Get("/parts/0"));
    r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "end");
  }
}

// A reply given up after its first part must not look whole: the connection closes with the
// chunked body unended.
TEST_F(ServerTest, AnAbortedStreamEndsTheConnectionUnended) {
  std::atomic<bool> flushed{false};
  Start([&](ResponseWriter& w, Request& r) { StreamingHandler(w, r, flushed); });
  Conn c(port_);
  c.Send(Get("/abort"));
  const std::string raw = c.ReadToClose();
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  // The one chunk follows the header directly, and no zero chunk comes after it; that missing
  // "0\r\n\r\n" is how a client can tell that the reply is not complete.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n5\r\nfirst\r\n")) << raw;
}

// Once the client has gone, a flush says so, and the handler can stop rather than read on.
TEST_F(ServerTest, FlushFailsOnceTheClientIsGone) {
  Events ev;
  Start([&](ResponseWriter& w, Request&) {
    ev.Note("started");
    // All rounds together would write about 6 GiB, far more than socket buffers hold, so the loop
    // can only end early through a failed flush.
    for (int i = 0; i < 100000; ++i) {
      w.Write(std::string(65536, 'x'));
      if (!w.Flush()) return ev.Note("stopped");
    }
    ev.Note("never stopped");
  });
  Conn c(port_);
  c.Send(Get("/"));
  ASSERT_TRUE(ev.WaitFor("started"));
  c.Close();
  EXPECT_TRUE(ev.WaitFor("stopped", 5s));
}

TEST_F(ServerTest, CancelsTheContextWhenTheClientLeaves) {
  Events ev;
  Start([&](ResponseWriter& w, Request& r) {
    ev.Note("started");
    // Returns true when cancelled and false when the time is up. The 10 s are well beyond the 2 s
    // the test allows, so a server that misses the close fails the test.
    bool cancelled = r.ctx.WaitFor(10s);
    ev.Note(cancelled ? "cancelled" : "timed out");
    w.Write("late");
  });
  Conn c(port_);
  c.Send(Get("/wait"));
  ASSERT_TRUE(ev.WaitFor("started"));
  c.Close();
  EXPECT_TRUE(ev.WaitFor("cancelled", 2s));
}

TEST_F(ServerTest, EndsTheContextWhenTheHandlerReturns) {
  std::optional<Context> kept;
  Start([&](ResponseWriter& w, Request& r) {
    // A copy of the context that outlives the request, so that the test can look at it after the
    // handler has returned.
    kept = r.ctx;
    w.Write(r.ctx.Cancelled() ? "cancelled" : "live");
  });
  Conn c(port_);
  c.Send(Get("/"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "live");
  ASSERT_TRUE(kept);
  // Checked without waiting: the context has to be ended by the time the client has the reply.
  EXPECT_TRUE(kept->Cancelled());
}

// A handler that defers its reply returns at once: with one handler thread, three such
// requests are all taken while none is answered, each keeps its context live until its reply
// is finished from another thread, and each connection gets its own reply. One finished
// before its handler returns goes as any other.
TEST_F(ServerTest, DeferredRepliesHoldNoThreadUntilFinished) {
  std::mutex mu;
  std::condition_variable cv;
  struct Waiting {
    std::shared_ptr<DeferredReply> later;
    Context ctx;
    std::string path;
  };
  std::vector<Waiting> waiting;
  ServerOptions o = TestOptions();
  o.handler_threads = 1;
  Start(
      [&](ResponseWriter& w, Request& r) {
        auto later = w.Defer();
        ASSERT_TRUE(later);
        if (r.path == "/now") {
          return later->Finish([](ResponseWriter& out) { out.Write("now"); });
        }
        std::lock_guard lock(mu);
        waiting.push_back({later, r.ctx, r.path});
        cv.notify_all();
      },
      o);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<Conn>(port_));
    conns.back()->Send(Get("/later/" + std::to_string(i)));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return waiting.size() == 3; }));
  }
  Conn now(port_);
  now.Send(Get("/now"));
  auto r = now.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "now");
  for (const Waiting& w : waiting) EXPECT_FALSE(w.ctx.Cancelled());
  // Finished in the opposite order to their arrival, from this thread.
  for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
    it->later->Finish([body = it->path](ResponseWriter& out) {
      out.Header().Set("Content-Type", "text/plain");
      out.WriteHeader(201);
      out.Write(body);
    });
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    auto reply = conns[i]->ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status(), 201);
    EXPECT_EQ(reply->Field("Content-Type"), "text/plain");
    EXPECT_EQ(reply->body, "/later/" + std::to_string(i));
    // The connection serves its next request as usual.
    conns[i]->Send(Get("/now"));
    reply = conns[i]->ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "now");
  }
  for (const Waiting& w : waiting) EXPECT_TRUE(w.ctx.Cancelled());
}

// Bytes of a pipelined request arrive while the first handler runs: they are kept for the
// next parse, do not count as the client leaving, and wait for the first reply.
TEST_F(ServerTest, RunsPipelinedRequestsInOrder) {
  Events ev;
  Start([&](ResponseWriter& w, Request& r) {
    ev.Note("start " + r.path);
    // The first handler stays for 300 ms, long enough for the bytes of the other two requests to
    // arrive while it runs; the others do not wait.
    bool cancelled = r.ctx.WaitFor(r.path == "/first" ? 300ms : 0ms);
    ev.Note("end " + r.path);
    w.Write(r.path + (cancelled ? " cancelled" : " live"));
  });
  Conn c(port_);
  c.Send(Get("/first"));
  ASSERT_TRUE(ev.WaitFor("start /first"));
  c.Send(Get("/second") + Get("/third"));
  for (const char* want : {"/first live", "/second live", "/third live"}) {
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
  }
  // Each end comes before the next start, so the handlers did not merely reply in order but never
  // overlapped.
  EXPECT_EQ(ev.All(), (std::vector<std::string>{"start /first", "end /first", "start /second",
                                                "end /second", "start /third", "end /third"}));
}

TEST_F(ServerTest, RunsHandlersOfDifferentConnectionsAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Start([&](ResponseWriter& w, Request&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // The wait gives up the lock, so the second handler can get in and raise the count to 2. If
    // handlers ran one after the other, the first would time out and answer "alone".
    bool both = cv.wait_for(lock, 5s, [&] { return arrived == 2; });
    w.Write(both ? "together" : "alone");
  });
  Conn a(port_), b(port_);
  a.Send(Get("/a"));
  b.Send(Get("/b"));
  auto ra = a.ReadReply(), rb = b.ReadReply();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->body, "together");
  EXPECT_EQ(rb->body, "together");
}

TEST_F(ServerTest, AThrowingHandlerEndsOnlyItsConnection) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.Write("fine");
  });
  Conn idle(port_);
  // A full exchange makes sure that the server has taken this connection in before the other one
  // fails.
  idle.Send(Get("/"));
  ASSERT_TRUE(idle.ReadReply());

  testing::internal::CaptureStderr();
  Conn c(port_);
  c.Send(Get("/throw"));
  EXPECT_TRUE(c.ClosedQuietly());
  // Capturing ends right after the close is seen, so the server has to write its report before it
  // closes the connection.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("boom"), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');

  Conn fresh(port_);
  // Neither a connection that was open during the fault nor one made after it may be affected.
  for (Conn* conn : {&idle, &fresh}) {
    conn->Send(Get("/"));
    auto r = conn->ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fine");
  }
}

TEST_F(ServerTest, StopLetsTheRequestInFlightFinish) {
  Events ev;
  Start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      ev.Note("started");
      std::this_thread::sleep_for(300ms);
    }
    w.Write(std::string(3000, 's'));
  });
  Conn idle(port_);
  idle.Send(Get("/"));
  ASSERT_TRUE(idle.ReadReply());
  Conn busy(port_);
  busy.Send(Get("/slow"));
  ASSERT_TRUE(ev.WaitFor("started"));

  auto begin = Clock::now();
  // Stop blocks until the busy request is done, so it runs on another thread while this one
  // watches the connections.
  auto stopped = std::async(std::launch::async, [&] { return Stop(5s); });
  EXPECT_TRUE(idle.ClosedQuietly(1s));
  auto deadline = Clock::now() + 1s;
  // Each try opens a new connection and drops it at once. The loop is needed because the listener
  // closes on another thread, at a moment the test does not know.
  while (Conn(port_).connect_error != ECONNREFUSED && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Conn(port_).connect_error, ECONNREFUSED);

  auto r = busy.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::string(3000, 's'));
  // The request began before the stop, but its reply already tells the client that the connection
  // will end.
  EXPECT_EQ(r->Field("Connection"), "close");
  EXPECT_TRUE(busy.ClosedQuietly());
  EXPECT_TRUE(stopped.get().has_value());
  // Well below the 5 s allowed: the stop ended with the last request and not at its deadline.
  EXPECT_LT(Clock::now() - begin, 3s);
}

TEST_F(ServerTest, StopCutsOffARequestStillRunningAtTheDeadline) {
  Events ev;
  Start([&](ResponseWriter& w, Request& r) {
    ev.Note("started");
    ev.Note(r.ctx.WaitFor(10s) ? "cancelled" : "timed out");
    w.Write("too late");
  });
  Conn c(port_);
  c.Send(Get("/hang"));
  ASSERT_TRUE(ev.WaitFor("started"));
  auto begin = Clock::now();
  EXPECT_TRUE(Stop(300ms).has_value());
  auto took = Clock::now() - begin;
  // The stop has to use up its 300 ms, less 10 ms of tolerance, as the handler is still running;
  // the upper bound is far below the 10 s the handler would wait if it were not cancelled.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);
  // The handler writes "too late" after its cancellation, and none of it may reach the client.
  EXPECT_TRUE(c.ClosedQuietly());
  EXPECT_TRUE(ev.WaitFor("cancelled", 2s));
}

// Lowered limits: a connection that sends too slowly, or nothing, is closed on time.
TEST_F(ServerTest, ClosesConnectionsThatOutstayTheirLimits) {
  ServerOptions o = TestOptions();
  o.limits.read = 300ms;
  o.limits.idle = 900ms;
  o.limits.write = 200ms;
  Start(
      [](ResponseWriter& w, Request& r) {
        // Twice the write limit of 200 ms. The lower bound of 350 ms for this case shows that the
        // close comes when the handler is done, not at the limit itself, and that its "ok" is
        // dropped.
        if (r.path == "/sleep") std::this_thread::sleep_for(400ms);
        w.Write("ok");
      },
      o);
  struct Case {
    const char* name;
    std::function<void(Conn&)> act;  // what the client does; the clock runs from its end
    // The windows for the read limit (250 to 700 ms) and the idle limit (850 to 1500 ms) do not
    // overlap, so the time of the close tells which of the two was applied. Lower bounds are 50 ms
    // early because the server's clock starts before the test's.
    std::chrono::milliseconds at_least, at_most;
  } cases[] = {
      {"nothing after connecting", [](Conn&) {}, 250ms, 700ms},
      {"half a header", [](Conn& c) { c.Send("GET / HTTP/1.1\r\nHo"); }, 250ms, 700ms},
      {"half a body", [](Conn& c) { c.Send(Post("/", "0123456789").substr(0, 50)); }, 250ms, 700ms},
      {"idle after a reply",
       [](Conn& c) {
         c.Send(Get("/"));
         ASSERT_TRUE(c.ReadReply());
       },
       850ms, 1500ms},
      {"handler past the write limit", [](Conn& c) { c.Send(Get("/sleep")); }, 350ms, 900ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(port_);
    tc.act(c);
    auto begin = Clock::now();
    EXPECT_TRUE(c.ClosedQuietly(3s));
    auto took = Clock::now() - begin;
    EXPECT_GE(took, tc.at_least);
    EXPECT_LE(took, tc.at_most);
  }

  // The read limit covers the whole request, not each read: a trickle does not extend it.
  Conn c(port_);
  auto begin = Clock::now();
  std::string request = Get("/");
  // Sends 29 of the request's 30 bytes, 30 ms apart. That takes about 870 ms against a read limit
  // of 300 ms, while no single gap comes near the limit. The last byte is held back, so the
  // request is never complete.
  for (size_t i = 0; i < request.size() - 1 && Clock::now() - begin < 1s; ++i) {
    c.Send(request.substr(i, 1));
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_TRUE(c.ClosedQuietly(3s));
  EXPECT_LT(Clock::now() - begin, 1200ms);
}

TEST_F(ServerTest, ListensOnIPv4AndIPv6) {
  Start();
  // The same port number is used for both loopback addresses, so one listener has to serve them.
  for (bool v6 : {false, true}) {
    Conn c(port_, v6);
    ASSERT_EQ(c.connect_error, 0) << (v6 ? "IPv6" : "IPv4");
    c.Send(Get("/"));
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status(), 200);
  }
}

TEST_F(ServerTest, ReportsAPortThatCannotBeListenedOn) {
  Start();
  // The fixture's own server holds this port while the second one tries to bind it.
  std::string in_use = std::to_string(port_);
  struct Case {
    std::string port;
    std::string message;
  } cases[] = {
      {in_use, "listen tcp :" + in_use + ": bind: address already in use"},
      {"abc", "listen tcp :abc: unknown port"},
      {"99999", "listen tcp :99999: invalid port"},
  };
  for (const auto& tc : cases) {
    Server other(TestHandler, TestOptions());
    auto st = other.ListenAndServe(tc.port);
    ASSERT_FALSE(st.has_value()) << tc.port;
    EXPECT_EQ(st.error().message, tc.message);
  }
}

// At process end a handler that ignores its context must not keep the server from going.
TEST(ServerLifetime, DestroyingTheServerDoesNotWaitForAHungHandler) {
  // Shared and captured by value, because the handler's thread goes on after the server has been
  // destroyed.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto server = std::make_unique<Server>(
      [finished, started](ResponseWriter& w, Request&) {
        *started = true;
        // Longer than the one second the destructor grants, so that it has to leave this handler
        // behind.
        std::this_thread::sleep_for(1500ms);
        w.Write("late");
        *finished = true;
      },
      TestOptions());
  auto serving = std::async(std::launch::async, [&] { return server->ListenAndServe("0"); });
  while (server->LocalPort() == 0) std::this_thread::sleep_for(1ms);
  Conn c(server->LocalPort());
  c.Send(Get("/"));
  while (!*started) std::this_thread::sleep_for(1ms);

  // The deadline has already passed, so this does not wait for the handler; the connection is cut
  // off at once.
  server->Shutdown(Clock::now());
  EXPECT_TRUE(serving.get().has_value());
  auto begin = Clock::now();
  server.reset();
  // The destructor may take its full second but must return before the handler's 1.5 s are over;
  // the flag below confirms that the handler was still running.
  EXPECT_LT(Clock::now() - begin, 1400ms);
  EXPECT_FALSE(*finished);
  EXPECT_TRUE(c.ClosedQuietly());
  // The detached handler thread ends on its own, with the server's state kept alive for it.
  while (!*finished) std::this_thread::sleep_for(5ms);
  // The flag is set inside the handler; this gives its thread time to finish its way out through
  // the server's code before the test ends.
  std::this_thread::sleep_for(100ms);
}

// With a router, routing and fast routes stay on the I/O threads: they answer while a slow
// handler holds the only handler thread, and a fast route that declines waits its turn.
TEST(ServerRouting, FastRoutesAnswerWhileEveryHandlerThreadIsBusy) {
  std::promise<void> release;
  // A gate that stays shut until the test sets the promise, so the slow handler takes as long as
  // the checks need.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slow_started{false};
  Router router;
  router.Handle("GET /slow", [&](ResponseWriter& w, Request&) {
    slow_started = true;
    released.wait();
    w.Write("slow");
  });
  router.Handle(
      "GET /fast",
      [](ResponseWriter& w, Request& r) {
        // Returning false without having written anything passes the request to the route's second
        // handler, on the pool.
        if (r.raw_query == "decline") return false;
        w.Write("fast");
        return true;
      },
      [](ResponseWriter& w, Request&) { w.Write("pool"); });
  ServerOptions o = TestOptions();
  o.handler_threads = 1;
  // Declared after the router, so it is destroyed first; the router must outlive it.
  Server server(router, o);
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe("0"); });
  while (server.LocalPort() == 0) std::this_thread::sleep_for(1ms);
  const uint16_t port = server.LocalPort();

  Conn slow(port);
  slow.Send(Get("/slow"));
  while (!slow_started) std::this_thread::sleep_for(1ms);
  // Each of these must be answered within 2 s although the only read thread is blocked: a fast
  // route, a redirect to the cleaned path, an unknown path, and a known path with the wrong
  // method.
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {Get("/fast"), 200, "fast"},
      {Get("/a/../fast"), 301, "<a href=\"/fast\">Moved Permanently</a>.\n\n"},
      {Get("/nothing"), 404, "404 page not found\n"},
      {Post("/fast", ""), 405, "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    Conn conn(port);
    conn.Send(c.request);
    auto r = conn.ReadReply(false, 2s);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->Status(), c.status);
    EXPECT_EQ(r->body, c.body);
  }
  Conn declined(port);
  declined.Send(Get("/fast?decline"));
  // No reply may come yet, as the pool's only thread is taken. The connection stays usable, and
  // its reply is read further down.
  EXPECT_FALSE(declined.ReadReply(false, 200ms));

  release.set_value();
  auto r = slow.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  r = declined.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "pool");
  server.Shutdown(Clock::now() + 2s);
  EXPECT_TRUE(serving.get().has_value());
}

// Requests that arrive together are parsed from the buffer, and a fast route answers each on
// the I/O thread as soon as it is parsed: a thousand back to back must come back in order,
// without the answers nesting one inside the other's, and a body that came with its header
// reaches its handler whole.
TEST(ServerRouting, RequestsArrivingTogetherAreAnsweredInOrder) {
  Router router;
  router.Handle(
      "GET /fast",
      [](ResponseWriter& w, Request& r) {
        w.Write(r.raw_query);
        return true;
      },
      [](ResponseWriter& w, Request&) { w.Write("pool"); });
  router.Handle("POST /echo", [](ResponseWriter& w, Request& r) { w.Write(r.body); });
  Server server(router, TestOptions());
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe("0"); });
  while (server.LocalPort() == 0) std::this_thread::sleep_for(1ms);

  Conn c(server.LocalPort());
  // The first request of a connection; those after it begin from a connection between
  // requests.
  for (const std::string& body : {std::string("first"), std::string(3000, 'b')}) {
    c.Send(Post("/echo", body));
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body);
  }
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += Get("/fast?" + std::to_string(i));
  burst += Post("/echo", "last");
  c.Send(burst);
  for (int i = 0; i < 1000; ++i) {
    auto r = c.ReadReply();
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->body, std::to_string(i));
  }
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "last");
  server.Shutdown(Clock::now() + 2s);
  EXPECT_TRUE(serving.get().has_value());
}

// A writer may wait seconds for its turn at the store; reads have threads of their own and
// never queue behind it, while another writer does.
TEST(ServerRouting, ReadsAnswerWhileEveryWriteHandlerThreadIsBusy) {
  std::promise<void> release;
  // Shared, since both writers wait on it; one set_value lets them go, one after the other.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writes_started{0};
  Router router;
  router.Handle("POST /write", [&](ResponseWriter& w, Request&) {
    ++writes_started;
    released.wait();
    w.Write("written");
  });
  router.Handle("GET /read", [](ResponseWriter& w, Request&) { w.Write("read"); });
  ServerOptions o = TestOptions();
  // One thread per pool: the first writer fills the write pool, while the read pool still has a
  // thread free.
  o.handler_threads = 1;
  Server server(router, o);
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe("0"); });
  while (server.LocalPort() == 0) std::this_thread::sleep_for(1ms);
  const uint16_t port = server.LocalPort();

  Conn first(port), second(port);
  first.Send(Post("/write", ""));
  while (writes_started == 0) std::this_thread::sleep_for(1ms);
  second.Send(Post("/write", ""));
  const std::string head = "HEAD /read HTTP/1.1\r\nHost: test\r\n\r\n";
  // HEAD is served by the GET route and has to count as a read too; otherwise it would queue
  // behind the writers and miss the 2 s.
  for (const std::string& request : {Get("/read"), head}) {
    Conn reader(port);
    reader.Send(request);
    auto r = reader.ReadReply(request.starts_with("HEAD"), 2s);
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->Status(), 200);
  }
  EXPECT_FALSE(second.ReadReply(false, 200ms));
  // The second write has been sent but its handler must not have started; with one thread it waits
  // for the first.
  EXPECT_EQ(writes_started.load(), 1);

  release.set_value();
  for (Conn* c : {&first, &second}) {
    auto r = c->ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "written");
  }
  server.Shutdown(Clock::now() + 2s);
  EXPECT_TRUE(serving.get().has_value());
}

// A reply in parts holds its thread while the client reads it: beyond the bound, 503 with
// Retry-After, and a slot that frees serves the next.
TEST(ServerRouting, StreamedRepliesBeyondTheBoundGet503) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  Router router;
  router.Handle("GET /export", [&](ResponseWriter& w, Request&) {
    w.Write("part");
    w.Flush();
    ++started;
    released.wait();
    w.Write("end");
  });
  router.Handle("GET /other", [](ResponseWriter& w, Request&) { w.Write("other"); });
  router.MarkStreamed("GET /export");
  ServerOptions o = TestOptions();
  o.limits.max_streams = 1;
  Server server(router, o);
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe("0"); });
  while (server.LocalPort() == 0) std::this_thread::sleep_for(1ms);
  const uint16_t port = server.LocalPort();

  Conn first(port);
  first.Send(Get("/export"));
  while (started == 0) std::this_thread::sleep_for(1ms);
  Conn second(port);
  second.Send(Get("/export"));
  auto r = second.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), 503);
  EXPECT_EQ(r->Field("Retry-After"), "1");
  EXPECT_EQ(r->body, "{\"error\":\"overloaded\"}\n");
  second.Send(Get("/other"));  // other routes are not bound
  r = second.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "other");

  release.set_value();
  r = first.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "partend");
  first.Send(Get("/export"));
  r = first.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "partend");
  server.Shutdown(Clock::now() + 2s);
  EXPECT_TRUE(serving.get().has_value());
}

// A reply left to Continue() makes each part on the pool once the one before has gone: with
// one handler thread, clients that never read hold none of it, and what each one's parts
// hold goes once it leaves. A HEAD reply's parts are not made.
TEST(ServerRouting, PartsLeftToContinueHoldNoThreadWhileTheClientReads) {
  // Stands for a store's cursor: counts the parts it made, and its release.
  struct Source {
    std::atomic<int>* made;
    std::atomic<int>* released;
    int left;
    Source(std::atomic<int>* m, std::atomic<int>* r, int parts)
        : made(m), released(r), left(parts) {}
    Source(Source&& o) noexcept : made(o.made), released(o.released), left(o.left) {
      o.released = nullptr;
    }
    ~Source() {
      if (released != nullptr) ++*released;
    }
  };
  std::atomic<int> made{0}, released{0};
  Router router;
  router.Handle("GET /export/{parts}", [&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write("head ");
    w.Continue([src = Source(&made, &released, std::stoi(std::string(r.PathValue("parts"))))](
                   ResponseWriter& w) mutable {
      ++*src.made;
      if (src.left-- == 0) {
        w.Write("end");
        return false;
      }
      w.Write(std::string(64 * 1024, 'x'));
      return true;
    });
  });
  router.Handle("GET /other", [](ResponseWriter& w, Request&) { w.Write("other"); });
  router.MarkStreamed("GET /export/{parts}");
  ServerOptions o = TestOptions();
  o.handler_threads = 1;
  o.limits.max_streams = 8;
  Server server(router, o);
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe("0"); });
  while (server.LocalPort() == 0) std::this_thread::sleep_for(1ms);
  const uint16_t port = server.LocalPort();

  {
    // 64 MiB each, far more than the sockets hold.
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 4; ++i) {
      idle.push_back(std::make_unique<Conn>(port));
      idle.back()->Send(Get("/export/1024"));
    }
    std::this_thread::sleep_for(300ms);
    Conn other(port);
    for (int i = 0; i < 3; ++i) {
      other.Send(Get("/other"));
      auto r = other.ReadReply(false, 2s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "other");
    }
    EXPECT_LT(made.load(), 4 * 1024);
    EXPECT_EQ(released.load(), 0);
  }
  // They left mid-reply: each source goes.
  for (int i = 0; i < 500 && released.load() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(released.load(), 4);

  // Read, a reply comes whole, chunked; HEAD makes no part past the handler's.
  Conn reader(port);
  reader.Send(Get("/export/3"));
  auto r = reader.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, "head " + std::string(3 * 64 * 1024, 'x') + "end");
  made = 0;
  reader.Send("HEAD /export/1024 HTTP/1.1\r\nHost: t\r\n\r\n");
  r = reader.ReadReply(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), 200);
  reader.Send(Get("/other"));
  r = reader.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "other");
  EXPECT_EQ(made.load(), 0);
  for (int i = 0; i < 500 && released.load() < 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(released.load(), 6);
  server.Shutdown(Clock::now() + 2s);
  EXPECT_TRUE(serving.get().has_value());
}

// Uses a server of its own and never calls Start. The shutdown is remembered even though nothing
// was listening yet, so ListenAndServe returns success without blocking; otherwise this test would
// hang.
TEST_F(ServerTest, ListenAfterShutdownReturnsAtOnce) {
  Server s(TestHandler, TestOptions());
  s.Shutdown(Clock::now());
  EXPECT_TRUE(s.ListenAndServe("0").has_value());
}

// Serves the paths of TestHandler and StreamingHandler, and /ctx, which answers whether its
// request's context was cancelled while the handler ran.
void MixedHandler(ResponseWriter& w, Request& r) {
  std::atomic<bool> flushed{false};
  if (r.path.starts_with("/parts/") || r.path == "/abort") return StreamingHandler(w, r, flushed);
  if (r.path == "/ctx") {
    const bool cancelled = r.ctx.WaitFor(20ms);
    return w.Write(cancelled ? "cancelled" : "live");
  }
  TestHandler(w, r);
}

// Every Date field's value as "D", so that two streams sent a moment apart compare.
std::string WithoutDates(std::string s) {
  for (size_t at = s.find("\r\nDate: "); at != s.npos; at = s.find("\r\nDate: ", at + 2)) {
    const size_t from = at + 8;
    s.replace(from, s.find("\r\n", from) - from, "D");
  }
  return s;
}

// A connection held in memory is served as the same bytes over TCP are: the same session,
// framing, pipelining, streaming and refusals, and a client that stays while its request runs.
TEST_F(ServerTest, AConnectionInMemoryIsServedAsOverTcp) {
  Start(MixedHandler);
  const std::string cases[] = {
      Get("/a", "X-T: 1\r\n") + Get("/ctx") + Post("/b", "12345") + Get("/close"),
      Get("/parts/2") + "HEAD /parts/1 HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/close"),
      Get("/one", "", 10),
      "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked("abcdefgh", 3) +
          Get("/close"),
      Post("/e", "body", "Expect: 100-continue\r\n") + Get("/close"),
      Get("/abort"),
      "GARBAGE\r\n\r\n",
      Get("/x", "Host: second\r\n"),
      Get("/", "X-Big: " + std::string((1 << 20) + 4096, 'a') + "\r\n"),
  };
  for (const std::string& in : cases) {
    Conn c(port_);
    c.Send(in);
    const std::string tcp = c.ReadToClose();
    EXPECT_EQ(WithoutDates(server_->Converse(in)), WithoutDates(tcp)) << in.substr(0, 200);
  }
}

// The client in memory has nothing more to send once its bytes are read: a wait for more, for
// the rest of a request or for the next one, ends at once instead of at a limit.
TEST(ServerInMemory, EndsWhenTheClientHasNoMoreToSend) {
  ServerOptions o = TestOptions();
  o.limits.read = std::chrono::hours(1);
  o.limits.idle = std::chrono::hours(1);
  std::atomic<int> calls{0};
  Server server(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        TestHandler(w, r);
      },
      o);
  auto converse = [&](std::string in) {
    auto f = std::async(std::launch::async, [&, in] { return server.Converse(in); });
    EXPECT_EQ(f.wait_for(timing::Scaled(5s)), std::future_status::ready) << in;
    return f.get();
  };
  const std::string kept = converse(Get("/size/3"));
  EXPECT_TRUE(kept.starts_with("HTTP/1.1 200 OK\r\n")) << kept;
  EXPECT_TRUE(kept.ends_with("\r\n\r\nxxx")) << kept;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(converse("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc"), "");
  EXPECT_EQ(converse("GET /half HTTP/1.1\r\nHost: t\r\n"), "");
  EXPECT_EQ(calls, 1);
}

}  // namespace
// What the health check's overload signal reads: the wait of the oldest task not yet started.
TEST(HandlerPoolTest, OldestWaitIsTheWaitOfTheFirstTaskNotYetStarted) {
  HandlerPool pool;
  pool.Start(1, 0us);
  EXPECT_EQ(pool.OldestWait(), Clock::duration::zero());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started, second_ran;
  pool.Post([&started, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  pool.Post([&second_ran] { second_ran.set_value(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_GE(pool.OldestWait(), 50ms);
  release.set_value();
  second_ran.get_future().wait();
  EXPECT_EQ(pool.OldestWait(), Clock::duration::zero());
  pool.Stop(1000ms);
}

}  // namespace ledvar::http
