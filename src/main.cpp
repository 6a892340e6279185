// The service's entry: the configuration (config.h), the log, the store, the service
// (app.h), the listener task, the reload of keys and certificate on SIGHUP, and the orderly
// stop on SIGINT or SIGTERM; with arguments, an operator's subcommand (commands.h).
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access/guard.h"
#include "access/keys.h"
#include "app.h"
#include "commands.h"
#include "config.h"
#include "database/migrate.h"
#include "platform/context.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "platform/log.h"
#include "store.h"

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
// Returns the limit in force.
size_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : size_t(lim.rlim_cur);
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

// SIGHUP: the keys file and the certificate are read again. What fails to load leaves the
// settings in force as they were.
void Reload(const Logger& logger, access::Guard* guard, const Config& config,
            http::Server& server) {
  if (guard != nullptr) {
    auto keys = access::KeySet::Load(config.keys_file);
    if (!keys) {
      logger.Error("failed to reload keys", {{"error", keys.error()}});
    } else {
      const std::string count = std::to_string(keys->Size());
      guard->Replace(std::move(*keys));
      logger.Info("keys reloaded", {{"keys", count}});
    }
  }
  if (config.UsesTls()) {
    if (auto st = server.UseTls(config.tls_cert, config.tls_key); !st) {
      logger.Error("failed to reload TLS", {{"error", st.error()}});
    } else {
      logger.Info("TLS reloaded");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Config config = ReadConfig();
  if (argc > 1) return RunCommand(std::vector<std::string_view>(argv + 1, argv + argc), config);

  // SIGINT and SIGTERM are taken with sigwait on this thread, which makes a one-slot queue:
  // the first one ends the wait, later ones stay pending and change nothing. They are blocked
  // before any thread exists so that every thread inherits the mask and none is killed by
  // their default action. SIGHUP, taken the same way, reloads what is reloadable and
  // otherwise changes nothing. Other signals keep theirs.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const size_t descriptors = RaiseDescriptorLimit();
  KeepFreedMemory();

  const Logger logger(STDOUT_FILENO);
  if (config.invalid) {
    logger.Error(config.invalid->log_message, {{"error", config.invalid->text}});
    return 1;
  }

  // Keys and TLS are checked before the store opens: with either wrong, nothing starts.
  std::optional<access::Guard> guard;
  if (!config.keys_file.empty()) {
    auto keys = access::KeySet::Load(config.keys_file);
    if (!keys) {
      logger.Error("failed to load keys", {{"error", keys.error()}});
      return 1;
    }
    guard.emplace(std::move(*keys));
  }
  std::shared_ptr<http::TlsContext> tls;
  if (config.UsesTls()) {
    auto loaded = http::LoadTls(config.tls_cert, config.tls_key);
    if (!loaded) {
      logger.Error("failed to load TLS", {{"error", loaded.error()}});
      return 1;
    }
    tls = std::move(*loaded);
  }

  // Start-up runs to its end: nothing cancels opening the store.
  auto connected = OpenStore(Context::Background(), config);
  if (!connected) {
    logger.Error("failed to open database", {{"error", connected.error()}});
    return 1;
  }
  database::DB& db = **connected;

  if (auto migrated = database::Migrate(db, {.log = &logger}); !migrated) {
    logger.Error("migration failed", {{"error", migrated.error()}});
    ExitNow(1);
  }

  // The object graph and the route table, built once and kept until the process ends.
  // The server is built after the App that it serves; the metrics reply reaches it through
  // this pointer, set before serving starts.
  const http::Server* metrics_server = nullptr;
  AppOptions options;
  options.guard = guard ? &*guard : nullptr;
  options.log = &logger;
  options.allowed_hosts = config.allowed_hosts;
  options.fiscal_year_start = config.fiscal_year_start;
  options.reporting_currency = config.reporting_currency;
  // A read that has waited a second for a thread: this instance is past what it can serve.
  options.overloaded = [&metrics_server] {
    return metrics_server != nullptr && metrics_server->ReadsWaiting() >= std::chrono::seconds(1);
  };
  options.server_metrics = [&metrics_server](metrics::Exposition& out) {
    if (metrics_server != nullptr) metrics_server->WriteMetrics(out);
  };
  const App app(db, std::move(options));

  const std::string& port = config.port;
  const std::string store_name = config.StoreLogName();
  http::ServerOptions server_options;
  server_options.limits.max_connections = config.MaxConnections(descriptors);
  server_options.trace_every = config.trace_every;
  http::Server server(app.Routes(), server_options);
  metrics_server = &server;
  if (tls) server.UseTls(std::move(tls));

  // The listener task. The process never returns from main while it runs (both ways out end
  // with ExitNow), so it is detached.
  std::thread([&] {
    logger.Info("server starting", {{"port", port}, {"db", store_name}});
    if (auto served = server.ListenAndServe(port); !served) {
      logger.Error("server error", {{"error", served.error()}});
      ExitNow(1);
    }
  }).detach();

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    Reload(logger, guard ? &*guard : nullptr, config, server);
  }

  logger.Info("shutting down gracefully");
  server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(15));
  db.Close();
  // Requests still running after the deadline end with the process, without a reply; tearing
  // down the server and the store under them is what must not happen.
  ExitNow(0);
}
