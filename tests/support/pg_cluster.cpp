/*
 * Builds a private PostgreSQL server and tears it down again. Start finds the programs and a
 * non-root user, removes directories left by dead processes, makes a new one under /tmp, runs
 * initdb there and launches the server through pg_ctl. Those programs go through RunProgram, which
 * forks and gives up root, while SQL goes through a Session opened for that one call, so no client
 * connection has to survive a restart. The directory ties the parts together: data, socket, logs
 * and the owner's pid live in it, so the server must be down before it is removed.
 */
#include "support/pg_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/mutex.h"

namespace ledvar::testing {
namespace {

namespace fs = std::filesystem;

bool IsExecutable(const fs::path& p) {
  // X_OK also holds for a searchable directory, hence the second test.
  return ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p);
}

// The first line `command` prints, or "" when it cannot be run.
std::string FirstLineOf(const char* command) {
  FILE* f = ::popen(command, "r");
  if (f == nullptr) return "";
  char buf[4096];
  std::string line;
  // Without output fgets gives null and the line stays empty, so a missing command and a silent
  // one look the same to the caller.
  if (::fgets(buf, sizeof buf, f) != nullptr) line = buf;
  ::pclose(f);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Where initdb, pg_ctl and postgres are: LEDVAR_PG_BINDIR, pg_config's bindir, the newest
// Debian version directory, or initdb's directory on PATH (symlinks followed, since pg_ctl
// looks for postgres beside itself).
Result<std::string> FindBinDir() {
  // A set variable is final: a wrong value fails here instead of falling through to some other
  // installation. An empty one counts as unset.
  if (const char* env = ::getenv("LEDVAR_PG_BINDIR"); env != nullptr && *env != '\0') {
    if (IsExecutable(fs::path(env) / "initdb")) return std::string(env);
    return Fail(std::string("PostgreSQL not installed: no initdb in LEDVAR_PG_BINDIR=") + env);
  }
  if (std::string dir = FirstLineOf("pg_config --bindir 2>/dev/null");
      !dir.empty() && IsExecutable(fs::path(dir) / "initdb")) {
    return dir;
  }
  // With an error code, a missing directory yields an empty loop instead of an exception.
  std::error_code ec;
  int best = -1;
  std::string best_dir;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = e.path().filename().string();
    char* end = nullptr;
    const long version = std::strtol(name.c_str(), &end, 10);
    // The whole name must be a number: "15" passes, "15-old" stops at the dash and is skipped.
    if (end == name.c_str() || *end != '\0') continue;
    // Compared as numbers, so 10 beats 9. A version directory without initdb is passed over.
    if (version > best && IsExecutable(e.path() / "bin" / "initdb")) {
      best = static_cast<int>(version);
      best_dir = (e.path() / "bin").string();
    }
  }
  if (best >= 0) return best_dir;
  if (const char* path = ::getenv("PATH"); path != nullptr) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      // An empty PATH entry means the current directory.
      const fs::path initdb = fs::path(dir.empty() ? "." : dir) / "initdb";
      if (!IsExecutable(initdb)) continue;
      const fs::path real = fs::canonical(initdb, ec);
      return (ec ? initdb : real).parent_path().string();
    }
  }
  return Fail("PostgreSQL not installed: no initdb found");
}

// A port number free on the loopback interface now. The server listens on no TCP port;
// the number names its socket file and keys its shared memory.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  if (fd >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, which makes the kernel choose a free one; getsockname reads it
    // back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
  }
  // The fallback stays within 20000 to 39999: pid 45678 gives 25678.
  return port != 0 ? port : 20000 + static_cast<int>(::getpid() % 20000);
}

