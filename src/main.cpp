// The service's entry: configuration from the environment, the log, the store, the service
// (app.h), the listener task, and the orderly stop on SIGINT or SIGTERM; with arguments, an
// operator's subcommand (commands.h).
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "commands.h"
#include "database/db.h"
#include "database/migrate.h"
#include "platform/context.h"
#include "platform/http/server.h"
#include "platform/log.h"

namespace {

using namespace ledvar;

// Ends the process at once: no destructors, no store close, requests in flight cut off. The
// log needs no flush, it writes each line straight to the descriptor.
[[noreturn]] void ExitNow(int status) {
  std::_Exit(status);
}

// Every connection and every store connection holds a descriptor, and the soft limit that
// most systems start a process with (1024) is far below what the server can carry; the
// hard limit is the operator's to set.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// A report of all departments takes some megabytes for a moment. By default an allocator
// arena hands freed memory at its top back to the system once it exceeds twice the largest
// block freed so far, so every such report faulted all its pages in afresh, a twentieth of
// its time. An arena now keeps up to 64 MiB free for the next request, and blocks up to
// 32 MiB come from the arenas rather than from a mapping of their own.
void KeepFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return RunCommand(std::vector<std::string_view>(argv + 1, argv + argc));

  // SIGINT and SIGTERM are taken with sigwait on this thread, which makes a one-slot queue:
  // the first one ends the wait, later ones stay pending and change nothing. They are blocked
  // before any thread exists so that every thread inherits the mask and none is killed by
  // their default action. Other signals keep theirs.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  RaiseDescriptorLimit();
  KeepFreedMemory();

  const Logger logger(STDOUT_FILENO);

  const std::string db_path = EnvOr("DB_PATH", "ledvar.db");
  // Start-up runs to its end: nothing cancels opening the store.
  auto connected = database::DB::Connect(Context::Background(), db_path);
  if (!connected) {
    logger.Error("failed to open database", {{"error", connected.error()}});
    return 1;
  }
  database::DB& db = **connected;

  if (auto migrated = database::Migrate(db); !migrated) {
    logger.Error("migration failed", {{"error", migrated.error()}});
    ExitNow(1);
  }

  // The object graph and the route table, built once and kept until the process ends.
  const App app(db);

  const std::string port = EnvOr("PORT", "8080");
  http::Server server(app.Routes());

  // The listener task. The process never returns from main while it runs (both ways out end
  // with ExitNow), so it is detached.
  std::thread([&] {
    logger.Info("server starting", {{"port", port}, {"db", db_path}});
    if (auto served = server.ListenAndServe(port); !served) {
      logger.Error("server error", {{"error", served.error()}});
      ExitNow(1);
    }
  }).detach();

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }

  logger.Info("shutting down gracefully");
  server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(15));
  db.Close();
  // Requests still running after the deadline end with the process, without a reply; tearing
  // down the server and the store under them is what must not happen.
  ExitNow(0);
}
