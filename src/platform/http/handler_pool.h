// The threads on which handlers run, apart from the I/O threads: a handler may block on the
// store for seconds, and no socket may wait for that.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace ledvar::http {

class HandlerPool {
 public:
  using Task = std::move_only_function<void()>;

  HandlerPool() = default;
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Allows up to `threads` threads (at least one), started as tasks need them: a task that
  // finds no thread free starts one while fewer than that run. The last one to finish a task
  // looks for the next one for `spin` before it sleeps. Call once.
  void Start(unsigned threads, std::chrono::microseconds spin);

  // Queues a task; tasks run in order of arrival, each on the thread that became free last.
  void Post(Task task);

  // Whether no task waits or runs, as last seen; any thread, without waiting.
  bool Idle() const;

  // How long the oldest task not yet started has waited for a thread; zero when none waits.
  // Any thread, without waiting.
  std::chrono::steady_clock::duration OldestWait() const;

  // Drops the tasks not yet started and lets each thread finish the one it runs. Threads that
  // end within `grace` are joined; otherwise all are detached and end on their own, keeping
  // what they need alive, so that a handler that never returns cannot hold up the process.
  void Stop(std::chrono::milliseconds grace);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ledvar::http
