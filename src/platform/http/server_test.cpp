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
#include "platform/http/router.h"

namespace ledvar::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One reply as the client received it.
struct Reply {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool chunked = false;

  int status() const { return std::stoi(statusLine.substr(9, 3)); }
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& f : fields) n += strcasecmp(f.first.c_str(), std::string(name).c_str()) == 0;
    return n;
  }
  std::string field(std::string_view name) const {
    for (const auto& f : fields)
      if (strcasecmp(f.first.c_str(), std::string(name).c_str()) == 0) return f.second;
    return "";
  }
};

// A raw client connection; every read has a deadline, so a faulty server fails the test
// instead of hanging it.
class Conn {
 public:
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
    connectError = rc == 0 ? 0 : errno;
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(size_t(n));
    }
  }

  // Reads exactly n bytes, or fewer when the connection ends first.
  std::string readN(size_t n, std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (buf_.size() < n && fill(deadline)) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // One reply; the body is framed by its fields unless the request was HEAD.
  std::optional<Reply> readReply(bool head = false, std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    Reply r;
    std::string headText = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    size_t eol = headText.find("\r\n");
    r.statusLine = headText.substr(0, eol);
    for (size_t p = eol + 2; p < headText.size();) {
      size_t e = headText.find("\r\n", p);
      std::string line = headText.substr(p, e - p);
      size_t colon = line.find(':');
      r.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      p = e + 2;
    }
    int status = r.status();
    if (head || status < 200 || status == 204 || status == 304) return r;
    if (r.field("Transfer-Encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!fill(deadline)) return std::nullopt;
        size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        buf_.erase(0, eol + 2);
        std::string chunk = readN(size + 2, timeout);
        if (chunk.size() != size + 2 || chunk.substr(size) != "\r\n") return std::nullopt;
        r.body += chunk.substr(0, size);
        if (size == 0) return r;
      }
    }
    if (r.count("Content-Length") > 0) {
      size_t n = std::stoul(r.field("Content-Length"));
      r.body = readN(n, timeout);
      return r.body.size() == n ? std::optional(r) : std::nullopt;
    }
    r.body = readToClose(timeout);
    return r;
  }

  // Everything until the server closes the connection.
  std::string readToClose(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    EXPECT_TRUE(eof_) << "the server did not close the connection";
    return std::exchange(buf_, {});
  }

  // True when the server closes the connection within the timeout without sending anything.
  bool closedQuietly(std::chrono::milliseconds timeout = 5s) {
    return readToClose(timeout).empty() && eof_;
  }

  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  int connectError = 0;

 private:
  bool fill(Clock::time_point deadline) {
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

std::string get(std::string_view target, std::string_view extra = "", int version = 11) {
  std::string s =
      "GET " + std::string(target) + (version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  s += "Host: test\r\n";
  s += extra;
  return s + "\r\n";
}

std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

std::string chunked(std::string_view body, size_t chunk, std::string_view trailer = "") {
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
std::string describe(const Request& r) {
  return "method=" + r.method + " target=" + r.target + " path=" + r.path + " query=" + r.rawQuery +
         " version=" + std::to_string(r.version) + " body=" + std::to_string(r.body.size()) +
         " truncated=" + std::to_string(r.bodyTruncated) +
         " x=" + std::string(r.headers.get("X-T"));
}

// Paths the default handler knows: /size/N writes N bytes, /status/N sets the status, /close
// asks to close, anything else describes the request.
void testHandler(ResponseWriter& w, Request& r) {
  if (r.path.starts_with("/size/")) {
    w.write(std::string(std::stoul(r.path.substr(6)), 'x'));
  } else if (r.path.starts_with("/status/")) {
    w.writeHeader(std::stoi(r.path.substr(8)));
    w.write("ignored");
  } else if (r.path == "/close") {
    w.header().set("Connection", "close");
    w.write("bye");
  } else {
    w.write(describe(r));
  }
}

// "Tue, 22 Dec 2026 03:20:00 GMT": A for a letter, 9 for a digit, anything else itself.
bool isIMFFixdate(std::string_view s) {
  constexpr std::string_view shape = "Aaa, 99 Aaa 9999 99:99:99 GMT";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i], want = shape[i];
    bool ok = want == '9'   ? (c >= '0' && c <= '9')
              : want == 'A' ? (c >= 'A' && c <= 'Z')
              : want == 'a' ? (c >= 'a' && c <= 'z')
                            : c == want;
    if (!ok) return false;
  }
  return true;
}

ServerOptions testOptions() {
  ServerOptions o;
  o.ioThreads = 2;
  o.handlerThreads = 4;
  return o;
}

class ServerTest : public ::testing::Test {
 protected:
  void start(Handler h = testHandler, ServerOptions o = testOptions()) {
    server_ = std::make_unique<Server>(
        [this, h = std::move(h)](ResponseWriter& w, Request& r) {
          ++calls;
          h(w, r);
        },
        o);
    serving_ = std::async(std::launch::async, [this] { return server_->listenAndServe("0"); });
    auto deadline = Clock::now() + 5s;
    while (server_->localPort() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    port = server_->localPort();
    ASSERT_NE(port, 0);
  }

  // Stops the server and returns what listenAndServe returned.
  Status stop(std::chrono::milliseconds within = 2s) {
    server_->shutdown(Clock::now() + within);
    return serving_.get();
  }

  void TearDown() override {
    if (!server_) return;
    server_->shutdown(Clock::now() + 2s);
    if (serving_.valid()) {
      EXPECT_TRUE(serving_.get().has_value());
    }
    server_.reset();
  }

  std::unique_ptr<Server> server_;
  std::future<Status> serving_;
  uint16_t port = 0;
  std::atomic<int> calls{0};
};

TEST(HTTPDate, IsIMFFixdate) {
  EXPECT_EQ(formatHTTPDate(1797909600), "Tue, 22 Dec 2026 03:20:00 GMT");
  EXPECT_EQ(formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// Several requests on one connection, each handed over as received.
TEST_F(ServerTest, KeepsAliveAndFillsTheRequest) {
  start();
  struct Case {
    std::string request;
    std::string seen;
  } cases[] = {
      {get("/a/b?x=1&y=%zz", "X-T: one\r\n"),
       "method=GET target=/a/b?x=1&y=%zz path=/a/b query=x=1&y=%zz version=11 body=0 "
       "truncated=0 x=one"},
      {"get /a%2Fb? HTTP/1.1\r\nHost: test\r\n\r\n",
       "method=get target=/a%2Fb? path=/a%2Fb query= version=11 body=0 truncated=0 x="},
      {"PUT http://example.com/p/q?z HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "method=PUT target=http://example.com/p/q?z path=/p/q query=z version=11 body=0 "
       "truncated=0 x="},
      {post("/p", "hello"),
       "method=POST target=/p path=/p query= version=11 body=5 truncated=0 x="},
      {"POST /c HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked("0123456789", 3, "X-T: trailer\r\n"),
       "method=POST target=/c path=/c query= version=11 body=10 truncated=0 x="},
  };
  Conn c(port);
  for (const auto& tc : cases) {
    c.send(tc.request);
    auto r = c.readReply();
    ASSERT_TRUE(r) << tc.request;
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, tc.seen);
    EXPECT_EQ(r->count("Connection"), 0);
  }
}

// Which requests keep the connection, and what the reply says about it.
TEST_F(ServerTest, KeepAliveFollowsVersionAndConnectionHeader) {
  start();
  struct Case {
    const char* name;
    std::string request;
    std::string connection;  // the reply's Connection field, empty when none
    bool staysOpen;
  } cases[] = {
      {"1.1 default", get("/"), "", true},
      {"1.1 close", get("/", "Connection: close\r\n"), "close", false},
      {"1.1 close among tokens", get("/", "Connection: foo, CLOSE\r\n"), "close", false},
      {"1.0 default", get("/", "", 10), "", false},
      {"1.0 keep-alive", get("/", "Connection: keep-alive\r\n", 10), "keep-alive", true},
      {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "", false},
      {"handler closes", get("/close"), "close", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(port);
    c.send(tc.request);
    auto r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->field("Connection"), tc.connection);
    if (tc.staysOpen) {
      c.send(get("/again"));
      auto again = c.readReply();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status(), 200);
    } else {
      EXPECT_TRUE(c.closedQuietly());
    }
  }
}

// Length, chunked or close-delimited by body size and version; HEAD and bodiless statuses.
TEST_F(ServerTest, FramesRepliesBySizeVersionAndStatus) {
  start();
  enum Framing { kLength, kChunked, kCloseDelimited, kNone };
  struct Case {
    const char* name;
    std::string request;
    bool head;
    Framing framing;
    std::string length;  // Content-Length when kLength
    size_t bodySize;     // bytes that reach the client
    bool staysOpen;
  } cases[] = {
      {"empty", get("/size/0"), false, kLength, "0", 0, true},
      {"2048 bytes", get("/size/2048"), false, kLength, "2048", 2048, true},
      {"2049 bytes", get("/size/2049"), false, kChunked, "", 2049, true},
      {"1.0 2048 bytes", get("/size/2048", "Connection: keep-alive\r\n", 10), false, kLength,
       "2048", 2048, true},
      {"1.0 2049 bytes", get("/size/2049", "Connection: keep-alive\r\n", 10), false,
       kCloseDelimited, "", 2049, false},
      {"HEAD 2048", "HEAD /size/2048 HTTP/1.1\r\nHost: t\r\n\r\n", true, kLength, "2048", 0, true},
      {"HEAD 2049", "HEAD /size/2049 HTTP/1.1\r\nHost: t\r\n\r\n", true, kNone, "", 0, true},
      {"204", get("/status/204"), false, kNone, "", 0, true},
      {"304", get("/status/304"), false, kNone, "", 0, true},
      {"404 with body", get("/status/404"), false, kLength, "7", 7, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(port);
    c.send(tc.request);
    auto r = c.readReply(tc.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count("Date"), 1);
    EXPECT_TRUE(isIMFFixdate(r->field("Date"))) << r->field("Date");
    EXPECT_EQ(r->count("Content-Length"), tc.framing == kLength ? 1 : 0);
    EXPECT_EQ(r->field("Content-Length"), tc.length);
    EXPECT_EQ(r->chunked, tc.framing == kChunked);
    EXPECT_EQ(r->count("Transfer-Encoding"), tc.framing == kChunked ? 1 : 0);
    EXPECT_EQ(r->body.size(), tc.bodySize);
    if (tc.staysOpen) {
      // Nothing stray follows the reply: the next one parses from its first byte.
      c.send(get("/"));
      auto next = c.readReply();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK");
    }
  }
}

// A reply that the kernel held back for a delayed acknowledgement would take ~40 ms.
TEST_F(ServerTest, RepliesDoNotWaitForAcknowledgements) {
  start();
  Conn c(port);
  auto begin = Clock::now();
  for (int i = 0; i < 20; ++i) {
    c.send(get(i % 2 ? "/size/3000" : "/size/100"));
    ASSERT_TRUE(c.readReply());
  }
  EXPECT_LT(Clock::now() - begin, 400ms);
}

// The handler's thread sends what the socket takes at once and the I/O thread the rest: a
// reply far larger than the socket buffers, to a client that reads only once the handler
// is done, arrives whole and in order, and the connection serves on.
TEST_F(ServerTest, LargeReplyArrivesWholeWhenTheClientReadsLate) {
  std::atomic<bool> handled{false};
  auto pattern = [](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 4093) % 26);
    return s;
  };
  start([&](ResponseWriter& w, Request& r) {
    w.write(r.path == "/big" ? pattern(8 << 20) : "small");
    handled = true;
  });
  Conn c(port);
  c.send(get("/big"));
  while (!handled) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), size_t{8} << 20);
  EXPECT_TRUE(r->body == pattern(8 << 20));
  c.send(get("/small"));
  r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "small");
}

