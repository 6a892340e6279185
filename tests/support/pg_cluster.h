// A throwaway PostgreSQL cluster for tests and benchmarks: initdb into a fresh directory
// under /tmp, a server listening on a Unix socket in that directory only, trust
// authentication for the user "postgres", and everything removed when it is destroyed.
//
//   std::string why;
//   PgCluster* pg = PgCluster::Shared(&why);
//   if (pg == nullptr) GTEST_SKIP() << why;
//   ASSERT_TRUE(pg->CreateDatabase("t1"));
//   auto db = PostgresDB::Connect(ctx, pg->Url("t1"), {});
//
// PostgreSQL refuses to run as root; a root process runs the cluster as an unprivileged
// system user ("postgres" when it exists, else "nobody").
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ledvar::testing {

struct PgClusterOptions {
  // fsync and full-page writes on, as a production server runs: for measuring commits.
  // Off by default, which makes a test's commits cost no disk flush.
  bool durable = false;
};

class PgCluster {
 public:
  // Makes and starts a cluster. Fails with the reason when PostgreSQL is not installed
  // ("PostgreSQL not installed: no initdb found") or the cluster cannot start (with the
  // tail of its log), so that a test can skip with it.
  static Result<std::unique_ptr<PgCluster>> Start(const PgClusterOptions& options = {});

  // The cluster of this test process, started on the first call and stopped at exit; null,
  // with the reason in `why`, when it cannot be started (every call then gives the same).
  static PgCluster* Shared(std::string* why);

  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // A libpq URI of database `db`: postgresql:///db?host=DIR&port=PORT&user=postgres.
  std::string Url(std::string_view db) const;
  // The directory holding the data, the log and the server's socket.
  const std::string& Dir() const { return dir_; }
  int Port() const { return port_; }

  // Tests' own statements, each on a connection of its own.
  Status CreateDatabase(std::string_view name);
  // Drops it even while clients are connected (they are disconnected).
  Status DropDatabase(std::string_view name);
  Status Exec(std::string_view db, std::string_view sql);
  // Every row's values as text; NULL reads as "".
  Result<std::vector<std::vector<std::string>>> Query(std::string_view db, std::string_view sql);

  // Stops the server (fast shutdown: clients are disconnected) and starts it again on the
  // same data, socket and port, so that URLs stay valid. StartAgain() of a running cluster
  // fails.
  Status Stop();
  Status StartAgain();
  Status Restart();

 private:
  PgCluster(std::string bindir, std::string dir, int port, uid_t uid, gid_t gid, bool durable);
  // Runs one of PostgreSQL's programs as the cluster's user; its output goes to DIR/cmd.log,
  // whose new part a failure quotes.
  Status Run(std::string_view program, const std::vector<std::string>& args) const;

  const std::string bindir_;
  const std::string dir_;
  const int port_;
  // Who runs the server; the process's own ids when it is not root.
  const uid_t uid_;
  const gid_t gid_;
  const bool durable_;
  bool running_ = false;
};

}  // namespace ledvar::testing
