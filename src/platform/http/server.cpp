#include "platform/http/server.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/diag.h"
#include "platform/http/listener.h"
#include "platform/http/session.h"
#include "platform/mutex.h"

namespace ledvar::http {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// An exception escaping a completion handler ends only that handler's chain; the loop goes on.
void RunContext(asio::io_context& ioc, const char* what) {
  // After a throw, run() can be called again without a restart; it returns normally only when the
  // context has no work left or was stopped.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      Diag(std::string("http: fault in ") + what + ": " + e.what());
    } catch (...) {
      Diag(std::string("http: fault in ") + what + ": unknown exception");
    }
  }
}

// A connections' context: RunContext, but once the ready work is done the thread keeps
// looking for more for `spin` before it sleeps in the kernel, while no handler waits or runs.
// A client that sends its next request once it has the reply is usually back within that,
// and waking a thread that sleeps costs some 10 to 20 us (more in a virtual machine), as much
// as a small request's whole work. A handler under way may need this core: measured on two,
// spinning beside handlers cost a fifth of the ingest and the reports with 16 connections.
void RunConnections(asio::io_context& ioc, std::chrono::microseconds spin, const ServerCore& core) {
  auto handlers_idle = [&core] { return core.pool.Idle() && core.read_pool.Idle(); };
  for (;;) {
    try {
      while (!ioc.stopped()) {
        if (ioc.poll() > 0) continue;
        const auto until = std::chrono::steady_clock::now() + spin;
        size_t ran = 0;
        while (ran == 0 && !ioc.stopped() && handlers_idle() &&
               std::chrono::steady_clock::now() < until) {
          // Yielding lets a handler thread on this core go on meanwhile.
          std::this_thread::yield();
          ran = ioc.poll();
        }
        if (ran == 0) ioc.run_one();
      }
      return;
    } catch (const std::exception& e) {
      Diag(std::string("http: fault in connection: ") + e.what());
    } catch (...) {
      Diag("http: fault in connection: unknown exception");
    }
  }
}

// The cores this process may run on: under taskset or a container's CPU set that is fewer
// than the machine has, and a thread per machine core would only take turns.
unsigned Cores() {
  cpu_set_t set;
  // The call fails, for instance, when the kernel's mask is larger than cpu_set_t. The fallback
  // may report 0, hence its floor of 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Freed memory beyond this is handed back to the system.
constexpr size_t kTrimAbove = 16 << 20;

// The blocks a closed connection's header fields held are freed into the threads' arenas; a
// trim hands back the pages they free. (Its read buffer was mapped apart: MappedAllocator.)
void TrimFreeMemory() {
#ifdef __GLIBC__
  if (mallinfo2().fordblks >= kTrimAbove) malloc_trim(0);
#endif
}

}  // namespace

struct Server::Impl {
  Impl(Handler handler, const Router* router, ServerOptions opts)
      : options(opts),
        core(std::make_shared<ServerCore>(std::move(handler), router, opts.limits,
                                          opts.io_threads ? opts.io_threads : Cores(),
                                          opts.trace_every)),
        listener(accept_context, *core) {}

  // Runs once, when listening has succeeded or with the first connection in memory.
  void StartThreads() REQUIRES(mu) {
    if (started) return;
    started = true;
    for (size_t i = 0; i < core->ContextCount(); ++i) {
      asio::io_context& ctx = core->ContextAt(i);
      guards.emplace_back(ctx.get_executor());
      io_threads.emplace_back(
          [&ctx, spin = options.io_spin, &core = *core] { RunConnections(ctx, spin, core); });
    }
    unsigned handlers =
        options.handler_threads ? options.handler_threads : std::max(16u, 4 * Cores());
    core->SetStreamLimit(options.limits.max_streams > 0 ? options.limits.max_streams
                                                        : std::max<size_t>(4, handlers / 4));
    core->pool.Start(handlers, options.handler_spin);
    core->read_pool.Start(handlers, options.handler_spin);
    trimmer = std::thread([this] { TrimAfterCloses(); });
  }

  // Once a second at most, after connections have closed; off the I/O threads, since a trim
  // can take milliseconds.
  void TrimAfterCloses() EXCLUDES(trim_mu) {
    uint64_t seen = core->Closed();
    for (;;) {
      {
        MutexLock lock(trim_mu);
        if (!trim_stop) trim_wake.WaitUntil(trim_mu, std::chrono::steady_clock::now() + 1s);
        if (trim_stop) return;
      }
      const uint64_t closed = core->Closed();
      if (closed == seen) continue;
      seen = closed;
      TrimFreeMemory();
    }
  }

  void StopTrimmer() EXCLUDES(trim_mu) {
    if (!trimmer.joinable()) return;
    {
      MutexLock lock(trim_mu);
      trim_stop = true;
    }
    trim_wake.SignalAll();
    trimmer.join();
  }

  // New connections are refused from the moment this returns.
  void CloseListener() EXCLUDES(mu) {
    MutexLock lock(mu);
    // Set even when nothing listens, so that a later ListenAndServe returns success instead of
    // opening the port.
    shutdown_called = true;
    if (state != State::kListening) return;
    std::promise<void> closed;
    auto done = closed.get_future();
    // The close runs on the accept thread while mu stays held here. That cannot deadlock:
    // ListenAndServe lets go of mu before it runs the loop and takes it again only after the loop
    // has ended.
    asio::post(accept_context, [&] {
      listener.Close();
      closed.set_value();
    });
    accept_guard.reset();
    done.wait();
    state = State::kClosed;
  }

