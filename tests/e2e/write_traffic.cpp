/*
 * Puts a server under concurrent writes and reads over HTTP, books what it acknowledges in a
 * shared ledger, and afterwards checks that the store still holds it. Each client thread owns its
 * connection and, if it writes, its keys; the threads share the ledger, whose mutex guards the
 * bookings but is not held during a request. A value that was sent but not confirmed is kept as
 * pending, so a check accepts either the last acknowledged value or a pending one. The store is
 * read by SQL, through the export routes or from a copy of its files, and each way builds the same
 * joined strings before comparing.
 */
#include "write_traffic.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "command.h"
#include "json_text.h"

namespace e2e {
namespace {

using json_text::Member;

constexpr int kBudgetClients = 4;
// Enough writers that most commits hold the writes of many requests.
constexpr int kIngestClients = 24;
constexpr const char* kVersions[] = {"original", "forecast_1", "forecast_2", "forecast_3"};
// Ingests name departments and accounts by these codes, while budgets use the numeric ids 1 to 5
// and 1 to 12. The lengths must agree with the `% 5` and `% 12` in IngestClient.
constexpr const char* kDepartments[] = {"ENG", "SALES", "MKTG", "FINANCE", "PRODUCT"};
constexpr const char* kGLCodes[] = {"4000", "4100", "5000", "5100", "6100", "6110",
                                    "6120", "6300", "6310", "6400", "6500", "6600"};

// Strips the quotes without decoding escapes, so it suits only text that has none. Numbers come
// back as they are: `"crash"` gives crash, 12.5 stays 12.5.
std::string Unquoted(const std::string& v) {
  return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v;
}

// Amounts with a binary fraction read back from the store as the same text the reply has.
std::string Amount(int whole, bool quarter) {
  return std::to_string(whole) + (quarter ? ".25" : ".5");
}

// Which of `allowed` the error text of a 500 reply ends in, or null.
const std::string* AllowedError(const Response& r, const std::vector<std::string>& allowed) {
  // The match is on the ending, so the reply may put its own context before the store's error. The
  // pointer returned is into `allowed` and lives as long as that vector.
  if (r.status != 500) return nullptr;
  const std::string text = Unquoted(Member(r.body, "error"));
  for (const std::string& a : allowed)
    if (text.ends_with(a)) return &a;
  return nullptr;
}

// Books a reply that is no success, under the ledger's lock: a store failure allowed while
// the request overlapped a phase of faults is counted, anything else is unexpected. Returns
// whether the client goes on.
bool BookFailure(Ledger& ledger, const Response& r, const std::vector<std::string>& allowed,
                 int sent_in) {
  const std::string* error = AllowedError(r, allowed);
  // Looks for the first fault phase at or after the one the request was sent in and asks whether
  // it has been reached. Sent in phase 2 and answered in phase 4, a request overlaps a fault phase
  // 3 and may fail; if the only fault phase is 1 or 5, the failure is unexpected.
  const bool during_faults =
      ledger.fault_phases.lower_bound(sent_in) != ledger.fault_phases.end() &&
      *ledger.fault_phases.lower_bound(sent_in) <= ledger.phase.load();
  if (error != nullptr && during_faults) {
    ++ledger.errors[*error];
    return true;
  }
  ledger.unexpected.push_back(r.raw);
  return false;
}

void BookAck(Ledger& ledger, int sent_in) {
  // A request that straddles a change of phase is counted in neither, so a count above zero means
  // that a write was both sent and acknowledged within that phase.
  if (ledger.phase.load() == sent_in) ++ledger.acked_in_phase[sent_in];
}

// Creates budgets on keys of its own and changes every third one.
void BudgetClient(uint16_t port, int round, int client, Ledger& ledger,
                  const std::atomic<bool>& stop) {
  Connection c(port);
  // 12 periods x 12 accounts x 5 departments x 4 versions make 2880 distinct keys, so no create
  // repeats one. The period changes fastest: n = 1000 gives period 5, account 12, department 2 and
  // version forecast_1.
  for (int n = 0; n < 2880 && !stop; ++n) {
    // Round 2, client 3 writes year 10203. Years stay apart between rounds as long as there are
    // fewer than 100 budget clients.
    const std::string year = std::to_string(10000 + round * 100 + client);
    const std::string period = std::to_string(n % 12 + 1), gl = std::to_string((n / 12) % 12 + 1),
                      dept = std::to_string((n / 144) % 5 + 1), version = kVersions[n / 720];
    const std::string amt = Amount(n * 2 + client, false),
                      notes = "r" + year + "n" + std::to_string(n);
    // Appended: a literal + a temporary std::string draws a false -Wrestrict from g++ 12.
    const std::string currency = std::string("C").append(std::to_string(client));
    int sent_in = ledger.phase.load();
    const Response r =
        c.Post("/api/v1/budgets", "{\"fiscal_year\":" + year + ",\"fiscal_period\":" + period +
                                      ",\"version\":\"" + version + "\",\"department_id\":" + dept +
                                      ",\"gl_account_id\":" + gl + ",\"amount\":" + amt +
                                      ",\"currency\":\"" + currency + "\",\"notes\":\"" + notes +
                                      "\",\"created_by\":\"crash\"}");
    if (!r.error.empty()) return;  // the process is gone; the create may or may not have landed
    std::unique_lock lock(ledger.mu);
    if (r.status != 201) {
      // A tolerated failure moves on to the next key; the failed create is not retried.
      if (!BookFailure(ledger, r, ledger.write_errors, sent_in)) return;
      continue;
    }
    BookAck(ledger, sent_in);
    const int64_t id = std::stoll(Member(r.body, "id"));
    // The reference is used again after the lock has been dropped and retaken, so the container
    // must keep its elements in place while other clients insert.
    Expected& e = ledger.budgets[id];
    // Holds the fields an update leaves alone. Their order and separators must match the SELECT in
    // CheckStore and the string built in CheckThroughApi.
    e.fixed = year + "|" + period + "|" + version + "|" + dept + "|" + gl + "|" + currency +
              "|crash|" + Unquoted(Member(r.body, "created_at"));
    e.values = Member(r.body, "amount") + "|" + Unquoted(Member(r.body, "notes"));
    ++ledger.creates;
    if (n % 3 != 0) continue;

    const std::string amt2 = Amount(n * 2 + client, true), notes2 = notes + "u";
    // Booked before the request is sent: if the connection breaks, the change may or may not have
    // been stored, and both must pass. In round 0, client 0 at n = 3 creates 6.5 with notes
    // r10000n3 and then has 6.25 with r10000n3u pending.
    e.pending.push_back(amt2 + "|" + notes2);
    // Holding the lock across the request would let the clients write only one at a time.
    lock.unlock();
    sent_in = ledger.phase.load();
    const Response u =
        c.Put("/api/v1/budgets/" + std::to_string(id),
              "{\"amount\":" + amt2 + ",\"notes\":\"" + notes2 + "\",\"changed_by\":\"crash\"}");
    // Retaken before the reply is looked at, because BookFailure and the bookings below need it.
    // On a failed update the pending value stays acceptable.
    lock.lock();
    if (!u.error.empty()) return;
    if (u.status != 200) {
      if (!BookFailure(ledger, u, ledger.write_errors, sent_in)) return;
      continue;
    }
    BookAck(ledger, sent_in);
    e.values = Member(u.body, "amount") + "|" + Unquoted(Member(u.body, "notes"));
    // Once the change is acknowledged, finding the old value in the store counts as a loss.
    e.pending.clear();
    ++ledger.updates;
  }
}

// Ingests figures on keys of its own (one department in one year), over and over: most are
// replacements.
void IngestClient(uint16_t port, int round, int client, int key_space, Ledger& ledger,
                  const std::atomic<bool>& stop) {
  Connection c(port);
  // Client 7 in key space 0 gets MKTG and 2031, in key space 1 MKTG and 2041. With 24 clients the
  // year offset is at most 4, so key spaces ten years apart do not meet.
  const std::string dept = kDepartments[client % 5],
                    year = std::to_string(2030 + client / 5 + 10 * key_space);
  // The keys repeat after 144 requests: n = 144 replaces what n = 0 wrote.
  for (int n = 0; !stop; ++n) {
    const std::string period = std::to_string(n % 12 + 1), gl = kGLCodes[(n / 12) % 12];
    const std::string key = year + "|" + period + "|" + dept + "|" + gl;
    const std::string amt = Amount(round * 1000 + n, n % 2 == 0),
                      currency = std::string("K").append(std::to_string(n % 3));
    // Differs for each request on a key, so a stored row tells which ingest wrote it.
    const std::string source =
        std::string("r").append(std::to_string(round)).append("n").append(std::to_string(n));
    {
      // The block ends the lock before the request goes out. The entry may be created here with no
      // id yet; the check passes over it until an ingest of the key is acknowledged.
      std::lock_guard lock(ledger.mu);
      ledger.actuals[key].pending.push_back(amt + "|" + currency + "|" + source);
    }
    const int sent_in = ledger.phase.load();
    const Response r =
        c.Post("/api/v1/actuals/ingest",
               "{\"fiscal_year\":" + year + ",\"fiscal_period\":" + period + ",\"dept_code\":\"" +
                   dept + "\",\"gl_code\":\"" + gl + "\",\"amount\":" + amt + ",\"currency\":\"" +
                   currency + "\",\"source\":\"" + source + "\"}");
    if (!r.error.empty()) return;
    std::lock_guard lock(ledger.mu);
    if (r.status != 201) {
      if (!BookFailure(ledger, r, ledger.write_errors, sent_in)) return;
      continue;
    }
    BookAck(ledger, sent_in);
    Expected& e = ledger.actuals[key];
    const std::string id = Member(r.body, "id");
    // The first ingest of a key fixes its id; replacements keep it.
    if (e.fixed.empty()) e.fixed = id;
    // A changed id is recorded but does not stop the client, and the new values are still booked.
    if (e.fixed != id) ledger.unexpected.push_back("id changed on replacement: " + r.raw);
    e.values = Member(r.body, "amount") + "|" + Unquoted(Member(r.body, "currency")) + "|" +
               Unquoted(Member(r.body, "source"));
    // Also drops values left by earlier failed ingests of this key. The client sends one request
    // at a time, so the write just acknowledged comes after them.
    e.pending.clear();
    ++ledger.ingests;
  }
}

// Reads reference data and the report of the ingested period, in turn.
void ReadClient(uint16_t port, Ledger& ledger, const std::atomic<bool>& stop) {
  Connection c(port);
  const char* targets[] = {"/api/v1/departments", "/api/v1/gl-accounts",
                           "/api/v1/variance?year=2030&period=1"};
  for (int n = 0; !stop; ++n) {
    const int sent_in = ledger.phase.load();
    const Response r = c.Get(targets[n % 3]);
    // An error on the connection ends the client without a booking, since the server may have been
    // stopped on purpose.
    if (!r.error.empty()) return;
    std::lock_guard lock(ledger.mu);
    if (r.status == 200) {
      ++ledger.reads;
      if (ledger.phase.load() == sent_in) ++ledger.read_in_phase[sent_in];
    } else if (!BookFailure(ledger, r, ledger.read_errors, sent_in)) {
      return;
    }
  }
}

std::string Joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out.append(", ");
    out.append(v);
  }
  return out.empty() ? "-" : out;
}