// Requests refused before any handler runs: the whole reply, then the close.
TEST_F(ServerTest, RefusesUnparsableRequests) {
  start();
  const std::string bad =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"malformed request line", "GARBAGE\r\n\r\n", bad},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", bad + ": missing required Host header"},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", bad + ": malformed Host header"},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", bad + ": malformed Host header"},
      {"bad escape", get("/api/v1/%zz"), bad},
      {"cut escape", get("/a%4"), bad},
      {"target not a path", get("api"), bad},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       bad},
      {"header over the limit", get("/", "X-Big: " + std::string((1 << 20) + 4096, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(port);
    c.send(tc.request);
    EXPECT_EQ(c.readToClose(), tc.reply);
  }
  EXPECT_EQ(calls.load(), 0);
}

// Beast's own default allows 8 KiB of header; ours allows a full MiB.
TEST_F(ServerTest, AcceptsAHeaderJustUnderTheLimit) {
  start();
  Conn c(port);
  c.send(get("/", "X-Big: " + std::string(1 << 20, 'a') + "\r\n"));
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
}

TEST_F(ServerTest, AnswersOptionsStarItselfAndPassesOtherStarTargetsOn) {
  start();
  Conn c(port);
  c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->field("Content-Length"), "0");
  EXPECT_EQ(calls.load(), 0);

  c.send("GET * HTTP/1.1\r\nHost: t\r\n\r\n");
  r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_NE(r->body.find("target=* "), std::string::npos) << r->body;
}

