// Linked into the test build of the server only: makes the fault VFS SQLite's default before
// main() runs, and takes commands from the test on a Unix socket.
//
// LEDVAR_FAULTS_SOCKET  the socket's path. One command per connection, one line each:
//   fault write|sync|read|full PERCENT   inject that fault into PERCENT of the operations
//   clear                                end the fault
//   counts                               "syncs N failed N": syncs done, operations failed
//   powercut [tear SEED]                 cut the power (no reply: the process ends)
//   Every other command is answered "ok" or "error: ...".
// LEDVAR_FAULTS_SYNCHRONOUS  when set, every connection runs "PRAGMA synchronous=<value>"
//   as it opens: a way to weaken durability on purpose and see the power-cut test fail.
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "fault_vfs.h"

namespace ledvar::faults {
namespace {

std::string Run(const std::string& line) {
  std::istringstream in(line);
  std::string verb, what;
  in >> verb;
  if (verb == "clear") {
    InjectFault(Fault::kNone, 0);
    return "ok";
  }
  if (verb == "counts") {
    const FaultCounts c = Counts();
    return "syncs " + std::to_string(c.syncs) + " failed " + std::to_string(c.failed);
  }
  if (verb == "powercut") {
    uint32_t seed = 0;
    in >> what >> seed;
    CutPower(what == "tear", seed);
  }
  if (verb == "fault") {
    int percent = 0;
    in >> what >> percent;
    const Fault fault = what == "write"  ? Fault::kWriteIo
                        : what == "sync" ? Fault::kSyncIo
                        : what == "read" ? Fault::kReadIo
                        : what == "full" ? Fault::kFull
                                         : Fault::kNone;
    if (fault == Fault::kNone || percent < 1 || percent > 100) return "error: bad fault";
    InjectFault(fault, percent);
    return "ok";
  }
  return "error: unknown command";
}

void Serve(int listener) {
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string line;
    char ch = 0;
    while (::read(c, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    const std::string reply = Run(line) + "\n";
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  }
}

void StartControl(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "fault control: socket path too long: %s\n", path);
    std::_Exit(2);
  }
  std::strcpy(addr.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path);  // left by a process whose power was cut
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "fault control: %s: %s\n", path, std::strerror(errno));
    std::_Exit(2);
  }
  // The server takes its stop signals with sigwait on one thread; this one must never
  // receive them, so it starts with every signal blocked.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread(Serve, fd).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int SetSynchronous(sqlite3* db, char** error, const sqlite3_api_routines*) {
  const std::string sql =
      std::string("PRAGMA synchronous=") + std::getenv("LEDVAR_FAULTS_SYNCHRONOUS");
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, error);
}

__attribute__((constructor)) void Install() {
  // As the server would have it: registering initialises the library, after which this
  // setting is refused.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (int rc = RegisterFaultVfs(); rc != SQLITE_OK) {
    std::fprintf(stderr, "fault vfs: %s\n", sqlite3_errstr(rc));
    std::_Exit(2);
  }
  if (const char* v = std::getenv("LEDVAR_FAULTS_SYNCHRONOUS"); v != nullptr && *v != '\0') {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(SetSynchronous));
  }
  if (const char* path = std::getenv("LEDVAR_FAULTS_SOCKET"); path != nullptr && *path != '\0') {
    StartControl(path);
  }
}

}  // namespace
}  // namespace ledvar::faults
