/*
 * Keeps the audit trail as a hash chain: an entry's hash covers its own members and the hash of
 * the entry before it. Record appends after the current head, which it takes from memory when
 * known and from the table otherwise, so it has to run in the write transaction of the change it
 * records. Verify walks the table from the first entry, computes the hashes again with the same
 * ChainHash and stops at the first break. ListAfter pages through the entries by sequence number.
 */
#include "database/audit_repo.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

namespace ledvar::database {
namespace {

// Serves as the previous hash of the first entry. Record and Verify must start from the same text,
// or the chain breaks at entry 1.
constexpr std::string_view kGenesis =
    "0000000000000000000000000000000000000000000000000000000000000000";

constexpr std::string_view kLastEntry =
    "SELECT seq, hash FROM audit_trail ORDER BY seq DESC LIMIT 1";

constexpr std::string_view kInsertEntry =
    "INSERT INTO audit_trail (seq, at, actor, request_id, action, entity, entity_key, "
    "before_state, after_state, claimed_by, prev_hash, hash) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// ScanEntry reads these columns by position, so a change of order here needs the same change
// there.
#define LEDVAR_ENTRY_COLUMNS                                                      \
  "SELECT seq, at, actor, request_id, action, entity, entity_key, before_state, " \
  "after_state, claimed_by, prev_hash, hash FROM audit_trail "
// An empty parameter switches its condition off. Times compare as text, which works because
// TrailTime writes them with a fixed width.
constexpr std::string_view kEntriesAfter = LEDVAR_ENTRY_COLUMNS
    "WHERE seq > ?1 AND (?2 = '' OR entity = ?2) AND (?3 = '' OR entity_key = ?3) "
    "AND (?4 = '' OR actor = ?4) AND (?5 = '' OR action = ?5) AND (?6 = '' OR at >= ?6) "
    "AND (?7 = '' OR at <= ?7) ORDER BY seq LIMIT ?8";
constexpr std::string_view kAllEntries = LEDVAR_ENTRY_COLUMNS "ORDER BY seq";
#undef LEDVAR_ENTRY_COLUMNS

}  // namespace

std::string TrailTime() {
  const auto now = std::chrono::system_clock::now();
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const auto secs = static_cast<std::time_t>(us / 1000000);
  // The date and time of day change once a second; a busy writer formats them that often.
  thread_local std::time_t last_secs = -1;
  thread_local char whole[96];
  if (secs != last_secs) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::snprintf(whole, sizeof whole, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last_secs = secs;
  }
  std::string out(whole);
  auto frac = static_cast<int>((us % 1000000 + 1000000) % 1000000);
  char digits[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
  // Fills the six digits from the right, so leading zeros stay: 4205 microseconds become .004205Z.
  // The array has no terminating zero, hence the append by size.
  for (int i = 6; i >= 1; --i, frac /= 10) digits[i] = char('0' + frac % 10);
  out.append(digits, sizeof digits);
  return out;
}

namespace {

std::string HexSha256(std::string_view bytes) {
  // Fetched once, and one context per thread: looking the digest up by name and making a
  // context on every call cost more than hashing an entry.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                           EVP_MD_CTX_free);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // This fallback and the one-shot call below also compute SHA-256, so the hash does not depend on
  // the path taken.
  const EVP_MD* md = kSha256 != nullptr ? kSha256 : EVP_sha256();
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), d, &n) != 1) {
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 0xf]);
  }
  return out;
}

Status ScanEntry(Rows& rows, model::AuditEntry& e) {
  return rows.Scan(e.seq, e.at, e.actor, e.request_id, e.action, e.entity, e.entity_key,
                   e.before.text, e.after.text, e.claimed_by, e.prev_hash, e.hash);
}

}  // namespace

// This byte layout is part of the stored data: a change to it makes Verify report entries already
// written. Strings are escaped, so a quote or comma inside one member cannot pass for the border
// to the next; the two states go in unescaped, as JSON values of their own.
std::string ChainHash(const model::AuditEntry& e) {
  // The entry's members as a JSON array, the states as stored: one text per entry.
  std::string bytes = e.prev_hash;
  bytes.append("\n[");
  json::detail::AppendInt(bytes, e.seq);
  for (std::string_view s :
       {std::string_view(e.at), std::string_view(e.actor), std::string_view(e.request_id),
        std::string_view(e.action), std::string_view(e.entity), std::string_view(e.entity_key)}) {
    bytes.push_back(',');
    json::detail::AppendString(bytes, s);
  }
  bytes.append(",").append(e.before.text).append(",").append(e.after.text).append(",");
  json::detail::AppendString(bytes, e.claimed_by);
  bytes.push_back(']');
  return HexSha256(bytes);
}