TEST_F(ServerTest, SendsContinueBeforeReadingTheBody) {
  start();
  Conn c(port);
  c.send("POST /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(c.readN(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
  EXPECT_NE(r->body.find("body=5 truncated=0"), std::string::npos) << r->body;
}

// The handler gets 1 MiB and the news that more came; the connection goes on.
TEST_F(ServerTest, TruncatesLargeBodiesAndKeepsTheConnection) {
  std::string firstBytes;
  start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/big") firstBytes = r.body.substr(0, 4);
    w.write(describe(r));
  });
  std::string body = "abcd" + std::string(kMaxBody + 1000, 'z');
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"Content-Length", post("/big", body)},
      {"chunked", "POST /big HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      chunked(body, 100000)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(port);
    c.send(tc.request);
    auto r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("body=" + std::to_string(kMaxBody) + " truncated=1"), std::string::npos)
        << r->body;
    EXPECT_EQ(firstBytes, "abcd");
    c.send(post("/small", "12345"));
    r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("body=5 truncated=0"), std::string::npos) << r->body;
  }
}

// Signals from handler threads to the test.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;

  void note(std::string e) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(e));
    cv.notify_all();
  }
  bool waitFor(const std::string& e, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout,
                       [&] { return std::find(seen.begin(), seen.end(), e) != seen.end(); });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST_F(ServerTest, CancelsTheContextWhenTheClientLeaves) {
  Events ev;
  start([&](ResponseWriter& w, Request& r) {
    ev.note("started");
    bool cancelled = r.ctx.waitFor(10s);
    ev.note(cancelled ? "cancelled" : "timed out");
    w.write("late");
  });
  Conn c(port);
  c.send(get("/wait"));
  ASSERT_TRUE(ev.waitFor("started"));
  c.close();
  EXPECT_TRUE(ev.waitFor("cancelled", 2s));
}

