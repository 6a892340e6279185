#include "database/trail_check.h"

#include <openssl/evp.h>

#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "database/actuals_repo.h"
#include "database/budget_repo.h"
#include "platform/rfc3339.h"

namespace ledvar::database {
namespace {

constexpr std::string_view kFirstEntryTime = "SELECT at FROM audit_trail ORDER BY seq LIMIT 1";
constexpr std::string_view kFigureEntries =
    "SELECT seq, entity, entity_key, after_state FROM audit_trail "
    "WHERE entity IN ('budget', 'actual') ORDER BY seq";
constexpr int64_t kPage = 1000;

using Digest = std::array<unsigned char, 32>;

Digest DigestOf(std::string_view text) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// What the trail says of one figure: the last entry that changed it and the state it left.
struct LastChange {
  int64_t seq = 0;
  bool stored = false;
  Digest state{};
};

// One entity's figures as the trail leaves them.
struct Ledger {
  std::unordered_map<int64_t, LastChange> last;
  // When the trail began: a figure last written before it may have no entry. With no entry
  // at all, every figure may be older than the trail.
  std::optional<TimePoint> began;
};

TimePoint LastWritten(const model::Budget& b) {
  return std::max(b.created_at, b.updated_at);
}
TimePoint LastWritten(const model::Actual& a) {
  return a.ingested_at;
}

Status ReadEntries(const Context& ctx, DB& db, Ledger& budgets, Ledger& actuals) {
  std::string first;
  if (auto st = db.QueryRow(ctx, kFirstEntryTime, {}, first); !st) {
    if (st.error().IsNotFound()) return {};
    return st;
  }
  budgets.began = actuals.began = rfc3339::Parse(first);
  auto rows = db.Query(ctx, kFigureEntries);
  if (!rows) return std::unexpected(rows.error());
  int64_t seq = 0;
  std::string entity, key, after;
  while (rows->Next()) {
    if (auto st = rows->Scan(seq, entity, key, after); !st) return st;
    Ledger& ledger = entity == "budget" ? budgets : actuals;
    int64_t id = 0;
    try {
      id = std::stoll(key);
    } catch (const std::exception&) {
      continue;  // not a figure's id; the chain's hash already vouches for it
    }
    LastChange& c = ledger.last[id];
    c.seq = seq;
    c.stored = after != kNoState;
    if (c.stored) c.state = DigestOf(after);
  }
  return rows->Status();
}

// Compares one stored figure with the trail; sets the problem and returns false when they
// disagree.
template <class T>
bool Matches(const T& figure, std::string_view entity, Ledger& ledger, TrailCheck& check) {
  const std::string name = std::string(entity) + " " + std::to_string(figure.id);
  auto it = ledger.last.find(figure.id);
  if (it == ledger.last.end()) {
    // The store keeps whole seconds of the times it sets: a figure of the trail's first
    // second counts as older.
    if (!ledger.began ||
        LastWritten(figure) < std::chrono::floor<std::chrono::seconds>(*ledger.began)) {
      return true;
    }
    check.figure_seq = check.chain.verified + 1;
    check.figure_problem = "missing: " + name + " is stored without an entry";
    return false;
  }
  auto state = StateOf(figure);
  if (!state || !it->second.stored || DigestOf(*state) != it->second.state) {
    check.figure_seq = it->second.seq;
    check.figure_problem = "does not match " + name + " as stored";
    return false;
  }
  ledger.last.erase(it);
  return true;
}

// The figures the trail leaves stored that the table no longer has.
bool NoneGone(std::string_view entity, const Ledger& ledger, TrailCheck& check) {
  int64_t seq = 0;
  int64_t id = 0;
  for (const auto& [key, c] : ledger.last) {
    if (c.stored && (seq == 0 || c.seq < seq)) {
      seq = c.seq;
      id = key;
    }
  }
  if (seq == 0) return true;
  check.figure_seq = seq;
  check.figure_problem =
      "leaves " + std::string(entity) + " " + std::to_string(id) + " stored, which is gone";
  return false;
}

// Pages through one repository's figures in id order.
template <class Repo>
Status EachFigure(const Context& ctx, Repo& repo, std::string_view entity, Ledger& ledger,
                  TrailCheck& check, bool& ok) {
  int64_t after = 0;
  while (ok) {
    auto page = repo.ListAfter(ctx, RecordFilter{}, after, kPage);
    if (!page) return std::unexpected(page.error());
    for (const auto& figure : *page) {
      if (!Matches(figure, entity, ledger, check)) {
        ok = false;
        return {};
      }
    }
    if (static_cast<int64_t>(page->size()) < kPage) break;
    after = page->back().id;
  }
  if (ok) ok = NoneGone(entity, ledger, check);
  return {};
}

}  // namespace

Result<TrailCheck> CheckTrail(const Context& ctx, DB& db) {
  TrailCheck check;
  AuditRepo audit(db);
  BudgetRepo budgets(db);
  ActualsRepo actuals(db);
  auto st = db.ReadSnapshot(ctx, [&]() -> Status {
    check = {};
    auto chain = audit.Verify(ctx);
    if (!chain) return std::unexpected(chain.error());
    check.chain = *chain;
    if (check.chain.bad_seq != 0) return {};
    Ledger budget_ledger, actual_ledger;
    if (auto s = ReadEntries(ctx, db, budget_ledger, actual_ledger); !s) return s;
    bool ok = true;
    if (auto s = EachFigure(ctx, budgets, "budget", budget_ledger, check, ok); !s) return s;
    if (!ok) return {};
    return EachFigure(ctx, actuals, "actual", actual_ledger, check, ok);
  });
  if (!st) {
    if (st.error().message.starts_with("verify audit: ")) return std::unexpected(st.error());
    return Wrap("verify audit: ", st.error());
  }
  return check;
}

}  // namespace ledvar::database