// Before any acknowledgement is lost sight of, the stored text must equal the last confirmed
// values or one of those still in doubt, character by character.
bool Holds(const Expected& e, const std::string& stored) {
  return stored == e.values ||
         std::find(e.pending.begin(), e.pending.end(), stored) != e.pending.end();
}

// What a store holds: budgets by id as {fixed, values}, actuals by key as {id, values}, in
// the forms the ledger keeps.
struct Stored {
  std::map<int64_t, std::vector<std::string>> budgets;
  std::map<std::string, std::vector<std::string>> actuals;
};

// Every acknowledged write is in `stored` with the values its reply gave, or one pending.
void ExpectAcknowledgedIn(const Stored& stored, Ledger& ledger) {
  const auto& budgets = stored.budgets;
  const auto& actuals = stored.actuals;
  std::lock_guard lock(ledger.mu);
  size_t lost = 0;
  // Goes from the ledger to the store and not back: a row the ledger does not know is no failure,
  // because a create may have landed without its reply arriving.
  for (const auto& [id, e] : ledger.budgets) {
    auto it = budgets.find(id);
    if (it == budgets.end() || it->second[0] != e.fixed || !Holds(e, it->second[1])) {
      ++lost;
      // Not fatal, so the loop goes on and each lost row is listed.
      ADD_FAILURE() << "budget " << id << " acknowledged as " << e.fixed << " " << e.values
                    << " (pending " << Joined(e.pending) << "), stored as "
                    << (it == budgets.end() ? "nothing" : it->second[0] + " " + it->second[1]);
    }
  }
  for (const auto& [key, e] : ledger.actuals) {
    if (e.fixed.empty()) continue;  // never acknowledged
    auto it = actuals.find(key);
    if (it == actuals.end() || it->second[0] != e.fixed || !Holds(e, it->second[1])) {
      ++lost;
      ADD_FAILURE() << "actual " << key << " acknowledged as id " << e.fixed << " " << e.values
                    << " (pending " << Joined(e.pending) << "), stored as "
                    << (it == actuals.end() ? "nothing" : it->second[0] + " " + it->second[1]);
    }
  }
  EXPECT_EQ(lost, 0u);
}

}  // namespace

