#include "platform/http/handler_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ledvar::http {
namespace {

// How long the last worker to finish looks for the next task before it sleeps. Waking a
// sleeping thread costs some 10 to 20 us here and moves the work to a cold core; a client
// that sends its next request once it has the reply is usually back within this time.
constexpr auto kSpin = std::chrono::microseconds(100);

}  // namespace

// A worker waiting for a task; it lives on the worker's own stack while it waits.
struct IdleWorker {
  std::condition_variable wake;
  bool woken = false;
};

struct HandlerPool::State {
  std::mutex mu;
  std::condition_variable ended;
  std::deque<Task> queue;
  // The most recently idle worker last: it takes the next task, so that one or a few threads
  // serve a light load with warm caches and allocator arenas instead of all taking turns.
  std::vector<IdleWorker*> idle;
  std::atomic<size_t> queued{0};  // queue.size(), for the spinning worker to watch
  // Only a worker that finds no other task running spins, one at a time: under load a
  // spinning worker would take a core that others need.
  bool spinning = false;
  unsigned busy = 0;  // tasks running
  bool stopping = false;
  unsigned running = 0;  // threads not yet ended
};

HandlerPool::~HandlerPool() {
  Stop(std::chrono::milliseconds(1000));
}

void HandlerPool::Start(unsigned threads) {
  state_ = std::make_shared<State>();
  if (threads == 0) threads = 1;
  state_->running = threads;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([st = state_] {
      IdleWorker self;
      bool ran = false;
      for (;;) {
        Task task;
        {
          std::unique_lock lock(st->mu);
          if (ran) --st->busy;
          ran = true;
          if (!st->stopping && st->queue.empty() && st->busy == 0 && !st->spinning) {
            st->spinning = true;
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + kSpin;
            // Yielding rather than spinning outright lets an I/O thread on this core run
            // at once: it may be the one about to post the next task.
            while (st->queued.load(std::memory_order_acquire) == 0 &&
                   std::chrono::steady_clock::now() < until)
              std::this_thread::yield();
            lock.lock();
            st->spinning = false;
          }
          while (!st->stopping && st->queue.empty()) {
            self.woken = false;
            st->idle.push_back(&self);
            self.wake.wait(lock, [&] { return self.woken; });
          }
          if (st->stopping) break;
          task = std::move(st->queue.front());
          st->queue.pop_front();
          st->queued.store(st->queue.size(), std::memory_order_relaxed);
          ++st->busy;
        }
        task();
      }
      std::lock_guard lock(st->mu);
      if (--st->running == 0) st->ended.notify_all();
    });
  }
}

void HandlerPool::Post(Task task) {
  if (!state_) return;
  IdleWorker* w = nullptr;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->queue.push_back(std::move(task));
    state_->queued.store(state_->queue.size(), std::memory_order_release);
    // A spinning worker takes the first task itself.
    if (!state_->idle.empty() && (!state_->spinning || state_->queue.size() > 1)) {
      w = state_->idle.back();
      state_->idle.pop_back();
      w->woken = true;
      // Notified under the lock: once the lock is released the worker may run, finish and
      // wait again, and the notification must not reach it then.
      w->wake.notify_one();
    }
  }
}

void HandlerPool::Stop(std::chrono::milliseconds grace) {
  if (!state_ || threads_.empty()) return;
  std::deque<Task> dropped;
  bool ended;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->queued.store(0, std::memory_order_relaxed);
    for (IdleWorker* w : state_->idle) {
      w->woken = true;
      w->wake.notify_one();
    }
    state_->idle.clear();
    ended = state_->ended.wait_for(lock, grace, [&] { return state_->running == 0; });
  }
  dropped.clear();
  for (auto& t : threads_) {
    if (ended)
      t.join();
    else
      t.detach();
  }
  threads_.clear();
}

}  // namespace ledvar::http
