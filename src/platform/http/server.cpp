#include "platform/http/server.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/diag.h"
#include "platform/http/listener.h"
#include "platform/http/session.h"

namespace ledvar::http {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// An exception escaping a completion handler ends only that handler's chain; the loop goes on.
void runContext(asio::io_context& ioc, const char* what) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      diag(std::string("http: fault in ") + what + ": " + e.what());
    } catch (...) {
      diag(std::string("http: fault in ") + what + ": unknown exception");
    }
  }
}

// The cores this process may run on: under taskset or a container's CPU set that is fewer
// than the machine has, and a thread per machine core would only take turns.
unsigned cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct Server::Impl {
  Impl(Handler handler, const Router* router, ServerOptions opts)
      : options(opts),
        core(std::make_shared<ServerCore>(std::move(handler), router, opts.limits)),
        listener(acceptContext, *core) {
    unsigned n = options.ioThreads ? options.ioThreads : cores();
    for (unsigned i = 0; i < n; ++i)
      core->contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  // Runs once, when listening has succeeded.
  void startThreads() {
    for (auto& ctx : core->contexts) {
      guards.emplace_back(ctx->get_executor());
      ioThreads.emplace_back([c = ctx.get()] { runContext(*c, "connection"); });
    }
    unsigned handlers =
        options.handlerThreads ? options.handlerThreads : std::max(16u, 4 * cores());
    core->pool.start(handlers);
  }

  // New connections are refused from the moment this returns.
  void closeListener() {
    std::lock_guard lock(mu);
    shutdownCalled = true;
    if (state != State::Listening) return;
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::post(acceptContext, [&] {
      listener.close();
      closed.set_value();
    });
    acceptGuard.reset();
    done.wait();
    state = State::Closed;
  }

  void post(const std::vector<std::weak_ptr<Session>>& sessions, void (Session::*step)()) {
    for (const auto& w : sessions) {
      if (auto s = w.lock()) {
        auto exec = s->executor();
        asio::post(exec, [s = std::move(s), step] { (s.get()->*step)(); });
      }
    }
  }

  ServerOptions options;
  std::shared_ptr<ServerCore> core;
  asio::io_context acceptContext{1};
  std::optional<WorkGuard> acceptGuard;
  Listener listener;
  std::vector<WorkGuard> guards;
  std::vector<std::thread> ioThreads;

  enum class State { Idle, Listening, Closed };
  std::mutex mu;
  std::condition_variable servingEnded;
  State state = State::Idle;
  bool serving = false;
  bool shutdownCalled = false;
  std::atomic<uint16_t> port{0};
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), nullptr, options)) {}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(Handler{}, &router, options)) {}

Server::~Server() {
  auto& m = *impl_;
  m.closeListener();
  {
    std::unique_lock lock(m.mu);
    m.servingEnded.wait(lock, [&] { return !m.serving; });
  }
  // Whatever is still open is cut off; each context stops after it has run those closes.
  m.post(m.core->beginStop(), &Session::cutOff);
  for (size_t i = 0; i < m.ioThreads.size(); ++i) {
    auto* ctx = m.core->contexts[i].get();
    asio::post(*ctx, [ctx] { ctx->stop(); });
  }
  for (auto& t : m.ioThreads) t.join();
  m.guards.clear();
  m.core->pool.stop(1000ms);
}

Status Server::listenAndServe(const std::string& port) {
  auto& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.shutdownCalled) return {};
    if (m.state != Impl::State::Idle) return fail("http: server already listening");
    if (auto st = m.listener.open(port); !st) return st;
    m.port = m.listener.localPort();
    m.startThreads();
    m.acceptGuard.emplace(m.acceptContext.get_executor());
    m.listener.accept();
    m.state = Impl::State::Listening;
    m.serving = true;
  }
  runContext(m.acceptContext, "listener");
  {
    std::lock_guard lock(m.mu);
    m.serving = false;
  }
  m.servingEnded.notify_all();
  return {};
}

uint16_t Server::localPort() const {
  return impl_->port.load();
}

void Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& m = *impl_;
  m.closeListener();
  m.post(m.core->beginStop(), &Session::stop);
  // Busy connections close once their reply is out; look for them at growing intervals.
  auto interval = std::chrono::steady_clock::duration(1ms);
  while (m.core->openConnections() > 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min(interval, deadline - now));
    interval = std::min<std::chrono::steady_clock::duration>(interval * 2, 500ms);
  }
  if (m.core->openConnections() > 0) m.post(m.core->connections(), &Session::cutOff);
}

}  // namespace ledvar::http