  void Post(const std::vector<std::weak_ptr<Session>>& sessions, void (Session::*step)()) {
    for (const auto& w : sessions) {
      if (auto s = w.lock()) {
        // Taken before the move below: arguments have no fixed order of evaluation, so s might
        // already be empty when asked for its executor.
        auto exec = s->Executor();
        asio::post(exec, [s = std::move(s), step] { (s.get()->*step)(); });
      }
    }
  }

  ServerOptions options;
  std::shared_ptr<ServerCore> core;
  asio::io_context accept_context{1};
  std::optional<WorkGuard> accept_guard;
  // Built from accept_context and core, so it must be declared after both.
  Listener listener;
  std::vector<WorkGuard> guards;
  std::vector<std::thread> io_threads;

  enum class State { kIdle, kListening, kClosed };
  Mutex mu;
  CondVar serving_ended;
  State state GUARDED_BY(mu) = State::kIdle;
  bool started GUARDED_BY(mu) = false;  // StartThreads() has run
  bool serving GUARDED_BY(mu) = false;
  bool shutdown_called GUARDED_BY(mu) = false;
  std::atomic<uint16_t> port{0};

  std::thread trimmer;
  Mutex trim_mu;
  CondVar trim_wake;
  bool trim_stop GUARDED_BY(trim_mu) = false;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), nullptr, options)) {}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(Handler{}, &router, options)) {}

Server::~Server() {
  auto& m = *impl_;
  m.CloseListener();
  {
    MutexLock lock(m.mu);
    while (m.serving) m.serving_ended.Wait(m.mu);
  }
  // Whatever is still open is cut off; each context stops after it has run those closes.
  m.Post(m.core->BeginStop(), &Session::CutOff);
  for (size_t i = 0; i < m.io_threads.size(); ++i) {
    asio::io_context& ctx = m.core->ContextAt(i);
    asio::post(ctx, [&ctx] { ctx.stop(); });
  }
  for (auto& t : m.io_threads) t.join();
  m.guards.clear();
  m.StopTrimmer();
  // One second for the handlers of both pools together.
  const auto until = std::chrono::steady_clock::now() + 1000ms;
  m.core->pool.Stop(1000ms);
  m.core->read_pool.Stop(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      until - std::chrono::steady_clock::now()),
                                  0ms));
}

Status Server::ListenAndServe(const std::string& port) {
  auto& m = *impl_;
  {
    MutexLock lock(m.mu);
    if (m.shutdown_called) return {};
    if (m.state != Impl::State::kIdle) return Fail("http: server already listening");
    // A failure leaves the state idle with no thread started, so another call is not refused as
    // already listening.
    if (auto st = m.listener.Open(port); !st) return st;
    m.port = m.listener.LocalPort();
    m.StartThreads();
    m.accept_guard.emplace(m.accept_context.get_executor());
    m.listener.Accept();
    m.state = Impl::State::kListening;
    m.serving = true;
  }
  RunContext(m.accept_context, "listener");
  {
    MutexLock lock(m.mu);
    m.serving = false;
  }
  m.serving_ended.SignalAll();
  return {};
}

std::string Server::Converse(std::string bytes) {
  auto& m = *impl_;
  {
    MutexLock lock(m.mu);
    m.StartThreads();
  }
  auto memory = std::make_shared<MemoryStream>(std::move(bytes));
  const size_t shard = m.core->NextContext();
  asio::io_context& ctx = m.core->ContextAt(shard);
  auto session =
      std::make_shared<Session>(*m.core, asio::ip::tcp::socket(ctx), shard, nullptr, memory);
  asio::post(ctx, [s = std::move(session)] { s->Start(); });
  return memory->Wait();
}

uint16_t Server::LocalPort() const {
  return impl_->port.load();
}

Status Server::UseTls(const std::string& cert_file, const std::string& key_file) {
  auto tls = LoadTls(cert_file, key_file);
  if (!tls) return std::unexpected(tls.error());
  impl_->core->SetTls(std::move(*tls));
  return {};
}

void Server::UseTls(std::shared_ptr<TlsContext> tls) {
  impl_->core->SetTls(std::move(tls));
}

std::chrono::steady_clock::duration Server::ReadsWaiting() const {
  return impl_->core->read_pool.OldestWait();
}

void Server::WriteMetrics(metrics::Exposition& out) const {
  const auto& core = *impl_->core;
  core.stats.Write(out, core.router);
  out.Family("ledvar_http_connections_open", "gauge", "Client connections open now.");
  out.Sample("ledvar_http_connections_open", uint64_t(impl_->core->OpenConnections()));
  core.trace.Write(out, core.router);
}

void Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& m = *impl_;
  m.CloseListener();
  m.Post(m.core->BeginStop(), &Session::Stop);
  // Busy connections close once their reply is out; look for them at growing intervals.
  auto interval = std::chrono::steady_clock::duration(1ms);
  while (m.core->OpenConnections() > 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Cut to the time left: with 20 ms to go and an interval of 64 ms it sleeps 20.
    std::this_thread::sleep_for(std::min(interval, deadline - now));
    interval = std::min<std::chrono::steady_clock::duration>(interval * 2, 500ms);
  }
  // The list is fetched anew, and the closes are only posted: this returns without waiting for
  // them.
  if (m.core->OpenConnections() > 0) m.Post(m.core->Connections(), &Session::CutOff);
}

}  // namespace ledvar::http
