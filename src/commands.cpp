#include "commands.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "access/keys.h"
#include "database/sqlite/backup.h"
#include "database/sqlite/sqlite_db.h"
#include "database/trail_check.h"
#include "platform/context.h"
#include "store.h"

namespace ledvar {

namespace {

constexpr std::string_view kUsage =
    "usage: ledvar                 serve (PORT, DB_PATH from the environment)\n"
    "       ledvar backup DEST     write a consistent copy of the database at DB_PATH to DEST\n"
    "       ledvar keys new NAME ROLE\n"
    "                              print a new API key (ROLE read, write or admin) and its keys "
    "file line\n"
    "       ledvar audit verify    check the audit trail's hash chain on the configured store\n";

int Usage() {
  std::fputs(kUsage.data(), stderr);
  return 2;
}

int Failed(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  return 1;
}

// A copy of the live database while the server runs. The database must exist: opening a
// missing one would create an empty file and copy that.
int BackUp(std::string_view dest, const Config& config) {
  if (config.UsesPostgres()) {
    return Failed("backup",
                  "DATABASE_URL is set: back up PostgreSQL with its own tools "
                  "(pg_dump, pg_basebackup)");
  }
  const std::string& db_path = config.db_path;
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Failed("backup", "no database file at " + db_path);
  const Context ctx = Context::Background();
  auto db = database::SqliteDB::Connect(ctx, db_path);
  if (!db) return Failed("backup", db.error().message);
  auto written = database::BackUp(ctx, **db, std::string(dest));
  (*db)->Close();
  if (!written) return Failed("backup", written.error().message);
  std::printf("backup: wrote %s (%lld bytes), a copy of %s\n", std::string(dest).c_str(),
              static_cast<long long>(*written), db_path.c_str());
  return 0;
}

// The key on the first line of standard output, the keys file's line on the second; what to
// do with them on standard error, so that the output can be taken apart by a script.
int NewKey(std::string_view name, std::string_view role) {
  auto text = access::NewKeyText(name, role);
  if (!text) {
    std::fprintf(stderr, "keys new: %s\n", text.error().message.c_str());
    return text.error().message.starts_with("getrandom") ? 1 : 2;
  }
  std::fputs(text->c_str(), stdout);
  std::fputs(
      "keys new: give the client the first line, the key; it is stored nowhere.\n"
      "keys new: add the second line to the keys file, then send the service SIGHUP.\n",
      stderr);
  return 0;
}

// Walks the trail's chain on the store the server uses, then holds the budgets and actuals
// against it: exit 0 when every entry and figure matches, 1 at the first that does not (or
// when the store cannot be read).
int VerifyAudit(const Config& config) {
  const Context ctx = Context::Background();
  auto db = OpenStore(ctx, config);
  if (!db) return Failed("audit", db.error().message);
  auto result = database::CheckTrail(ctx, **db);
  (*db)->Close();
  if (!result) return Failed("audit", result.error().message);
  const database::ChainCheck* check = &result->chain;
  if (check->bad_seq != 0) {
    std::fprintf(stderr, "audit: entry %lld %s (%lld entries before it verified)\n",
                 static_cast<long long>(check->bad_seq), check->problem.c_str(),
                 static_cast<long long>(check->verified));
    return 1;
  }
  if (result->figure_seq != 0) {
    std::fprintf(stderr, "audit: entry %lld %s (%lld entries verified)\n",
                 static_cast<long long>(result->figure_seq), result->figure_problem.c_str(),
                 static_cast<long long>(check->verified));
    return 1;
  }
  std::printf("audit: %lld entries verified\n", static_cast<long long>(check->verified));
  return 0;
}

}  // namespace

int RunCommand(std::span<const std::string_view> args, const Config& config) {
  if (args.size() == 2 && args[0] == "backup" && !args[1].empty()) return BackUp(args[1], config);
  if (args.size() == 4 && args[0] == "keys" && args[1] == "new") return NewKey(args[2], args[3]);
  if (args.size() == 2 && args[0] == "audit" && args[1] == "verify") return VerifyAudit(config);
  return Usage();
}

}  // namespace ledvar
