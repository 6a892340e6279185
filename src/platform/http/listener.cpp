#include "platform/http/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <memory>

#include "platform/ascii.h"
#include "platform/http/diag.h"
#include "platform/http/session.h"

namespace ledvar::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// "Address already in use" reads as the rest of our messages: lower case.
std::string Reason(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = ToLowerAscii(m[0]);
  return m;
}

Result<uint16_t> ParsePort(const std::string& port) {
  // Port 0 lets the system pick a free port, which LocalPort() then reports.
  if (port.empty()) return uint16_t(0);
  for (char c : port)
    if (c < '0' || c > '9') return Fail(ErrorKind::kInvalid, "unknown port");
  unsigned long v = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), v);
  // Digits alone can still be out of range: 65536 parses but exceeds the limit, and a number too
  // long for `v` makes from_chars() report an error.
  if (r.ec != std::errc{} || v > 65535) return Fail(ErrorKind::kInvalid, "invalid port");
  return uint16_t(v);
}

// At the connection limit, this share of it is asked to close at once, so that a flood of
// new connections does not look through every connection for each one.
constexpr size_t kShedShare = 64;

}  // namespace

Listener::Listener(asio::io_context& ioc, ServerCore& core)
    : core_(core), acceptor_(ioc), retry_(ioc) {
  reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Listener::~Listener() {
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
}

Status Listener::Open(const std::string& port) {
  std::string prefix = "listen tcp :" + port + ": ";
  auto num = ParsePort(port);
  if (!num) return Wrap(prefix, num.error());

  error_code ec;
  tcp::endpoint ep(asio::ip::address_v6::any(), *num);
  acceptor_.open(ep.protocol(), ec);
  if (ec == asio::error::address_family_not_supported) {
    // A host without IPv6 still serves IPv4.
    ep = tcp::endpoint(asio::ip::address_v4::any(), *num);
    acceptor_.open(ep.protocol(), ec);
  } else if (!ec) {
    // Must come before the bind; with the option off, the IPv6 socket takes IPv4 clients too.
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) return Fail(ErrorKind::kIO, prefix + "socket: " + Reason(ec));
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) {
    // A separate code for the close keeps the bind's failure in `ec` for the message.
    error_code ignored;
    acceptor_.close(ignored);
    return Fail(ErrorKind::kIO, prefix + "bind: " + Reason(ec));
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return Fail(ErrorKind::kIO, prefix + "listen: " + Reason(ec));
  }
  return {};
}

uint16_t Listener::LocalPort() const {
  error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// Each new connection goes to the next I/O context, so that no one thread carries them all.
void Listener::Accept() {
  // Chosen before the accept because the new socket is created on that context; the session is
  // later given the same index.
  const size_t shard = core_.NextContext();
  acceptor_.async_accept(core_.ContextAt(shard), [this, shard](error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket), shard);
  });
}

void Listener::OnAccept(error_code ec, tcp::socket socket, size_t shard) {
  if (!acceptor_.is_open()) return;
  if (ec == asio::error::connection_aborted) return Accept();
  if (ec == asio::error::no_descriptors && DropOneWaiting()) {
    Note(last_descriptor_note_,
         "http: accept error: " + Reason(ec) + "; closed a waiting connection to keep accepting");
    return Accept();
  }
  if (ec) {
    // Out of descriptors and the like: say so and try again a little later, longer each time.
    backoff_ = std::min(std::max(backoff_ * 2, std::chrono::milliseconds(5)),
                        std::chrono::milliseconds(1000));
    Diag("http: accept error: " + Reason(ec) + "; retrying in " + std::to_string(backoff_.count()) +
         "ms");
    retry_.expires_after(backoff_);
    retry_.async_wait([this](error_code wait) {
      if (!wait && acceptor_.is_open()) Accept();
    });
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  Admit(std::move(socket), shard, std::chrono::steady_clock::now());
}

void Listener::Admit(tcp::socket socket, size_t shard,
                     std::chrono::steady_clock::time_point since) {
  // The connections asked to make room close on their own threads, and some may turn out
  // busy: the limit is passed by one batch at most. The sessions accepted a moment ago count
  // too: under load they may not have started yet, and each holds a descriptor already.
  const size_t limit = core_.limits.max_connections;
  const size_t held = core_.OpenConnections() + core_.Unstarted();
  const size_t leaving = std::min(held, core_.MakingRoom());
  if (const size_t open = held - leaving; limit > 0 && open >= limit) {
    const bool room = MakeRoom();
    if (room && open >= limit + ShedBatch() &&
        std::chrono::steady_clock::now() - since < kRoomWait) {
      // A flood outran the room being made: the connections it just brought may not have
      // started yet, so none of them can be asked to leave. This one, which may be the one
      // real client among them, waits a moment for the room, and no other is accepted
      // meanwhile; the rest wait in the kernel's queue.
      retry_.expires_after(std::chrono::milliseconds(1));
      retry_.async_wait([this, s = std::make_shared<tcp::socket>(std::move(socket)), shard,
                         since](error_code wait) {
        if (!wait && acceptor_.is_open()) Admit(std::move(*s), shard, since);
      });
      return;
    }
    if (!room || open >= limit + ShedBatch()) {
      error_code ignored;
      socket.close(ignored);
      return Accept();
    }
  }
  auto session = std::make_shared<Session>(core_, std::move(socket), shard, core_.Tls());
  auto exec = session->Executor();
  asio::post(exec, [session = std::move(session)] { session->Start(); });
  Accept();
}

bool Listener::MakeRoom() {
  const size_t limit = core_.limits.max_connections;
  auto quiet = core_.OldestQuiet(ShedBatch());
  Note(last_limit_note_,
       "http: " + std::to_string(limit) + " connections open, the limit: " +
           (quiet.empty() ? std::string("refusing new ones")
                          : "closing the " + std::to_string(quiet.size()) + " oldest idle"));
  for (const auto& w : quiet) {
    if (auto s = w.lock()) {
      s->AskToMakeRoom();
      auto exec = s->Executor();
      asio::post(exec, [s = std::move(s)] { s->Stop(); });
    }
  }
  return !quiet.empty();
}

size_t Listener::ShedBatch() const {
  return std::max<size_t>(1, core_.limits.max_connections / kShedShare);
}

bool Listener::DropOneWaiting() {
  if (reserve_fd_ < 0) return false;
  ::close(reserve_fd_);
  const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

void Listener::Note(std::chrono::steady_clock::time_point& last, const std::string& text) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last < std::chrono::seconds(1)) return;
  last = now;
  Diag(text);
}

void Listener::Close() {
  error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
}

}  // namespace ledvar::http
