// Write traffic against the server whose every acknowledged write is remembered, and the
// check that the store holds them all, for tests that kill the server, cut its power or
// break its disk under that traffic.
//
//   e2e::Ledger ledger;
//   {
//     e2e::Traffic traffic(app.Port(), round, ledger);
//     ...  // kill, cut or break while it runs
//   }      // the clients stop when the server goes away, or here
//   e2e::CheckStore(*app.Store(), ledger);
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {

// What the store must hold for one acknowledged budget or actual, and the values of the
// requests whose outcome is unknown since (no reply, or a store failure), any of which may
// have landed: a key written in one round and killed before its reply may be written again,
// and killed again, in a later one.
struct Expected {
  std::string fixed;  // the columns no later write changes
  std::string values;
  std::vector<std::string> pending;
};

struct Ledger {
  std::mutex mu;
  std::map<int64_t, Expected> budgets;      // by id
  std::map<std::string, Expected> actuals;  // by year|period|dept|gl
  size_t creates = 0, updates = 0, ingests = 0, reads = 0;

  // The store failures that writes, and reads, may meet while the disk fails: the ends of
  // the texts of 500 replies. Any other reply but success is unexpected.
  std::vector<std::string> write_errors, read_errors;
  std::map<std::string, size_t> errors;  // 500 replies met, by the allowed text they end in
  std::vector<std::string> unexpected;   // replies no request here should get

  // A number the test moves on (only upward) at the steps of its plan, and the phases in
  // which the disk fails: a store failure is allowed only for a request that overlapped one.
  std::atomic<int> phase{0};
  std::set<int> fault_phases;
  // Writes acknowledged, and reads served, with the phase the same when the request was
  // sent and when its reply came, per phase.
  std::map<int, size_t> acked_in_phase, read_in_phase;

  size_t Acknowledged() const { return creates + updates + ingests; }
};

// Clients on their own connections: budget writers (creates on keys of their own, and a
// change of every third) and ingest writers (over and over on the keys of one department),
// on keys of `round`; and readers of reference data and the report, when `readers` is more
// than 0. Each runs until Stop() or until its connection fails (the server is gone).
// Traffics that run at once, through several servers on one store, take rounds and
// `key_space`s of their own, so that no key is written by two of them.
class Traffic {
 public:
  Traffic(uint16_t port, int round, Ledger& ledger, int readers = 0, int key_space = 0);
  ~Traffic() { Stop(); }
  Traffic(const Traffic&) = delete;
  Traffic& operator=(const Traffic&) = delete;

  // Asks the clients to stop and waits for them.
  void Stop();

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Every acknowledged write is stored with the values its reply gave (or one of those
// pending since), read through the test's own connection; on SQLite, PRAGMA
// integrity_check is ok too.
void CheckStore(StoreClient& db, Ledger& ledger);
void CheckStore(const std::string& db_file, Ledger& ledger);  // on a SQLite file
// `ledvar audit verify` on the store of this setting (DB_PATH or DATABASE_URL and its value)
// walks the whole chain and passes.
void ExpectTrailVerifies(const std::pair<std::string, std::string>& setting);

// The same check read through a running server's exports, whatever its store.
void CheckThroughApi(uint16_t port, Ledger& ledger);

// CheckStore() on a copy of the database file and its log, as a process that ended
// (killed, or its power cut) left them: a copy, so that the next server to start recovers
// the log itself.
void CheckSurvivors(const std::string& db_file, Ledger& ledger);

// A start on a file left by a killed process or a power cut: one "server starting" line,
// nothing on standard error, and a healthy store.
void ExpectCleanStart(Ledvar& app);

}  // namespace e2e
