/*
 * Runs the ledvar binary as a child process for end-to-end tests and observes it from outside:
 * over raw HTTP sockets, through its captured output and through its store. A Ledvar picks or
 * makes a Database, hands the matching setting to the child's environment, forks, and polls the
 * port until a connection succeeds. Connection buffers what it receives and cuts one Response at a
 * time from the front. Output goes to files, which are parsed into log lines on demand. The child
 * must be reaped before its database is dropped, and an exit status, once collected, is remembered
 * because a process can be reaped just once.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/pg_cluster.h"
#include "support/time_scale.h"

// POSIX leaves this declaration to the program. Both launchers below start from this list and
// override single variables for the child.
extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The sizes are compared first because the three-iterator std::equal reads b as far as a goes. The
// casts matter since std::tolower is undefined for a negative char, which any byte above 0x7f can
// be.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A file that cannot be opened reads as an empty string, so callers see no difference between
// missing and empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Clamped at zero because poll() takes a negative timeout as "wait forever". Fractions are cut
// off: with 0.4 ms left the result is 0, which makes poll() look once and return.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Binds to port 0 so that the kernel picks an unused port, then asks getsockname() which one it
// was. The socket is closed before returning so that the caller's process can bind the port;
// nothing reserves it in between. Returns 0, with a test failure recorded, if any step fails.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  if (port == 0) ADD_FAILURE() << "no free port: " << std::strerror(errno);
  return port;
}

// Tries the bind a server on all addresses would do. With IPV6_V6ONLY off the wildcard socket
// covers IPv4 as well, so a listener of either family makes the bind fail. Any other failure also
// counts as "not free".
bool PortIsFree(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_any;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// The store of this run

StoreKind RunStore() {
  // A function-local static, so the environment is read once and a bad value is reported once, at
  // the first call. An unknown name still yields sqlite, which lets the run go on after the
  // recorded failure.
  static const StoreKind kKind = [] {
    const char* v = std::getenv("LEDVAR_E2E_STORE");
    const std::string_view name = v == nullptr ? "" : v;
    if (name.empty() || name == "sqlite") return StoreKind::kSqlite;
    if (name == "postgres") return StoreKind::kPostgres;
    ADD_FAILURE() << "LEDVAR_E2E_STORE=" << name << ": not sqlite nor postgres";
    return StoreKind::kSqlite;
  }();
  return kKind;
}

// A null result has already been recorded as a test failure here, so callers only need to stop.
ledvar::testing::PgCluster* Cluster() {
  std::string why;
  ledvar::testing::PgCluster* cluster = ledvar::testing::PgCluster::Shared(&why);
  if (cluster == nullptr) ADD_FAILURE() << "no PostgreSQL cluster for the tests: " << why;
  return cluster;
}

// Makes an empty store of the run's kind that this object owns and removes again. On failure the
// object is still returned, never null, but with its file or URL empty.
std::shared_ptr<Database> Database::Fresh() {
  std::shared_ptr<Database> db(new Database);
  db->kind_ = RunStore();
  if (db->kind_ == StoreKind::kSqlite) {
    char tmpl[] = "/tmp/ledvar-db-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return db;
    }
    db->dir_ = tmpl;
    db->file_ = db->dir_ + "/ledvar.db";
    return db;
  }
  // One cluster per test process, so a counter names the databases apart.
  static std::atomic<int> made{0};
  ledvar::testing::PgCluster* cluster = Cluster();
  if (cluster == nullptr) return db;
  // The first database is e2e_1, the next e2e_2. The increment is atomic, so two threads never get
  // the same name.
  const std::string name = "e2e_" + std::to_string(++made);
  if (auto made_db = cluster->CreateDatabase(name); !made_db) {
    ADD_FAILURE() << "create database " << name << ": " << made_db.error().message;
    return db;
  }
  // Set only after the creation succeeded, because a non-empty name_ is what tells the destructor
  // to drop the database.
  db->name_ = name;
  db->url_ = cluster->Url(name);
  return db;
}

// Refers to a file that someone else owns: dir_ stays empty, so the destructor leaves the file
// alone.
std::shared_ptr<Database> Database::AtFile(std::string file) {
  std::shared_ptr<Database> db(new Database);
  db->kind_ = StoreKind::kSqlite;
  db->file_ = std::move(file);
  return db;
}

// Likewise for a server database: with name_ empty, nothing is dropped at the end.
std::shared_ptr<Database> Database::AtUrl(std::string url) {
  std::shared_ptr<Database> db(new Database);
  db->kind_ = StoreKind::kPostgres;
  db->url_ = std::move(url);
  return db;
}

// Removes only what Fresh() made, recognised by dir_ or name_ being set. Connections to the
// database must be closed by then, as PostgreSQL refuses to drop one that is in use.
Database::~Database() {
  if (!dir_.empty()) {
    // The error_code overload reports trouble through ec instead of throwing, which would end the
    // process from within a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  if (!name_.empty()) {
    ledvar::testing::PgCluster* cluster = Cluster();
    if (auto dropped = cluster != nullptr ? cluster->DropDatabase(name_) : ledvar::Status{};
        !dropped)
      ADD_FAILURE() << "drop database " << name_ << ": " << dropped.error().message;
  }
}

// The environment variable, and its value, that points a server at this store. Ledvar's
// constructor adds the pair to the child's environment.
std::pair<std::string, std::string> Database::Setting() const {
  if (kind_ == StoreKind::kSqlite) return {"DB_PATH", file_};
  return {"DATABASE_URL", url_};
}

std::unique_ptr<StoreClient> Database::Open() const {
  if (kind_ == StoreKind::kSqlite) return std::make_unique<Sqlite>(file_);
  return std::make_unique<Postgres>(url_);
}

// For SQLite the file itself is the evidence. A PostgreSQL database exists from Fresh() on, so
// there the question is whether the public schema holds a table; the count comes back as text,
// hence the comparison with "0".
bool Database::Created() const {
  if (kind_ == StoreKind::kSqlite) return std::filesystem::exists(file_);
  const auto tables =
      Postgres(url_).Query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'");
  return tables.empty() || tables[0][0] != "0";
}

// ---------------------------------------------------------------------------------------------
// Response

std::string_view Response::Header(std::string_view name) const {
  // The first match wins when a header is repeated. An absent header and one with an empty value
  // both give an empty view; Has() tells them apart. The view points into this Response and lives
  // no longer than it.
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Response::Has(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.first, name)) return true;
  return false;
}

// Gives the reply's bytes with the Date value replaced by "<date>", so that replies sent at
// different moments can be compared whole. The value is checked first, since the replacement would
// otherwise hide a wrong one.
std::string Response::RawWithoutDate() const {
  const size_t end = raw.find("\r\n\r\n");
  size_t pos = raw.find("\r\nDate: ");
  // A match beyond the end of the header lies in the body and does not count as the header.
  if (pos == std::string::npos || pos > end) {
    ADD_FAILURE() << "reply without a Date header:\n" << raw;
    return raw;
  }
  // Skips the eight characters of "\r\nDate: ", which leaves pos on the first character of the
  // value.
  pos += 8;
  const size_t eol = raw.find("\r\n", pos);
  const std::string date = raw.substr(pos, eol - pos);

  // An IMF-fixdate reads back to the same text, so the weekday and padding are right too.
  std::tm tm{};
  const char* rest = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  bool ok = rest != nullptr && *rest == '\0';
  if (ok) {
    const std::time_t t = ::timegm(&tm);
    std::tm back{};
    ::gmtime_r(&t, &back);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &back);
    // Two minutes either way are allowed between the server's stamp and this check.
    ok = date == buf && std::abs(std::difftime(t, std::time(nullptr))) < 120;
  }
  if (!ok) ADD_FAILURE() << "Date is not a current IMF-fixdate: " << date;
  return raw.substr(0, pos) + "<date>" + raw.substr(eol);
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(uint16_t port, Ms timeout) : port_(port) {
  // The deadline is fixed once, so the waiting below shares one budget however it is divided.
  const auto deadline = Clock::now() + ledvar::timing::Scaled(timeout);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  sockaddr_in a = Loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    if (err == EINPROGRESS) {
      // A non-blocking connect() goes on in the background, and the socket turns writable when it
      // has ended, whether well or badly. SO_ERROR then holds the outcome, 0 meaning connected.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, RemainingMs(deadline)) == 1) {
        socklen_t len = sizeof err;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      } else {
        err = ETIMEDOUT;
      }
    }
    if (err != 0 && err != EINPROGRESS) {
      error_ = std::string("connect: ") + std::strerror(err);
      ::close(fd_);
      // A failed connection is marked by fd_ being -1, which Send(), Fill() and Read() test before
      // touching the socket. error_ keeps the reason.
      fd_ = -1;
      return;
    }
  }
  // With Nagle's algorithm off, a small piece sent by a test leaves at once instead of waiting for
  // the acknowledgement of an earlier one.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() {
  Close();
}

// The client's end of the connection, as the kernel assigned it; 0 when there is no open socket.
uint16_t Connection::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// The source is left with -1, so that only one of the two objects closes the descriptor. Unread
// bytes and the end-of-stream mark move along, which lets reading go on in the new object.
Connection::Connection(Connection&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      port_(o.port_),
      in_(std::move(o.in_)),
      eof_(o.eof_),
      error_(std::move(o.error_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  // Without this test a self-assignment would close the very socket it is meant to keep.
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
    in_ = std::move(o.in_);
    eof_ = o.eof_;
    error_ = std::move(o.error_);
  }
  return *this;
}

bool Connection::CanConnect(uint16_t port) {
  // The temporary closes its socket at the end of this statement, so the server sees a connection
  // that opens and ends without a byte.
  return Connection(port, 2s).Connected();
}

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless: the destructor calls Close() again, and by then the number may
  // belong to another open file.
  fd_ = -1;
}

// Sends all the bytes or returns false with error_ set; part of them may have gone out by then.
// One deadline covers the whole call, not each piece.
bool Connection::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  const auto deadline = Clock::now() + ledvar::timing::Scaled(10s);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error. Without it, SIGPIPE would
    // by default end the whole test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, RemainingMs(deadline)) == 1) continue;
      error_ = "send: timed out";
      return false;
    }
    error_ = std::string("send: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Appends at least one byte to in_ and returns true, or returns false: eof_ is then set if the
// peer closed, and error_ if the wait ran out or a call failed. The reading loops of Read() and
// WaitClosed() are built on this.
bool Connection::Fill(Clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  for (;;) {
    char buf[65536];
    // Reading comes before polling, so bytes that have already arrived are taken even when the
    // deadline has passed.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
    // A reset counts as a close, because a server that closes with unread input makes the kernel
    // send a reset rather than an orderly end.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error_ = std::string("recv: ") + std::strerror(errno);
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r == 0) {
      error_ = "timed out";
      return false;
    }
    if (r < 0 && errno != EINTR) {
      error_ = std::string("poll: ") + std::strerror(errno);
      return false;
    }
  }
}

// Takes exactly one reply from the front of the stream. Bytes after it stay in in_ for the next
// call, so pipelined replies can be read one by one. head must be true for the answer to a HEAD
// request, whose header may announce a body that never comes. On failure, error is set and the
// bytes are left in in_.
Response Connection::Read(bool head, Ms timeout) {
  Response r;
  const auto deadline = Clock::now() + ledvar::timing::Scaled(timeout);
  if (fd_ < 0) {
    r.error = "not connected";
    return r;
  }
  // Joins the reason, the socket's own error and the printable form of the unread bytes, so that a
  // failed test shows what did arrive.
  auto failed = [&](std::string why) {
    r.error = std::move(why);
    if (!error_.empty()) r.error += " (" + error_ + ")";
    if (!in_.empty()) r.error += "; received: " + ::testing::PrintToString(in_);
    return r;
  };

  size_t header_end;
  while ((header_end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return failed(eof_ ? "closed before a full header" : "no full header");
  }
  // A view into in_, which the next Fill() may reallocate. The status line and headers are
  // therefore copied out before any more is read.
  const std::string_view head_bytes(in_.data(), header_end);
  size_t eol = head_bytes.find("\r\n");
  r.status_line = std::string(head_bytes.substr(0, eol));
  // Twelve characters are the shortest usable line: in "HTTP/1.1 200" the code starts at offset 9
  // and takes three. The check keeps the atoi() below inside the string.
  if (r.status_line.size() < 12 || !r.status_line.starts_with("HTTP/1.")) {
    return failed("bad status line");
  }
  r.status = std::atoi(r.status_line.c_str() + 9);
  // eol is the line break before the next header line. It is npos from the start if there are no
  // headers, and becomes npos after the last one.
  while (eol != std::string_view::npos && eol < head_bytes.size()) {
    size_t start = eol + 2;
    size_t next = head_bytes.find("\r\n", start);
    std::string_view line =
        head_bytes.substr(start, next == std::string_view::npos ? std::string::npos : next - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return failed("bad header line");
    std::string_view value = line.substr(colon + 1);
    // Blanks around the value are not part of it, so "Length:  5 " and "Length:5" give the same
    // value.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    eol = next;
  }

  size_t pos = header_end + 4;  // the first byte after the header
  // These replies end with their header whatever the other fields say. A 1xx reply is returned on
  // its own; the final reply takes another Read().
  const bool no_body =
      head || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  if (no_body) {
    // nothing more
  } else if (EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
    // For "5\r\nhello\r\n0\r\n\r\n" at pos 0: the size line ends at 1, the data starts at 3 and
    // needs 10 bytes in the buffer, and pos moves to 10. There the size is 0, pos becomes 13, and
    // the empty line ends the reply at 15.
    for (;;) {
      size_t le;
      while ((le = in_.find("\r\n", pos)) == std::string::npos)
        if (!Fill(deadline)) return failed("chunk size line incomplete");
      const std::string size_line = in_.substr(pos, le - pos);
      char* endp = nullptr;
      const unsigned long size = std::strtoul(size_line.c_str(), &endp, 16);
      // strtoul() stops at the first character that is not hexadecimal, so an extension after ";"
      // is ignored. If it consumed nothing, the line has no size at all.
      if (endp == size_line.c_str()) return failed("bad chunk size");
      pos = le + 2;
      if (size == 0) {
        // Trailer fields, then an empty line.
        for (;;) {
          while ((le = in_.find("\r\n", pos)) == std::string::npos)
            if (!Fill(deadline)) return failed("trailer incomplete");
          // A line break right at pos means an empty line, which closes the trailer. Trailer
          // fields are skipped, not added to headers, but remain in raw.
          const bool last = le == pos;
          pos = le + 2;
          if (last) break;
        }
        break;
      }
      // The extra 2 is for the CRLF after the data, which is checked below and kept out of the
      // body.
      while (in_.size() < pos + size + 2)
        if (!Fill(deadline)) return failed("chunk incomplete");
      r.body.append(in_, pos, size);
      if (in_.compare(pos + size, 2, "\r\n") != 0) return failed("chunk without CRLF");
      pos += size + 2;
    }
  } else if (r.Has("Content-Length")) {
    const size_t len = std::strtoull(std::string(r.Header("Content-Length")).c_str(), nullptr, 10);
    while (in_.size() < pos + len)
      if (!Fill(deadline)) return failed("body shorter than Content-Length");
    r.body = in_.substr(pos, len);
    pos += len;
  } else {
    // Delimited by the server's close.
    while (Fill(deadline)) {
    }
    // Fill() also returns false on a timeout or an error. Only eof_ shows that the body is
    // complete.
    if (!eof_) return failed("close-delimited body did not end");
    r.body = in_.substr(pos);
    pos = in_.size();
  }
  // raw is the reply exactly as received, chunk framing included. Erasing it puts the next reply
  // at the start of in_, where the next Read() expects it.
  r.raw = in_.substr(0, pos);
  in_.erase(0, pos);
  return r;
}

Response Connection::RoundTrip(std::string_view bytes, bool head, Ms timeout) {
  if (!Send(bytes)) {
    Response r;
    r.error = "send failed: " + error_;
    return r;
  }
  return Read(head, timeout);
}

// Each entry of headers is a full line without its CRLF, and is sent as given. Malformed requests
// go through Send() or RoundTrip(), which add nothing.
Response Connection::Request(std::string_view method, std::string_view target,
                             std::string_view body, const std::vector<std::string>& headers) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  req.append("Host: 127.0.0.1:").append(std::to_string(port_)).append("\r\n");
  for (const auto& h : headers) req.append(h).append("\r\n");
  // POST and PUT announce an empty body too, with a length of 0; for other methods an empty body
  // goes unannounced.
  if (!body.empty() || method == "POST" || method == "PUT")
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  req.append("\r\n").append(body);
  return RoundTrip(req, method == "HEAD");
}

// Reads until the peer closes; what arrives meanwhile is kept in in_. True means closed, false
// that the time ran out or an error occurred. A close seen by an earlier read counts at once.
bool Connection::WaitClosed(Ms timeout) {
  const auto deadline = Clock::now() + ledvar::timing::Scaled(timeout);
  while (Fill(deadline)) {
  }
  return eof_;
}

// ---------------------------------------------------------------------------------------------
// Log lines

namespace {

// Reads one JSON string at s[i] (which must be '"'); advances i past it.
std::optional<std::string> ReadJSONString(std::string_view s, size_t& i) {
  // On failure i is left wherever reading stopped, so a caller must give up on the line rather
  // than go on from there.
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  std::string out;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      ++i;
      return out;
    }
    // JSON requires control characters inside a string to be escaped, so a raw one makes the line
    // invalid.
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        // i + 4 is the index of the last hex digit, which has to lie inside the text.
        if (i + 4 >= s.size()) return std::nullopt;
        unsigned cp = std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16);
        // Leaves i on the last digit; the loop's own ++i then steps past it.
        i += 4;
        if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
          out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// Accepts just the narrow form of a flat object with string values and no blanks between the
// parts, such as {"a":"b","c":"d"}. A number, a nested object or a space ends the parse early.
// Members read up to that point are kept, in order and with duplicates, and text holds the whole
// line either way.
LogLine ParseLogLine(std::string_view line) {
  LogLine l;
  l.text = std::string(line);
  size_t i = 0;
  if (line.empty() || line[0] != '{') return l;
  ++i;
  if (i < line.size() && line[i] == '}') {
    l.valid = i + 1 == line.size();
    return l;
  }
  for (;;) {
    auto key = ReadJSONString(line, i);
    if (!key || i >= line.size() || line[i] != ':') return l;
    ++i;
    auto value = ReadJSONString(line, i);
    if (!value || i >= line.size()) return l;
    l.members.emplace_back(std::move(*key), std::move(*value));
    if (line[i] == '}') {
      // Anything after the closing brace makes the line invalid, so two objects on one line do not
      // pass.
      l.valid = i + 1 == line.size();
      return l;
    }
    if (line[i] != ',') return l;
    ++i;
  }
}

// With a repeated key the first value is returned; Keys() shows the repetition.
std::optional<std::string> LogLine::Get(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return v;
  return std::nullopt;
}

std::vector<std::string> LogLine::Keys() const {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(m.first);
  return out;
}

// Checks the shape of a timestamp such as 2024-01-02T03:04:05.12+01:00: a fraction is optional,
// and the zone is Z or a numeric offset.
bool IsLogTime(std::string_view t) {
  auto digits = [&](size_t from, size_t n) {
    if (from + n > t.size()) return false;
    for (size_t k = from; k < from + n; ++k)
      if (t[k] < '0' || t[k] > '9') return false;
    return true;
  };
  // YYYY-MM-DDTHH:MM:SS
  if (!digits(0, 4) || t.size() < 20 || t[4] != '-' || !digits(5, 2) || t[7] != '-' ||
      !digits(8, 2) || t[10] != 'T' || !digits(11, 2) || t[13] != ':' || !digits(14, 2) ||
      t[16] != ':' || !digits(17, 2))
    return false;
  size_t i = 19;
  if (t[i] == '.') {
    size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    const size_t n = i - start;
    // One to nine digits, the last of them not zero: ".12" passes, ".120" and a bare "." do not.
    if (n == 0 || n > 9 || t[i - 1] == '0') return false;
  }
  if (i < t.size() && t[i] == 'Z') return i + 1 == t.size();
  // The offset has to fill the last six characters exactly. A zero offset is refused, since UTC is
  // to be written as Z.
  return i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && digits(i + 1, 2) && t[i + 3] == ':' &&
         digits(i + 4, 2) && t.substr(i + 1) != "00:00";
}

// ---------------------------------------------------------------------------------------------
// Ledvar

CommandResult RunLedvarCommand(const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env,
                               Ms timeout) {
  CommandResult result;
  const char* binary = std::getenv("LEDVAR_BINARY");
  if (binary == nullptr || *binary == '\0') {
    ADD_FAILURE() << "LEDVAR_BINARY is not set; run through CTest";
    return result;
  }
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& [k, v] : env)
      replaced |= kv.size() > k.size() && kv.starts_with(k) && kv[k.size()] == '=';
    if (!replaced) vars.push_back(std::move(kv));
  }
  for (const auto& [k, v] : env) vars.push_back(std::string(k).append("=").append(v));
  std::vector<char*> envp;
  envp.reserve(vars.size() + 1);
  // envp points into the strings of vars, so vars must not change from here until the fork. The
  // same holds for argv and argv_text.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Output goes to files rather than pipes, so a child that writes a lot cannot block on a full
  // pipe while the loop below only waits for its exit.
  char out_tmpl[] = "/tmp/ledvar-cmd-out-XXXXXX";
  char err_tmpl[] = "/tmp/ledvar-cmd-err-XXXXXX";
  const int out_fd = ::mkstemp(out_tmpl);
  const int err_fd = ::mkstemp(err_tmpl);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  const auto deadline = Clock::now() + ledvar::timing::Scaled(timeout);
  int st = 0;
  while (pid > 0) {
    const pid_t done = ::waitpid(pid, &st, WNOHANG);
    if (done == pid) {
      // A death by signal is shown the way a shell does it, as 128 plus the number: SIGKILL, 9,
      // gives 137.
      result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      ADD_FAILURE() << "ledvar command did not end within the timeout";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Reads the file and removes its name, so nothing is left in /tmp once both streams are
  // collected.
  auto slurp = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    ::unlink(path);
    return ss.str();
  };
  result.out = slurp(out_tmpl);
  result.err = slurp(err_tmpl);
  return result;
}

// Prepares a private directory, environment and store, then starts the server. Everything that
// allocates memory happens before the fork, since the child may only make async-signal-safe calls.
Ledvar::Ledvar(const Options& options) {
  const char* binary =
      options.binary.empty() ? std::getenv("LEDVAR_BINARY") : options.binary.c_str();
  if (binary == nullptr || *binary == '\0') {
    ADD_FAILURE() << "LEDVAR_BINARY is not set; run through CTest";
    return;
  }
  char tmpl[] = "/tmp/ledvar-e2e-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  root_ = tmpl;
  dir_ = root_ + "/work";
  std::filesystem::create_directory(dir_);

  // The child's environment: ours, without the two variables, then the test's changes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = options.env;
  auto named = [&](std::string_view k) {
    return std::any_of(env.begin(), env.end(), [&](const auto& e) { return e.first == k; });
  };
  // The store: the one given, or DATABASE_URL as the test named it, or one of its own.
  std::optional<std::string> url;
  // A DATABASE_URL that the test named but left unset or empty becomes an empty string here. That
  // blocks the Fresh() below, so the server falls back to a file even in a PostgreSQL run.
  for (const auto& [k, v] : env)
    if (k == "DATABASE_URL") url = v.value_or("");
  database_ = options.database;
  if (database_ == nullptr && url && !url->empty()) database_ = Database::AtUrl(*url);
  if (database_ == nullptr && !url && OnPostgres()) database_ = Database::Fresh();
  if (database_ != nullptr) {
    const auto [setting, value] = database_->Setting();
    // A setting the test named itself wins over the one from the database.
    if (!named(setting)) env.emplace_back(setting, value);
  }
  if (!named("DB_PATH")) env.emplace_back("DB_PATH", dir_ + "/ledvar.db");
  if (!named("PORT")) env.emplace_back("PORT", std::to_string(FreePort()));
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view k = kv.substr(0, kv.find('='));
    // The test's own settings of these would point every server at one store.
    if (k == "DB_PATH" || k == "DATABASE_URL" || k == "PORT" || named(k)) continue;
    vars.emplace_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (v) vars.push_back(k + "=" + *v);
    // Followed while the list is built, so db_path_ and port_ describe what the child really gets,
    // be it from the test or from the defaults above.
    if (k == "DB_PATH") db_path_ = v.value_or("");
    if (k == "PORT" && (!v || v->empty())) port_ = 8080;  // the service's default
    if (k == "PORT" && v) {
      char* end = nullptr;
      unsigned long p = std::strtoul(v->c_str(), &end, 10);
      // A value that is not a whole number from 1 to 65535, such as "80x" or "70000", leaves port_
      // as it was, so a test can pass a bad PORT on purpose.
      if (!v->empty() && *end == '\0' && p > 0 && p < 65536) port_ = static_cast<uint16_t>(p);
    }
  }
  // Comes after the loop because DbFile() needs db_path_. The object only refers to the file,
  // which goes away with root_ if it lies there.
  if (database_ == nullptr) database_ = Database::AtFile(DbFile());
  std::vector<char*> envp;
  envp.reserve(vars.size() + 1);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  const std::string out_path = root_ + "/stdout", err_path = root_ + "/stderr";
  // Close-on-exec applies to these descriptors but not to the copies dup2() makes, so the server
  // holds only 1 and 2.
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string bin = binary;
  char* argv[] = {bin.data(), nullptr};

  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the test process has threads.
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // A blocked mask and ignored signals survive execve(). Resetting them makes the server receive
    // SIGINT, SIGTERM and SIGPIPE as it would from a plain start.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // A relative DB_PATH is resolved against this directory, which DbFile() mirrors. Status 126
    // stands for a failed chdir() and 127 for a failed execve().
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (options.wait_listening && !WaitListening()) {
    ADD_FAILURE() << "ledvar did not start listening on port " << port_ << "\nstdout:\n"
                  << Out() << "\nstderr:\n"
                  << Err();
  }
}

Ledvar::~Ledvar() {
  // With status_ set the child has been reaped and its number may belong to another process, so it
  // must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Waits without a limit, which SIGKILL keeps short, so the server has let go of its files and
    // connections before they are removed.
    int st;
    ::waitpid(pid_, &st, 0);
  }
  database_.reset();  // the server is gone: its database can be dropped
  if (!root_.empty()) {
    std::error_code ec;
    // Tests may take permissions away inside the tree; give them back so it can go.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(root_, ec);
  }
}

// The path as seen from the test: a relative one is taken from the server's working directory, and
// an empty one stays empty.
std::string Ledvar::DbFile() const {
  if (db_path_.empty() || db_path_.front() == '/') return db_path_;
  return dir_ + "/" + db_path_;
}

// Polls until a connection is accepted. It gives up early if the server was never started or has
// exited, rather than using up the timeout.
bool Ledvar::WaitListening(Ms timeout) const {
  const auto deadline = Clock::now() + ledvar::timing::Scaled(timeout);
  while (Clock::now() < deadline) {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Kept for WaitExit(): the caller only learns here that it did not listen.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    if (port_ != 0 && Connection::CanConnect(port_)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<uint16_t> Ledvar::ListeningPorts() const {
  // Socket inodes held by the process, then the listening entries of the TCP tables.
  std::vector<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid_) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // A link target reads "socket:[12345]": eight characters before the number and one after it,
    // hence size - 9 for the length.
    if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::vector<uint16_t> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid_) + table));
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // The inode is the tenth column; the fields before it are read mainly to reach it.
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A") continue;  // LISTEN
      if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
      const uint16_t port =
          static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
      // A port listened on over both IPv4 and IPv6 appears in both tables but is reported once.
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
  }
  return ports;
}

void Ledvar::Signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool Ledvar::Running() {
  if (pid_ <= 0 || status_) return false;
  // WaitExit() also records the status if the child has just ended, so asking here loses nothing
  // for a later call.
  return !WaitExit(0ms).has_value();
}

// Returns the exit status, or nullopt if the child is still running at the deadline. A status
// already collected, here or in WaitListening(), is returned at once, since a second waitpid()
// would find no child.
std::optional<int> Ledvar::WaitExit(Ms timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + ledvar::timing::Scaled(timeout);
  for (;;) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Checked after waitpid(), so even a timeout of zero looks at the child once.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string Ledvar::Out() const {
  return root_.empty() ? "" : ReadFile(root_ + "/stdout");
}
std::string Ledvar::Err() const {
  return root_.empty() ? "" : ReadFile(root_ + "/stderr");
}

// Parses the whole of the captured output anew on each call, so the result is a snapshot that may
// grow while the server runs.
std::vector<LogLine> Ledvar::LogLines() const {
  std::vector<LogLine> lines;
  const std::string text = Out();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      // A line still being written, or one that lacks its newline: keep it, invalid.
      LogLine partial = ParseLogLine(std::string_view(text).substr(pos));
      partial.valid = false;
      lines.push_back(std::move(partial));
      break;
    }
    lines.push_back(ParseLogLine(std::string_view(text).substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return lines;
}

// Looks for a line whose message equals msg exactly, among those already written as well as new
// ones. The log is searched before the clock is checked, so at least one search takes place.
bool Ledvar::WaitForLog(std::string_view msg, Ms timeout) const {
  const auto deadline = Clock::now() + ledvar::timing::Scaled(timeout);
  for (;;) {
    for (const auto& l : LogLines())
      if (l.Msg() == msg) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// ---------------------------------------------------------------------------------------------
// The test's own connections

Sqlite::Sqlite(const std::string& path) {
  int rc =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errstr(rc);
    // SQLite usually hands out a handle even when opening fails, and it has to be closed. Setting
    // db_ to null afterwards makes Exec() and Query() refuse to work.
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  // Waits up to five seconds for a lock held by the server before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
}

Sqlite::~Sqlite() {
  sqlite3_close_v2(db_);
}

// Returns an empty string on success and the error text otherwise, so a test can also check for an
// expected failure. Query() instead records a failure itself.
std::string Sqlite::Exec(std::string_view sql) {
  if (db_ == nullptr) return "not open";
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &msg);
  // SQLite may fail without setting a message; the general text for the code is used then. The
  // message is copied into err before it is freed.
  std::string err = rc == SQLITE_OK ? "" : (msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return err;
}

std::vector<std::vector<std::string>> Sqlite::Query(std::string_view sql) {
  std::vector<std::vector<std::string>> rows;
  if (db_ == nullptr) {
    ADD_FAILURE() << "query on a closed connection";
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of sql is run, since the position of the remaining text is not asked
  // for.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << "prepare " << sql << ": " << sqlite3_errmsg(db_);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const unsigned char* t = sqlite3_column_text(stmt, c);
      // SQL NULL comes as a null pointer and is shown as "<null>", which keeps it apart from an
      // empty string.
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << "query " << sql << ": " << sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  return rows;
}

// BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
// write. Until Release() other writers are kept out.
void Sqlite::HoldWriteLock() {
  std::string err = Exec("BEGIN IMMEDIATE");
  if (!err.empty()) ADD_FAILURE() << "BEGIN IMMEDIATE: " << err;
}

void Sqlite::Release() {
  std::string err = Exec("ROLLBACK");
  if (!err.empty()) ADD_FAILURE() << "ROLLBACK: " << err;
}

Postgres::Postgres(const std::string& url) {
  conn_ = PQconnectdb(url.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    ADD_FAILURE() << "connect " << url << ": " << PQerrorMessage(conn_);
    // PQconnectdb() returns an object even for a failed connection. It holds the error text, so it
    // is freed only after the message has been read.
    PQfinish(conn_);
    conn_ = nullptr;
    return;
  }
  // Notices (a DROP ... IF EXISTS of nothing) are no business of the test's output.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

Postgres::~Postgres() {
  PQfinish(conn_);
}

namespace {

// The primary message of a failed result, as the service's texts begin.
std::string ErrorText(const PGresult* res, const pg_conn* conn) {
  // The primary field lacks the severity prefix that PQerrorMessage() puts in front. It is null if
  // the failure did not come from the server, as with a lost connection; the connection's own
  // text, less its final newline, serves then.
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (primary != nullptr) return primary;
  std::string text = PQerrorMessage(conn);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.empty() ? "failed" : text;
}

}  // namespace

std::string Postgres::Exec(std::string_view sql) {
  if (conn_ == nullptr) return "not open";
  PGresult* res = PQexec(conn_, std::string(sql).c_str());
  const ExecStatusType st = PQresultStatus(res);
  // Both codes count as success because a statement may or may not return rows. The text is taken
  // before PQclear() frees the result.
  std::string err = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? "" : ErrorText(res, conn_);
  PQclear(res);
  return err;
}

std::vector<std::vector<std::string>> Postgres::Query(std::string_view sql) {
  std::vector<std::vector<std::string>> rows;
  if (conn_ == nullptr) {
    ADD_FAILURE() << "query on a closed connection";
    return rows;
  }
  PGresult* res = PQexec(conn_, std::string(sql).c_str());
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << "query " << sql << ": " << ErrorText(res, conn_);
  } else {
    for (int r = 0; r < PQntuples(res); ++r) {
      std::vector<std::string> row;
      row.reserve(PQnfields(res));
      for (int c = 0; c < PQnfields(res); ++c)
        row.emplace_back(PQgetisnull(res, r, c) ? "<null>" : PQgetvalue(res, r, c));
      rows.push_back(std::move(row));
    }
  }
  PQclear(res);
  return rows;
}

// The transaction stays open after Exec() returns, and with it the lock, until Release() rolls it
// back. EXCLUSIVE mode blocks writes to these four tables while plain reads go on.
void Postgres::HoldWriteLock() {
  std::string err =
      Exec("BEGIN; LOCK TABLE departments, gl_accounts, budgets, actuals IN EXCLUSIVE MODE");
  if (!err.empty()) ADD_FAILURE() << "LOCK TABLE: " << err;
}

void Postgres::Release() {
  std::string err = Exec("ROLLBACK");
  if (!err.empty()) ADD_FAILURE() << "ROLLBACK: " << err;
}

}  // namespace e2e
