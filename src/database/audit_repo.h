// The audit trail: one entry per changed row, appended in the transaction of the change, and
// chained by SHA-256 so that an entry edited or removed in the file shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/db.h"
#include "model/json_forms.h"
#include "model/model.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/writer.h"

namespace ledvar::database {

// Which entries a page lists; empty members select all. from and to bound the time
// (inclusive), in the entries' own form or any prefix of it ("2026-04").
struct AuditFilter {
  std::string entity;
  std::string entity_key;
  std::string actor;
  std::string action;
  std::string from;
  std::string to;
};

// What a walk of the chain found: the entries checked and, when one does not match, its
// sequence number and why.
struct ChainCheck {
  int64_t verified = 0;
  int64_t bad_seq = 0;  // 0 when every entry matched
  std::string problem;
};

// The JSON form of a record for an entry's before or after.
template <class T>
Result<std::string> StateOf(const T& record) {
  return json::Encode(record);
}
inline constexpr std::string_view kNoState = "null";

class AuditRepo;

// The trail's last entry as one run of a transaction that appends many entries sees it (an
// import): read by its first append, then kept by each. Only that run may append meanwhile.
struct ChainHead {
  bool known = false;
  int64_t seq = 0;
  std::string hash;
};

template <class T>
Status RecordChange(AuditRepo& audit, const Context& ctx, std::string_view action,
                    std::string_view entity, std::string_view key, const std::optional<T>& before,
                    const std::optional<T>& after, std::string_view claimed_by = "",
                    ChainHead* head = nullptr);

class AuditRepo {
 public:
  explicit AuditRepo(DB& db) : db_(db) {}

  // Appends one entry, as the context's actor and request (anonymous and empty without
  // them). Must run inside the write transaction of the change it records, so that both are
  // stored or neither; its number and chain link are read in that transaction, so a run
  // again after a lost group links afresh. With `head`, the link is read from it once it is
  // known, and it is kept up to date. Failures: the store's text.
  Status Record(const Context& ctx, std::string_view action, std::string_view entity,
                std::string_view entity_key, std::string_view before, std::string_view after,
                std::string_view claimed_by = "", ChainHead* head = nullptr);

  // Called first in a write transaction that changes rows, before it reads their states:
  // writers must change rows one transaction after another, so that the state read before a
  // change is the one the change replaced and each entry links to the one before it. Both
  // stores see to it already (SQLite has one writer at a time; a PostgreSQL write transaction
  // holds the store's write lock from its BEGIN), so nothing is left for it to do.
  Status Hold(const Context& ctx);

  // Up to `limit` entries of the selection after sequence number `after_seq`, in order.
  // Failures: "list audit: %w".
  Result<std::vector<model::AuditEntry>> ListAfter(const Context& ctx, const AuditFilter& f,
                                                   int64_t after_seq, int64_t limit);

  // Walks the whole chain in one snapshot from the first entry: each must carry the next
  // number, the previous entry's hash and the hash of its own bytes. Failures: "verify
  // audit: %w".
  Result<ChainCheck> Verify(const Context& ctx);

 private:
  DB& db_;
};

// Records a change of one row from `before` to `after` (nullopt: none) through
// AuditRepo::Record; nothing when both are the same.
template <class T>
Status RecordChange(AuditRepo& audit, const Context& ctx, std::string_view action,
                    std::string_view entity, std::string_view key, const std::optional<T>& before,
                    const std::optional<T>& after, std::string_view claimed_by, ChainHead* head) {
  std::string b(kNoState);
  std::string a(kNoState);
  if (before) {
    auto s = StateOf(*before);
    if (!s) return std::unexpected(s.error());
    b = std::move(*s);
  }
  if (after) {
    auto s = StateOf(*after);
    if (!s) return std::unexpected(s.error());
    a = std::move(*s);
  }
  // No change, no entry: a write that stored the row as it was.
  if (before && after && a == b) return {};
  return audit.Record(ctx, action, entity, key, b, a, claimed_by, head);
}

// Now, as the trail writes times: UTC with microseconds.
std::string TrailTime();

// The hash an entry must carry: SHA-256, in hex, of the previous entry's hash and the
// entry's canonical bytes.
std::string ChainHash(const model::AuditEntry& e);

}  // namespace ledvar::database
