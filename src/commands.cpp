#include "commands.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/backup.h"
#include "database/db.h"
#include "platform/context.h"

namespace ledvar {

namespace {

constexpr std::string_view kUsage =
    "usage: ledvar                 serve (PORT, DB_PATH from the environment)\n"
    "       ledvar backup DEST     write a consistent copy of the database at DB_PATH to DEST\n";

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
int BackUp(std::string_view dest) {
  const std::string db_path = EnvOr("DB_PATH", "ledvar.db");
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Failed("backup", "no database file at " + db_path);
  const Context ctx = Context::Background();
  auto db = database::DB::Connect(ctx, db_path);
  if (!db) return Failed("backup", db.error().message);
  auto written = database::BackUp(ctx, **db, std::string(dest));
  (*db)->Close();
  if (!written) return Failed("backup", written.error().message);
  std::printf("backup: wrote %s (%lld bytes), a copy of %s\n", std::string(dest).c_str(),
              static_cast<long long>(*written), db_path.c_str());
  return 0;
}

}  // namespace

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

int RunCommand(std::span<const std::string_view> args) {
  if (args.size() == 2 && args[0] == "backup" && !args[1].empty()) return BackUp(args[1]);
  return Usage();
}

}  // namespace ledvar