Status AuditRepo::Hold(const Context&) {
  return {};
}

Status AuditRepo::Record(const Context& ctx, std::string_view action, std::string_view entity,
                         std::string_view entity_key, std::string_view before,
                         std::string_view after, std::string_view claimed_by, ChainHead* head) {
  model::AuditEntry e;
  int64_t last = 0;
  std::string prev;
  // The head the store keeps for the writes of one transaction is kept by every entry they
  // append, the caller's only by its own: the store's is the one to read when it is known.
  ChainHead* const kept = db_.TrailHead();
  const ChainHead* known = kept != nullptr && kept->known ? kept : head;
  if (known != nullptr && known->known) {
    last = known->seq;
    prev = known->hash;
  } else {
    if (auto st = Hold(ctx); !st) return st;
    if (auto st = db_.QueryRow(ctx, kLastEntry, {}, last, prev); !st) {
      // An empty trail is no failure: last stays 0, so the first entry gets number 1.
      if (!st.error().IsNotFound()) return st;
      prev = kGenesis;
    }
  }
  // Numbered here and not by the database, because the hash covers the number and must be known
  // before the insert.
  e.seq = last + 1;
  e.at = TrailTime();
  e.actor = ctx.Actor().empty() ? "anonymous" : std::string(ctx.Actor());
  e.request_id = ctx.RequestId();
  e.action = action;
  e.entity = entity;
  e.entity_key = entity_key;
  e.before.text = before;
  e.after.text = after;
  e.claimed_by = claimed_by;
  e.prev_hash = std::move(prev);
  e.hash = ChainHash(e);
  auto r = db_.Exec(ctx, kInsertEntry,
                    {e.seq, e.at, e.actor, e.request_id, e.action, e.entity, e.entity_key,
                     e.before.text, e.after.text, e.claimed_by, e.prev_hash, e.hash});
  if (!r) return std::unexpected(r.error());
  // Moved on only after the insert succeeded, so a failed one leaves both heads where they were. A
  // caller's head must not outlive its transaction: after a rollback it would name an entry that
  // is not in the table.
  for (ChainHead* h : {head, kept}) {
    if (h == nullptr) continue;
    h->known = true;
    h->seq = e.seq;
    h->hash = e.hash;
  }
  return {};
}

Result<std::vector<model::AuditEntry>> AuditRepo::ListAfter(const Context& ctx,
                                                            const AuditFilter& f, int64_t after_seq,
                                                            int64_t limit) {
  // The appended 0x7f sorts after the characters of a timestamp, so a shortened end is inclusive:
  // 2026-03-31 also takes in 2026-03-31T23:59:59.999999Z. An empty end stays empty, to keep its
  // condition off.
  auto rows = db_.Query(ctx, kEntriesAfter,
                        {after_seq, f.entity, f.entity_key, f.actor, f.action, f.from,
                         f.to.empty() ? f.to : f.to + "\x7f", limit});
  if (!rows) return Wrap("list audit: ", rows.error());
  std::vector<model::AuditEntry> out;
  while (rows->Next()) {
    if (auto st = ScanEntry(*rows, out.emplace_back()); !st)
      return Wrap("list audit: ", st.error());
  }
  if (auto st = rows->Status(); !st) return Wrap("list audit: ", st.error());
  return out;
}

Result<ChainCheck> AuditRepo::Verify(const Context& ctx) {
  ChainCheck check;
  auto st = db_.ReadSnapshot(ctx, [&]() -> Status {
    check = {};
    auto rows = db_.Query(ctx, kAllEntries);
    if (!rows) return std::unexpected(rows.error());
    std::string prev(kGenesis);
    model::AuditEntry e;
    while (rows->Next()) {
      if (auto s = ScanEntry(*rows, e); !s) return s;
      // Numbers run from 1 without gaps. After 4 good entries 5 is due; if 6 comes, 5 is reported
      // missing.
      const int64_t want = check.verified + 1;
      if (e.seq != want) {
        // A break is a finding, not a failure: the body succeeds and the caller reads the result
        // from check, where verified counts the entries before the break.
        check.bad_seq = want;
        check.problem = "missing";
        return {};
      }
      if (e.prev_hash != prev) {
        check.bad_seq = e.seq;
        check.problem = "does not follow the entry before it";
        return {};
      }
      if (ChainHash(e) != e.hash) {
        check.bad_seq = e.seq;
        check.problem = "does not match its hash";
        return {};
      }
      prev = e.hash;
      ++check.verified;
    }
    return rows->Status();
  });
  if (!st) return Wrap("verify audit: ", st.error());
  return check;
}

}  // namespace ledvar::database