TEST_F(ServerTest, EndsTheContextWhenTheHandlerReturns) {
  std::optional<Context> kept;
  start([&](ResponseWriter& w, Request& r) {
    kept = r.ctx;
    w.write(r.ctx.cancelled() ? "cancelled" : "live");
  });
  Conn c(port);
  c.send(get("/"));
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "live");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->cancelled());
}

// Bytes of a pipelined request arrive while the first handler runs: they are kept for the
// next parse, do not count as the client leaving, and wait for the first reply.
TEST_F(ServerTest, RunsPipelinedRequestsInOrder) {
  Events ev;
  start([&](ResponseWriter& w, Request& r) {
    ev.note("start " + r.path);
    bool cancelled = r.ctx.waitFor(r.path == "/first" ? 300ms : 0ms);
    ev.note("end " + r.path);
    w.write(r.path + (cancelled ? " cancelled" : " live"));
  });
  Conn c(port);
  c.send(get("/first"));
  ASSERT_TRUE(ev.waitFor("start /first"));
  c.send(get("/second") + get("/third"));
  for (const char* want : {"/first live", "/second live", "/third live"}) {
    auto r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
  }
  EXPECT_EQ(ev.all(), (std::vector<std::string>{"start /first", "end /first", "start /second",
                                                "end /second", "start /third", "end /third"}));
}

TEST_F(ServerTest, RunsHandlersOfDifferentConnectionsAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  start([&](ResponseWriter& w, Request&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    bool both = cv.wait_for(lock, 5s, [&] { return arrived == 2; });
    w.write(both ? "together" : "alone");
  });
  Conn a(port), b(port);
  a.send(get("/a"));
  b.send(get("/b"));
  auto ra = a.readReply(), rb = b.readReply();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->body, "together");
  EXPECT_EQ(rb->body, "together");
}

