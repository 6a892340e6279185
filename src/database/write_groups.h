// Writes that wait for a store's write turn at the same moment commit together: the first to
// arrive leads, and the writes queued behind it join its group, one transaction with one
// COMMIT, each in its own savepoint. A write queued behind a group gives up when its context
// ends or its wait runs out; once taken into a group it waits for the group's answer.
//
//   WriteGroups::Writer me(ctx, prefix, fn, kLockWait);
//   if (!groups.Wait(me, busy)) {          // this write's turn to lead
//     ... take the store's lock, then:
//     auto group = groups.Take(kMaxGroup);  // me among them
//     ... run each fn, COMMIT, set each result ...
//     groups.Finish(me, group);
//   }
//   return std::move(me.result);
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string_view>
#include <vector>

#include "database/db.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/mutex.h"

namespace ledvar::database {

class WriteGroups {
 public:
  using Clock = std::chrono::steady_clock;

  // A write waiting for its group, or taking part in one. It lives on its caller's stack,
  // which waits until it is answered.
  struct Writer {
    Writer(const Context& c, std::string_view p, TxnFn f, std::chrono::milliseconds wait)
        : ctx(c), prefix(p), fn(f), deadline(Clock::now() + wait) {}
    const Context& ctx;
    std::string_view prefix;
    TxnFn fn;
    Clock::time_point deadline;
    Status result;

   private:
    friend class WriteGroups;
    // These three are guarded by the groups' mutex.
    bool taken_ = false;  // in a group: it can no longer give up, the leader answers for it
    bool done_ = false;   // result is final
    bool lead_ = false;   // its turn to lead a group
    CondVar cv_;
  };

  // Queues `me` and waits. True once `me` is answered: by the group it was taken into, or
  // by its own giving up ("<prefix>context canceled", or "<prefix><busy>" at its deadline).
  // False when it is `me`'s turn to lead: the caller then runs a group and Finish()es it.
  bool Wait(Writer& me, const Error& busy) EXCLUDES(mu_);

  // The writes queued now, up to `max`, oldest first (the leader's own among them): from
  // here on they wait for their answers.
  std::vector<Writer*> Take(size_t max) EXCLUDES(mu_);

  // Answers `group` (its results set) and `me`, who led it, and passes the lead to the
  // oldest write still waiting.
  void Finish(Writer& me, const std::vector<Writer*>& group) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::deque<Writer*> waiting_ GUARDED_BY(mu_);  // oldest first; a leader's own at the front
  bool leading_ GUARDED_BY(mu_) = false;         // someone leads; while nobody does, nobody waits
};

}  // namespace ledvar::database
