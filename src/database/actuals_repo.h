// Actual figures: ingest by department and GL code, and the per-period sums the variance
// report matches against budget rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/audit_repo.h"
#include "database/budget_repo.h"
#include "database/code_lookup.h"
#include "database/db.h"
#include "database/period_repo.h"
#include "database/record_cursor.h"
#include "model/model.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::database {

// One department's figures on one GL account.
struct ActualKey {
  int64_t department_id = 0;
  int64_t gl_account_id = 0;
  bool operator==(const ActualKey&) const = default;
};

struct ActualKeyHash {
  size_t operator()(const ActualKey& k) const noexcept {
    // splitmix64 finaliser over both ids: ids are small and dense, so a plain xor would
    // collide along diagonals.
    uint64_t x = static_cast<uint64_t>(k.department_id) * 0x9E3779B97F4A7C15ull ^
                 static_cast<uint64_t>(k.gl_account_id);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<size_t>(x);
  }
};

// Sum of the period's actual amounts per (department, GL account). A pair without actuals
// has no entry. The pairs sit in one array (open addressing): a report of every department
// adds and looks up thousands of them, and a node of its own for each cost more than the
// sums did.
class ActualSums {
 public:
  ActualSums() = default;
  ActualSums(std::initializer_list<std::pair<const ActualKey, double>> sums);

  // Room for `n` pairs without growing.
  void Reserve(size_t n);
  // The pair's sum, added as 0 when it has none.
  double& operator[](const ActualKey& key);
  // The pair's sum, or null when it has none.
  const double* Find(const ActualKey& key) const;
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // The same pairs with the same sums.
  bool operator==(const ActualSums& other) const;

 private:
  struct Slot {
    ActualKey key;
    double sum = 0;
    bool used = false;
  };
  // The slot of `key`, or the free one where it would go; slots_ is not empty.
  size_t SlotOf(const ActualKey& key) const;
  void Rehash(size_t slots);

  std::vector<Slot> slots_;  // a power of two of them, at most half used
  size_t size_ = 0;
};

// What the lines of one import share inside its transaction, so that each line costs what
// its own figure does: the ids of the codes and the periods found open, each looked up once,
// and the trail's last entry. Made afresh for each run of the transaction; the import must
// change no department, GL account or period meanwhile.
struct IngestMemo {
  std::unordered_map<std::string, int64_t> departments;
  std::unordered_map<std::string, int64_t> accounts;
  std::vector<std::pair<int64_t, int64_t>> open_periods;  // (year, period)
  ChainHead chain;
};

class ActualsRepo {
 public:
  // Every write below records its changed row in the audit trail in the same transaction,
  // and refuses a figure of a closed period with "period 2026-03 is closed" of kind closed.
  explicit ActualsRepo(DB& db) : db_(db), audit_(db), periods_(db, audit_) {}

  // Resolves both codes (exact match), then inserts the figure or, for an existing year,
  // period, department and GL account, replaces its amount, source and currency (id and
  // ingested_at stay the first ingest's). Returns the stored row with GLCode empty.
  // Failures: "department \"OPS\" not found: " + the store's text, "GL account \"6700\" not found:
  // " + the store's text, "upsert actual: " + the store's text, "fetch ingested actual: " + the
  // store's text.
  Result<model::Actual> Ingest(const Context& ctx, const model::IngestActualsRequest& req,
                               IngestMemo* memo = nullptr);

  // Ingest without waiting for the commit: `done` gets what Ingest would return, once it is
  // final, perhaps before this returns, perhaps on another thread (DB::WriteLater).
  void IngestLater(const Context& ctx, model::IngestActualsRequest req,
                   std::move_only_function<void(Result<model::Actual>)> done);

  // The highest id an actual has, 0 when there is none. The ids only grow (AUTOINCREMENT),
  // so an ingest that returns a higher id added its row. Failure: "last actual id: " + the store's
  // text.
  Result<int64_t> LastID(const Context& ctx);

  // The sums of one year and period, of the department with this code or, when dept_code
  // is empty, of every department. Failures: "list actuals: " + the store's text for the query, row
  // failures unprefixed. `expect`: about how many pairs the caller expects, room for which
  // is made at once.
  Result<ActualSums> ListByPeriod(const Context& ctx, int64_t year, int64_t period,
                                  std::string_view dept_code, size_t expect = 0);

  // Calls `each` with every stored actual of the selection (its version is not looked at),
  // ordered by period, department code, GL code and id, one row in memory at a time; a
  // failure of `each` ends the listing and is returned. Failures: "export actuals: " + the store's
  // text for the query, row failures unprefixed.
  Status Export(const Context& ctx, const ExportFilter& f,
                const std::function<Status(const model::ActualExport&)>& each);

  // The same records, to be read at the caller's pace; the cursor holds its connection until
  // it is done or destroyed. Failures: "export actuals: " + the store's text for the query,
  // row failures (from the cursor's Status()) unprefixed.
  Result<RecordCursor<model::ActualExport>> OpenExport(const Context& ctx, const ExportFilter& f);

  // As Ingest, but an empty currency keeps the stored one (a new row gets the store's
  // default), and the row comes back with its GL code. `created` tells whether the key was
  // new. Ingest's failures.
  Result<model::Actual> Upsert(const Context& ctx, const model::IngestActualsRequest& req,
                               bool& created);

  // The actual with this id, with its GL code; kNoRows of kind not found when there is none.
  // Failures: "fetch actual: %w".
  Result<model::Actual> Get(const Context& ctx, int64_t id);

  // Up to `limit` actuals of the selection (its version is not looked at) with an id above
  // `after_id`, in id order, with their GL codes, read by one statement. Failures:
  // "list actuals: %w".
  Result<std::vector<model::Actual>> ListAfter(const Context& ctx, const RecordFilter& f,
                                               int64_t after_id, int64_t limit);

  // Deletes the actual; the number of rows deleted. Failures: "delete actual: %w".
  Result<int64_t> Delete(const Context& ctx, int64_t id);

  // Deletes every actual of the selection (year required; period and department code 0 or
  // empty for all), each with its entry; refused as a whole when any lies in a closed period.
  // The number deleted. Failures: "delete actuals: %w".
  Result<int64_t> DeleteWhere(const Context& ctx, const ExportFilter& f);

 private:
  // Ingest's write, inside its transaction: `a` gets the stored row.
  Status Store(const Context& ctx, const model::IngestActualsRequest& req, model::Actual& a,
               IngestMemo* memo = nullptr);
  // The period's check and the codes' lookup of Ingest, through the memo when there is one.
  Status CheckOpen(const Context& ctx, const model::IngestActualsRequest& req, IngestMemo* memo);
  Result<CodeIDs> Resolve(const Context& ctx, const model::IngestActualsRequest& req,
                          IngestMemo* memo);

  DB& db_;
  AuditRepo audit_;
  PeriodRepo periods_;
};

}  // namespace ledvar::database