TEST_F(ServerTest, AThrowingHandlerEndsOnlyItsConnection) {
  start([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.write("fine");
  });
  Conn idle(port);
  idle.send(get("/"));
  ASSERT_TRUE(idle.readReply());

  testing::internal::CaptureStderr();
  Conn c(port);
  c.send(get("/throw"));
  EXPECT_TRUE(c.closedQuietly());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("boom"), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');

  Conn fresh(port);
  for (Conn* conn : {&idle, &fresh}) {
    conn->send(get("/"));
    auto r = conn->readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fine");
  }
}

TEST_F(ServerTest, StopLetsTheRequestInFlightFinish) {
  Events ev;
  start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      ev.note("started");
      std::this_thread::sleep_for(300ms);
    }
    w.write(std::string(3000, 's'));
  });
  Conn idle(port);
  idle.send(get("/"));
  ASSERT_TRUE(idle.readReply());
  Conn busy(port);
  busy.send(get("/slow"));
  ASSERT_TRUE(ev.waitFor("started"));

  auto begin = Clock::now();
  auto stopped = std::async(std::launch::async, [&] { return stop(5s); });
  EXPECT_TRUE(idle.closedQuietly(1s));
  auto deadline = Clock::now() + 1s;
  while (Conn(port).connectError != ECONNREFUSED && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Conn(port).connectError, ECONNREFUSED);

  auto r = busy.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::string(3000, 's'));
  EXPECT_EQ(r->field("Connection"), "close");
  EXPECT_TRUE(busy.closedQuietly());
  EXPECT_TRUE(stopped.get().has_value());
  EXPECT_LT(Clock::now() - begin, 3s);
}

TEST_F(ServerTest, StopCutsOffARequestStillRunningAtTheDeadline) {
  Events ev;
  start([&](ResponseWriter& w, Request& r) {
    ev.note("started");
    ev.note(r.ctx.waitFor(10s) ? "cancelled" : "timed out");
    w.write("too late");
  });
  Conn c(port);
  c.send(get("/hang"));
  ASSERT_TRUE(ev.waitFor("started"));
  auto begin = Clock::now();
  EXPECT_TRUE(stop(300ms).has_value());
  auto took = Clock::now() - begin;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(c.closedQuietly());
  EXPECT_TRUE(ev.waitFor("cancelled", 2s));
}

// Lowered limits: a connection that sends too slowly, or nothing, is closed on time.
TEST_F(ServerTest, ClosesConnectionsThatOutstayTheirLimits) {
  ServerOptions o = testOptions();
  o.limits.read = 300ms;
  o.limits.idle = 900ms;
  o.limits.write = 200ms;
  start(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/sleep") std::this_thread::sleep_for(400ms);
        w.write("ok");
      },
      o);
  struct Case {
    const char* name;
    std::function<void(Conn&)> act;  // what the client does; the clock runs from its end
    std::chrono::milliseconds atLeast, atMost;
  } cases[] = {
      {"nothing after connecting", [](Conn&) {}, 250ms, 700ms},
      {"half a header", [](Conn& c) { c.send("GET / HTTP/1.1\r\nHo"); }, 250ms, 700ms},
      {"half a body", [](Conn& c) { c.send(post("/", "0123456789").substr(0, 50)); }, 250ms, 700ms},
      {"idle after a reply",
       [](Conn& c) {
         c.send(get("/"));
         ASSERT_TRUE(c.readReply());
       },
       850ms, 1500ms},
      {"handler past the write limit", [](Conn& c) { c.send(get("/sleep")); }, 350ms, 900ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(port);
    tc.act(c);
    auto begin = Clock::now();
    EXPECT_TRUE(c.closedQuietly(3s));
    auto took = Clock::now() - begin;
    EXPECT_GE(took, tc.atLeast);
    EXPECT_LE(took, tc.atMost);
  }

  // The read limit covers the whole request, not each read: a trickle does not extend it.
  Conn c(port);
  auto begin = Clock::now();
  std::string request = get("/");
  for (size_t i = 0; i < request.size() - 1 && Clock::now() - begin < 1s; ++i) {
    c.send(request.substr(i, 1));
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_TRUE(c.closedQuietly(3s));
  EXPECT_LT(Clock::now() - begin, 1200ms);
}

TEST_F(ServerTest, ListensOnIPv4AndIPv6) {
  start();
  for (bool v6 : {false, true}) {
    Conn c(port, v6);
    ASSERT_EQ(c.connectError, 0) << (v6 ? "IPv6" : "IPv4");
    c.send(get("/"));
    auto r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 200);
  }
}

