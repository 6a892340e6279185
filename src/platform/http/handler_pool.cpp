#include "platform/http/handler_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ledvar::http {

struct HandlerPool::State {
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable ended;
  std::deque<Task> queue;
  bool stopping = false;
  unsigned running = 0;  // threads not yet ended
};

HandlerPool::~HandlerPool() {
  stop(std::chrono::milliseconds(1000));
}

void HandlerPool::start(unsigned threads) {
  state_ = std::make_shared<State>();
  if (threads == 0) threads = 1;
  state_->running = threads;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([st = state_] {
      for (;;) {
        Task task;
        {
          std::unique_lock lock(st->mu);
          st->work.wait(lock, [&] { return st->stopping || !st->queue.empty(); });
          if (st->stopping) break;
          task = std::move(st->queue.front());
          st->queue.pop_front();
        }
        task();
      }
      std::lock_guard lock(st->mu);
      if (--st->running == 0) st->ended.notify_all();
    });
  }
}

void HandlerPool::post(Task task) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->queue.push_back(std::move(task));
  }
  state_->work.notify_one();
}

void HandlerPool::stop(std::chrono::milliseconds grace) {
  if (!state_ || threads_.empty()) return;
  std::deque<Task> dropped;
  bool ended;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->work.notify_all();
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
