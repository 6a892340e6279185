#include "platform/http/handler_pool.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "platform/mutex.h"

namespace ledvar::http {

// A worker's place to wait for a task. It belongs to the pool, not to the worker's stack, so
// that a task's poster may signal it after letting go of the pool's lock.
struct IdleWorker {
  CondVar wake;
  bool woken = false;  // guarded by the pool's mutex
};

struct HandlerPool::State {
  // The loop of one worker thread, until the pool stops.
  void Work(IdleWorker& self) EXCLUDES(mu);
  // Queues a task, and returns the idle worker to signal for it, if any.
  IdleWorker* Enqueue(const std::shared_ptr<State>& self, Task task) EXCLUDES(mu);

  // How long the last worker to finish looks for the next task before it sleeps; set
  // before the threads start.
  std::chrono::microseconds spin{};
  Mutex mu;
  CondVar ended;
  std::deque<Task> queue GUARDED_BY(mu);
  // The most recently idle worker last: it takes the next task, so that one or a few threads
  // serve a light load with warm caches and allocator arenas instead of all taking turns.
  std::vector<IdleWorker*> idle GUARDED_BY(mu);
  std::atomic<size_t> queued{0};  // queue.size(), for the spinning worker to watch
  std::deque<std::chrono::steady_clock::time_point> posted GUARDED_BY(mu);  // queue's times
  // posted.front() in steady_clock ticks, 0 when the queue is empty: for OldestWait().
  std::atomic<int64_t> head_posted{0};
  // Only a worker that finds no other task running spins, one at a time: under load a
  // spinning worker would take a core that others need.
  bool spinning GUARDED_BY(mu) = false;
  unsigned busy GUARDED_BY(mu) = 0;  // tasks running
  // queue.size() + busy, stored whenever either changes: for Idle().
  std::atomic<size_t> unfinished{0};
  bool stopping GUARDED_BY(mu) = false;
  unsigned running GUARDED_BY(mu) = 0;  // threads not yet ended
  unsigned max_threads = 1;             // fixed before the first thread starts
  std::vector<std::thread> threads GUARDED_BY(mu);
  std::deque<IdleWorker> workers GUARDED_BY(mu);  // one per thread, never moved

  // One more thread. No thread starts once stopping is set.
  void StartThread(const std::shared_ptr<State>& self) REQUIRES(mu) {
    mu.AssertHeld();
    ++running;
    IdleWorker* w = &workers.emplace_back();
    threads.emplace_back([self, w] { self->Work(*w); });
  }
};

void HandlerPool::State::Work(IdleWorker& self) {
  bool ran = false;
  for (;;) {
    Task task;
    mu.Lock();
    if (ran) {
      --busy;
      unfinished.store(queue.size() + busy, std::memory_order_relaxed);
    }
    ran = true;
    if (!stopping && queue.empty() && busy == 0 && !spinning) {
      spinning = true;
      mu.Unlock();
      const auto until = std::chrono::steady_clock::now() + spin;
      // Yielding rather than spinning outright lets an I/O thread on this core run at once:
      // it may be the one about to post the next task.
      while (queued.load(std::memory_order_acquire) == 0 &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      mu.Lock();
      spinning = false;
    }
    while (!stopping && queue.empty()) {
      self.woken = false;
      idle.push_back(&self);
      while (!self.woken) self.wake.Wait(mu);
    }
    if (stopping) {
      mu.Unlock();
      break;
    }
    task = std::move(queue.front());
    queue.pop_front();
    posted.pop_front();
    head_posted.store(posted.empty() ? 0 : posted.front().time_since_epoch().count(),
                      std::memory_order_relaxed);
    queued.store(queue.size(), std::memory_order_relaxed);
    ++busy;
    mu.Unlock();
    task();
  }
  MutexLock lock(mu);
  if (--running == 0) ended.SignalAll();
}

HandlerPool::~HandlerPool() {
  Stop(std::chrono::milliseconds(1000));
}

void HandlerPool::Start(unsigned threads, std::chrono::microseconds spin) {
  state_ = std::make_shared<State>();
  state_->spin = spin;
  state_->max_threads = threads == 0 ? 1 : threads;
  // One thread to begin with; the rest come with the load, so that a process serving a few
  // requests never makes hundreds of threads.
  MutexLock lock(state_->mu);
  state_->StartThread(state_);
}

void HandlerPool::Post(Task task) {
  if (!state_) return;
  IdleWorker* wake = state_->Enqueue(state_, std::move(task));
  // Once the lock is free: a worker signalled while it is held wakes only to wait for it. A
  // late signal is harmless: the worker may have taken the task already and wait again, and
  // then finds `woken` unset and waits on.
  if (wake != nullptr) wake->wake.Signal();
}

IdleWorker* HandlerPool::State::Enqueue(const std::shared_ptr<State>& self, Task task) {
  MutexLock lock(mu);
  if (stopping) return nullptr;
  queue.push_back(std::move(task));
  posted.push_back(std::chrono::steady_clock::now());
  if (queue.size() == 1)
    head_posted.store(posted.front().time_since_epoch().count(), std::memory_order_relaxed);
  queued.store(queue.size(), std::memory_order_release);
  unfinished.store(queue.size() + busy, std::memory_order_relaxed);
  // A spinning worker takes the first task itself.
  if (!idle.empty() && (!spinning || queue.size() > 1)) {
    IdleWorker* w = idle.back();
    idle.pop_back();
    w->woken = true;
    return w;
  }
  if (idle.empty() && (!spinning || queue.size() > 1) && threads.size() < max_threads) {
    // Every thread is busy: one more, up to the limit.
    StartThread(self);
  }
  return nullptr;
}

bool HandlerPool::Idle() const {
  return !state_ || state_->unfinished.load(std::memory_order_relaxed) == 0;
}

std::chrono::steady_clock::duration HandlerPool::OldestWait() const {
  if (!state_) return {};
  const int64_t since = state_->head_posted.load(std::memory_order_relaxed);
  if (since == 0) return {};
  const auto d = std::chrono::steady_clock::now().time_since_epoch() -
                 std::chrono::steady_clock::duration(since);
  return std::max(d, std::chrono::steady_clock::duration::zero());
}

void HandlerPool::Stop(std::chrono::milliseconds grace) {
  if (!state_) return;
  std::deque<Task> dropped;
  std::vector<std::thread> threads;
  bool ended;
  {
    MutexLock lock(state_->mu);
    if (state_->stopping) return;  // stopped before
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->unfinished.store(state_->busy, std::memory_order_relaxed);
    state_->posted.clear();
    state_->head_posted.store(0, std::memory_order_relaxed);
    state_->queued.store(0, std::memory_order_relaxed);
    for (IdleWorker* w : state_->idle) {
      w->woken = true;
      w->wake.Signal();
    }
    state_->idle.clear();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (state_->running != 0 && state_->ended.WaitUntil(state_->mu, deadline)) {
    }
    ended = state_->running == 0;
    threads.swap(state_->threads);
  }
  dropped.clear();
  for (auto& t : threads) {
    if (ended)
      t.join();
    else
      t.detach();
  }
}

}  // namespace ledvar::http