TEST_F(ServerTest, ReportsAPortThatCannotBeListenedOn) {
  start();
  std::string inUse = std::to_string(port);
  struct Case {
    std::string port;
    std::string message;
  } cases[] = {
      {inUse, "listen tcp :" + inUse + ": bind: address already in use"},
      {"abc", "listen tcp :abc: unknown port"},
      {"99999", "listen tcp :99999: invalid port"},
  };
  for (const auto& tc : cases) {
    Server other(testHandler, testOptions());
    auto st = other.listenAndServe(tc.port);
    ASSERT_FALSE(st.has_value()) << tc.port;
    EXPECT_EQ(st.error().message, tc.message);
  }
}

// At process end a handler that ignores its context must not keep the server from going.
TEST(ServerLifetime, DestroyingTheServerDoesNotWaitForAHungHandler) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto server = std::make_unique<Server>(
      [finished, started](ResponseWriter& w, Request&) {
        *started = true;
        std::this_thread::sleep_for(1500ms);
        w.write("late");
        *finished = true;
      },
      testOptions());
  auto serving = std::async(std::launch::async, [&] { return server->listenAndServe("0"); });
  while (server->localPort() == 0) std::this_thread::sleep_for(1ms);
  Conn c(server->localPort());
  c.send(get("/"));
  while (!*started) std::this_thread::sleep_for(1ms);

  server->shutdown(Clock::now());
  EXPECT_TRUE(serving.get().has_value());
  auto begin = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - begin, 1400ms);
  EXPECT_FALSE(*finished);
  EXPECT_TRUE(c.closedQuietly());
  // The detached handler thread ends on its own, with the server's state kept alive for it.
  while (!*finished) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
}

// With a router, routing and fast routes stay on the I/O threads: they answer while a slow
// handler holds the only handler thread, and a fast route that declines waits its turn.
TEST(ServerRouting, FastRoutesAnswerWhileEveryHandlerThreadIsBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slowStarted{false};
  Router router;
  router.handle("GET /slow", [&](ResponseWriter& w, Request&) {
    slowStarted = true;
    released.wait();
    w.write("slow");
  });
  router.handle(
      "GET /fast",
      [](ResponseWriter& w, Request& r) {
        if (r.rawQuery == "decline") return false;
        w.write("fast");
        return true;
      },
      [](ResponseWriter& w, Request&) { w.write("pool"); });
  ServerOptions o = testOptions();
  o.handlerThreads = 1;
  Server server(router, o);
  auto serving = std::async(std::launch::async, [&] { return server.listenAndServe("0"); });
  while (server.localPort() == 0) std::this_thread::sleep_for(1ms);
  const uint16_t port = server.localPort();

  Conn slow(port);
  slow.send(get("/slow"));
  while (!slowStarted) std::this_thread::sleep_for(1ms);
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {get("/fast"), 200, "fast"},
      {get("/a/../fast"), 301, "<a href=\"/fast\">Moved Permanently</a>.\n\n"},
      {get("/nothing"), 404, "404 page not found\n"},
      {post("/fast", ""), 405, "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    Conn conn(port);
    conn.send(c.request);
    auto r = conn.readReply(false, 2s);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status(), c.status);
    EXPECT_EQ(r->body, c.body);
  }
  Conn declined(port);
  declined.send(get("/fast?decline"));
  EXPECT_FALSE(declined.readReply(false, 200ms));

  release.set_value();
  auto r = slow.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  r = declined.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "pool");
  server.shutdown(Clock::now() + 2s);
  EXPECT_TRUE(serving.get().has_value());
}

TEST_F(ServerTest, ListenAfterShutdownReturnsAtOnce) {
  Server s(testHandler, testOptions());
  s.shutdown(Clock::now());
  EXPECT_TRUE(s.listenAndServe("0").has_value());
}

}  // namespace
}  // namespace ledvar::http