std::string Trimmed(const char* message) {
  std::string s = message != nullptr ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Reads from byte `from` to the end and keeps at most the last 2000 bytes, marked with "...". A
// file that cannot be opened gives "".
std::string TailOf(const std::string& path, std::streamoff from) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(from);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr size_t kMax = 2000;
  if (text.size() > kMax) text = "..." + text.substr(text.size() - kMax);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Runs `argv` as uid/gid (when this process is root) in `dir`, its output appended to
// `log`; returns the exit status, -1 when it could not be started.
int RunProgram(const std::vector<std::string>& argv, const std::string& dir, const std::string& log,
               uid_t uid, gid_t gid) {
  // Built before the fork, because allocating is not async-signal-safe. The pointers borrow from
  // `argv`, and execv needs the closing null.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const bool root = ::geteuid() == 0;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only async-signal-safe calls from here: the parent may have other threads.
    sigset_t none;
    // Blocked and ignored signals are inherited through exec, so both are reset for the server.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Opened before the ids change, so the log needs to be writable only by the calling process's
    // user.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    // Setup failures exit with 126 and a failed execv with 127, which the caller sees as ordinary
    // exit statuses; -1 is left for fork and waitpid.
    if (out < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The server outlives this call: it must not keep the test's sockets and files open.
    ::close_range(3, ~0U, 0);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // Groups go first: after setuid the process no longer has the right to change them.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(126);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Death by a signal is reported as a shell does: signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A directory of a cluster whose test process is gone (killed by a timeout, say): its
// server still runs, holding memory, until stopped here.
void RemoveOrphans(const std::string& bindir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/tmp", ec)) {
    const std::string dir = e.path().string();
    if (e.path().filename().string().rfind("lvpg-", 0) != 0) continue;
    std::ifstream owner_file(dir + "/owner");
    pid_t owner = 0;
    // A directory without a readable pid is left alone, since its maker may not have written it
    // yet. Zero or a negative pid would make kill address process groups.
    if (!(owner_file >> owner) || owner <= 0) continue;
    // Only ESRCH proves the owner gone; EPERM means it lives under another user.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    // Start gave the directory to the server's user, so its owner is who pg_ctl must run as.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) continue;
    if (fs::exists(dir + "/data/postmaster.pid", ec)) {
      RunProgram(
          {bindir + "/pg_ctl", "-D", dir + "/data", "-w", "-t", "30", "-m", "immediate", "stop"},
          "/tmp", "/dev/null", st.st_uid, st.st_gid);
    }
    fs::remove_all(dir, ec);
  }
}

// Who runs the server when this process is root: a system user that exists everywhere.
Result<std::pair<uid_t, gid_t>> ServerUser() {
  // Without root the process's own ids are used, and RunProgram then changes none.
  if (::geteuid() != 0) return std::pair{::geteuid(), ::getegid()};
  for (const char* name : {"postgres", "nobody"}) {
    if (const passwd* pw = ::getpwnam(name); pw != nullptr && pw->pw_uid != 0) {
      return std::pair{pw->pw_uid, pw->pw_gid};
    }
  }
  return Fail("PostgreSQL cannot run as root and neither user postgres nor nobody exists");
}

// A libpq connection of the cluster's own, for tests' statements.
class Session {
 public:
  // PQconnectdb returns an object even when connecting fails; Run checks the status before its
  // statement.
  explicit Session(const std::string& url) : conn_(::PQconnectdb(url.c_str())) {}
  ~Session() { ::PQfinish(conn_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // On success the caller owns the result and must PQclear it; a failed one is cleared here once
  // its message is copied.
  Result<PGresult*> Run(std::string_view sql) {
    if (::PQstatus(conn_) != CONNECTION_OK) {
      return Fail(ErrorKind::kIO, "connect postgres: " + Trimmed(::PQerrorMessage(conn_)));
    }
    PGresult* res = ::PQexec(conn_, std::string(sql).c_str());
    const ExecStatusType st = ::PQresultStatus(res);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return res;
    std::string msg = Trimmed(res != nullptr ? ::PQresultErrorMessage(res) : "");
    if (msg.empty()) msg = Trimmed(::PQerrorMessage(conn_));
    ::PQclear(res);
    return Fail(msg);
  }

 private:
  PGconn* conn_;
};

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An embedded quote is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

PgCluster::PgCluster(std::string bindir, std::string dir, int port, uid_t uid, gid_t gid,
                     bool durable)
    : bindir_(std::move(bindir)),
      dir_(std::move(dir)),
      port_(port),
      uid_(uid),
      gid_(gid),
      durable_(durable) {}

Result<std::unique_ptr<PgCluster>> PgCluster::Start(const PgClusterOptions& options) {
  auto bindir = FindBinDir();
  if (!bindir) return std::unexpected(bindir.error());
  auto user = ServerUser();
  if (!user) return std::unexpected(user.error());
  RemoveOrphans(*bindir);
  // Short: the socket's path, DIR/.s.PGSQL.PORT, must fit in 107 bytes.
  std::string dir = "/tmp/lvpg-XXXXXX";
  // mkdtemp replaces the X's in place, so `dir` holds the real name afterwards.
  if (::mkdtemp(dir.data()) == nullptr) {
    return Fail(ErrorKind::kIO, "mkdtemp /tmp/lvpg-XXXXXX: " + std::string(std::strerror(errno)));
  }
  // Written before initdb, so that RemoveOrphans in a later process can judge this directory
  // however early this one dies.
  std::ofstream(dir + "/owner") << ::getpid() << '\n';
  if (::chown(dir.c_str(), user->first, user->second) != 0 || ::chmod(dir.c_str(), 0700) != 0) {
    // Saved first, as remove_all may overwrite errno.
    const std::string why = std::strerror(errno);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return Fail(ErrorKind::kIO, "chown " + dir + ": " + why);
  }
  // From here the object owns the directory: an early return destroys it, and with running_ still
  // false only the files are removed.
  std::unique_ptr<PgCluster> cluster(
      new PgCluster(*bindir, dir, FreePort(), user->first, user->second, options.durable));
  if (auto st = cluster->Run("initdb", {"-D", dir + "/data", "-U", "postgres", "--auth=trust", "-E",
                                        "UTF8", "--no-sync", "--locale=C"});
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = cluster->StartAgain(); !st) return std::unexpected(st.error());
  return cluster;
}

PgCluster* PgCluster::Shared(std::string* why) {
  static Mutex mu;
  static bool tried = false;
  static std::unique_ptr<PgCluster> shared;  // stopped by its destructor at exit
  static std::string reason;
  MutexLock lock(mu);
  if (!tried) {
    // Set before the attempt, so a failure is remembered and not retried. Other threads wait on
    // the mutex for the outcome.
    tried = true;
    auto started = Start();
    if (started) {
      shared = std::move(*started);
    } else {
      reason = started.error().message;
    }
  }
  if (!shared && why != nullptr) *why = reason;
  return shared.get();
}

PgCluster::~PgCluster() {
  // A fast stop that fails is followed by an immediate one, whose result is ignored because the
  // data is about to go.
  if (running_ && !Stop()) {
    (void)Run("pg_ctl", {"-D", dir_ + "/data", "-w", "-t", "30", "-m", "immediate", "stop"});
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PgCluster::Url(std::string_view db) const {
  // libpq takes a host that begins with a slash as a socket directory. Callers may append further
  // parameters with "&".
  return "postgresql:///" + std::string(db) + "?host=" + dir_ + "&port=" + std::to_string(port_) +
         "&user=postgres";
}

Status PgCluster::Run(std::string_view program, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{bindir_ + "/" + std::string(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string log = dir_ + "/cmd.log";
  // Marks where this command's output will begin: with 500 bytes already logged, a failure quotes
  // from byte 500 on.
  const off_t before = SizeOf(log);
  const int rc = RunProgram(argv, dir_, log, uid_, gid_);
  if (rc == 0) return {};
  std::string why = std::string(program) + " failed (exit status " + std::to_string(rc) + ")";
  if (std::string out = TailOf(log, before); !out.empty()) why += ":\n" + out;
  if (std::string server = TailOf(dir_ + "/log", 0); !server.empty() && program == "pg_ctl") {
    why += "\nserver log:\n" + server;
  }
  return Fail(ErrorKind::kIO, why);
}

Status PgCluster::StartAgain() {
  // Passed on the command line at each start, so a restart gets the same socket directory and
  // port.
  std::string opts = "-k " + dir_ + " -c listen_addresses='' -p " + std::to_string(port_) +
                     " -c max_connections=200";
  if (!durable_) opts += " -c fsync=off -c full_page_writes=off";
  // -w waits until the server is ready, so callers can connect on return. On failure running_
  // keeps its value.
  if (auto st = Run("pg_ctl", {"-D", dir_ + "/data", "-w", "-t", "60", "-l", dir_ + "/log", "-o",
                               opts, "start"});
      !st) {
    return st;
  }
  running_ = true;
  return {};
}

Status PgCluster::Stop() {
  if (auto st = Run("pg_ctl", {"-D", dir_ + "/data", "-w", "-t", "60", "-m", "fast", "stop"});
      !st) {
    return st;
  }
  // Reached only after a successful stop; otherwise the destructor still tries.
  running_ = false;
  return {};
}

Status PgCluster::Restart() {
  if (auto st = Stop(); !st) return st;
  return StartAgain();
}

Status PgCluster::CreateDatabase(std::string_view name) {
  // Runs from the "postgres" database, which initdb creates, as the new one cannot be connected to
  // yet.
  return Exec("postgres", "CREATE DATABASE " + QuoteIdent(name));
}

Status PgCluster::DropDatabase(std::string_view name) {
  return Exec("postgres", "DROP DATABASE IF EXISTS " + QuoteIdent(name) + " WITH (FORCE)");
}

Status PgCluster::Exec(std::string_view db, std::string_view sql) {
  // PQexec runs several statements in one string as a single transaction unless they contain
  // transaction commands, so a late failure undoes the earlier ones.
  Session s(Url(db) + "&connect_timeout=10");
  auto res = s.Run(sql);
  if (!res) return std::unexpected(res.error());
  ::PQclear(*res);
  return {};
}

Result<std::vector<std::vector<std::string>>> PgCluster::Query(std::string_view db,
                                                               std::string_view sql) {
  Session s(Url(db) + "&connect_timeout=10");
  auto res = s.Run(sql);
  if (!res) return std::unexpected(res.error());
  std::vector<std::vector<std::string>> rows(static_cast<size_t>(::PQntuples(*res)));
  const int columns = ::PQnfields(*res);
  for (size_t r = 0; r < rows.size(); ++r) {
    for (int c = 0; c < columns; ++c) {
      const int row = static_cast<int>(r);
      // Copied with its length before PQclear frees the result.
      rows[r].emplace_back(::PQgetvalue(*res, row, c),
                           static_cast<size_t>(::PQgetlength(*res, row, c)));
    }
  }
  ::PQclear(*res);
  return rows;
}

}  // namespace ledvar::testing
