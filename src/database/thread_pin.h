// What a store keeps for the transaction that the calling thread runs inside: its connection,
// on which the statements a repository makes inside DB::Write or DB::ReadSnapshot run without
// the repository knowing, or the audit trail's head of a write group (DB::TrailHead()).
#pragma once

namespace ledvar::database {

template <class Conn>
class ThreadPin {
 public:
  // Pins `conn` of `owner` (a store) on this thread until destroyed, then restores what was
  // pinned before.
  ThreadPin(const void* owner, Conn* conn, bool writes) : saved_(current) {
    current = Pin{owner, conn, writes};
  }
  ~ThreadPin() { current = saved_; }
  ThreadPin(const ThreadPin&) = delete;
  ThreadPin& operator=(const ThreadPin&) = delete;

  // The connection that `owner` pinned on this thread, if any, and whether it may write.
  static Conn* Of(const void* owner, bool* writes) {
    if (current.owner != owner) return nullptr;
    if (writes != nullptr) *writes = current.writes;
    return current.conn;
  }

 private:
  struct Pin {
    const void* owner = nullptr;
    Conn* conn = nullptr;
    bool writes = false;
  };
  static inline thread_local Pin current;
  Pin saved_;
};

}  // namespace ledvar::database