// Threads copy their arguments, hence the reference wrappers. The ledger and this object, whose
// `stop_` the threads read, must stay in place until Stop has joined them.
Traffic::Traffic(uint16_t port, int round, Ledger& ledger, int readers, int key_space) {
  for (int c = 0; c < kBudgetClients; ++c)
    threads_.emplace_back(BudgetClient, port, round, c, std::ref(ledger), std::cref(stop_));
  for (int c = 0; c < kIngestClients; ++c)
    threads_.emplace_back(IngestClient, port, round, c, key_space, std::ref(ledger),
                          std::cref(stop_));
  for (int c = 0; c < readers; ++c)
    threads_.emplace_back(ReadClient, port, std::ref(ledger), std::cref(stop_));
}

void Traffic::Stop() {
  // Clients look at the flag between requests, so each finishes the one in hand, and a budget
  // client also the update that follows its create. Clearing the list makes a second call do
  // nothing, where joining a thread twice would throw.
  stop_ = true;
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void CheckStore(const std::string& db_file, Ledger& ledger) {
  Sqlite db(db_file);
  CheckStore(db, ledger);
}

void CheckStore(StoreClient& db, Ledger& ledger) {
  if (db.Kind() == StoreKind::kSqlite) {
    EXPECT_EQ(db.Query("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  }

  std::map<int64_t, std::vector<std::string>> budgets;
  // Joins the columns into the strings BudgetClient booked from the replies. A NULL in one column
  // would make the whole string NULL. The second form of `created_at` renders a timestamp in UTC
  // as text like 2031-01-02T03:04:05Z, to match the replies.
  for (auto& row : db.Query(
           "SELECT id, fiscal_year || '|' || fiscal_period || '|' || version || '|' || "
           "department_id || '|' || gl_account_id || '|' || currency || '|' || "
           "created_by || '|' || " +
           std::string(
               db.Kind() == StoreKind::kSqlite
                   ? "created_at"
                   : R"(to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'))") +
           ", amount || '|' || notes FROM budgets"))
    budgets[std::stoll(row[0])] = {row[1], row[2]};
  std::map<std::string, std::vector<std::string>> actuals;
  // The joins turn ids back into codes, as the ledger's keys have them: 2030|1|ENG|4000.
  for (auto& row :
       db.Query("SELECT a.fiscal_year || '|' || a.fiscal_period || '|' || d.code || '|' || g.code, "
                "a.id, a.amount || '|' || a.currency || '|' || a.source FROM actuals a "
                "JOIN departments d ON d.id = a.department_id "
                "JOIN gl_accounts g ON g.id = a.gl_account_id"))
    actuals[row[0]] = {row[1], row[2]};

  ExpectAcknowledgedIn({std::move(budgets), std::move(actuals)}, ledger);

  // The trail: each stored row's last entry holds it as stored, and each entry that says a
  // row exists names one that does; so no change is kept without its entry, nor an entry
  // without its change.
  for (const auto& [entity, table] : {std::pair{"budget", "budgets"}, {"actual", "actuals"}}) {
    SCOPED_TRACE(table);
    // Refers to an outer `t`, so it works only inside a query that gives `audit_trail` that alias,
    // as both queries below do.
    const std::string last = "SELECT max(u.seq) FROM audit_trail u WHERE u.entity = '" +
                             std::string(entity) + "' AND u.entity_key = t.entity_key";
    // The comma after the amount ends the number: 12.5 must not be found in an entry that says
    // 12.55.
    EXPECT_EQ(db.Query("SELECT count(*) FROM " + std::string(table) +
                       " r WHERE NOT EXISTS (SELECT 1 FROM audit_trail t WHERE t.entity = '" +
                       entity + "' AND t.entity_key = CAST(r.id AS TEXT) AND t.seq = (" + last +
                       ") AND t.after_state LIKE '%\"amount\":' || r.amount || ',%')"),
              (std::vector<std::vector<std::string>>{{"0"}}));
    // The other direction. An entry whose state after the change is the text null says that the
    // row is gone, so it is left out.
    EXPECT_EQ(db.Query("SELECT count(*) FROM audit_trail t WHERE t.entity = '" +
                       std::string(entity) + "' AND t.seq = (" + last +
                       ") AND t.after_state <> 'null' AND NOT EXISTS (SELECT 1 FROM " + table +
                       " r WHERE CAST(r.id AS TEXT) = t.entity_key)"),
              (std::vector<std::vector<std::string>>{{"0"}}));
  }
}

void ExpectTrailVerifies(const std::pair<std::string, std::string>& setting) {
  // Runs the program's own verification as a separate process, with the one setting passed in its
  // environment. Only the value is quoted, so the name must be plain.
  const auto r = RunTool("env " + setting.first + "=" + ShellQuote(setting.second) + " " +
                         Binary() + " audit verify");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("audit: ") && r.out.ends_with(" entries verified\n")) << r.out;
}

void CheckThroughApi(uint16_t port, Ledger& ledger) {
  std::set<std::string> budget_years, actual_years;
  {
    // The lock covers just the collecting of years. It must be free again before
    // ExpectAcknowledgedIn, which takes the same mutex.
    std::lock_guard lock(ledger.mu);
    for (const auto& [id, e] : ledger.budgets)
      budget_years.insert(e.fixed.substr(0, e.fixed.find('|')));
    for (const auto& [key, e] : ledger.actuals) actual_years.insert(key.substr(0, key.find('|')));
  }
  Connection c(port);
  auto text = [](const std::string& obj, std::string_view name) {
    return Unquoted(Member(obj, name));
  };
  Stored stored;
  for (const std::string& year : budget_years) {
    const Response r = c.Get("/api/v1/export/budgets?year=" + year);
    ASSERT_EQ(r.status, 200) << r.raw;
    for (const std::string& b : json_text::Objects(r.body)) {
      // Strings lose their quotes and numbers are taken as written, in the field order
      // BudgetClient used for `fixed` and `values`.
      stored.budgets[std::stoll(Member(b, "id"))] = {
          Member(b, "fiscal_year") + "|" + Member(b, "fiscal_period") + "|" + text(b, "version") +
              "|" + Member(b, "department_id") + "|" + Member(b, "gl_account_id") + "|" +
              text(b, "currency") + "|" + text(b, "created_by") + "|" + text(b, "created_at"),
          Member(b, "amount") + "|" + text(b, "notes")};
    }
  }
  for (const std::string& year : actual_years) {
    const Response r = c.Get("/api/v1/export/actuals?year=" + year);
    ASSERT_EQ(r.status, 200) << r.raw;
    for (const std::string& a : json_text::Objects(r.body)) {
      stored.actuals[Member(a, "fiscal_year") + "|" + Member(a, "fiscal_period") + "|" +
                     text(a, "dept_code") + "|" + text(a, "gl_code")] = {
          Member(a, "id"),
          Member(a, "amount") + "|" + text(a, "currency") + "|" + text(a, "source")};
    }
  }
  ExpectAcknowledgedIn(stored, ledger);
}

// Checks a copy because opening a SQLite store can itself recover and change its files. Nothing
// may write to the store while it is copied, or the two files might not belong together.
void CheckSurvivors(const std::string& db_file, Ledger& ledger) {
  char tmpl[] = "/tmp/ledvar-survivors-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string copy = std::string(tmpl) + "/copy.db";
  std::error_code ec;
  std::filesystem::copy_file(db_file, copy, ec);
  ASSERT_FALSE(ec) << "copy " << db_file << ": " << ec.message();
  // The write-ahead log can hold committed writes not yet in the main file; without it they would
  // look lost. It may be absent after an orderly close, and the copy must carry the matching name
  // for SQLite to find it.
  if (std::filesystem::exists(db_file + "-wal")) {
    std::filesystem::copy_file(db_file + "-wal", copy + "-wal", ec);
    ASSERT_FALSE(ec) << "copy " << db_file << "-wal: " << ec.message();
  }
  CheckStore(copy, ledger);
  // The form with an error code does not throw, so a failed cleanup does not fail the check.
  std::filesystem::remove_all(tmpl, ec);
}

void ExpectCleanStart(Ledvar& app) {
  // Taken before the health request, so nothing that request might log is counted. Exactly one
  // line means the start reported nothing besides itself.
  const auto lines = app.LogLines();
  ASSERT_EQ(lines.size(), 1u) << app.Out();
  EXPECT_EQ(lines[0].Msg(), "server starting");
  EXPECT_EQ(app.Err(), "");
  EXPECT_EQ(app.Get("/api/v1/health").status, 200);
}

}  // namespace e2e
