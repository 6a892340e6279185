#include "service/import_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "database/migrate.h"
#include "database/sqlite/test_db.h"

namespace ledvar::service {
namespace {

using namespace std::chrono_literals;

// An import that commits in one group with a peer write whose failure ends the group's
// transaction: the import's answer is that of one run, whatever the store did to commit it.
class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = database::testing::MustConnect(path_);
    ASSERT_NE(db_, nullptr);
    auto st = database::Migrate(*db_);
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE filler (x)"));
  }

  // Three lines, one a period, for either import.
  template <class Line>
  static LineFeed<Line> ThreeLines(std::function<Line(int64_t)> line) {
    return [line](const LineSink<Line>& sink) -> Status {
      for (int64_t period = 1; period <= 3; ++period) {
        if (auto st = sink(line(period)); !st) return st;
      }
      return {};
    };
  }

  // Runs `import` and a peer in one group: both queue behind a lock held elsewhere, the
  // import first, and the peer runs until it is cancelled, which in SQLite rolls back the
  // whole transaction it is in, the import's run with it.
  Result<model::ImportCounts> GroupedWithLostPeer(
      const std::function<Result<model::ImportCounts>()>& import) {
    database::testing::RawConn holder(path_);
    EXPECT_EQ(holder.Exec("BEGIN IMMEDIATE"), "");
    auto imported = std::async(std::launch::async, import);
    std::this_thread::sleep_for(20ms);
    auto cancel = Context::WithCancel();
    auto peer = std::async(std::launch::async, [&] {
      return db_->WriteTransaction(cancel, [&]() -> Status {
        auto r = db_->Exec(cancel,
                           "INSERT INTO filler (x) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                           "SELECT x + 1 FROM c WHERE x < 10000000000) SELECT x FROM c");
        return r ? Status{} : Status(std::unexpected(r.error()));
      });
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(holder.Exec("COMMIT"), "");
    std::this_thread::sleep_for(200ms);
    cancel.Cancel();
    auto peer_status = peer.get();
    EXPECT_EQ(peer_status ? "ok" : peer_status.error().message, kContextCanceled);
    EXPECT_EQ(Count("filler"), 0);
    return imported.get();
  }

  int64_t Count(std::string_view table) {
    int64_t n = -1;
    auto st = db_->QueryRow(ctx_, "SELECT count(*) FROM " + std::string(table), {}, n);
    EXPECT_TRUE(st) << st.error().message;
    return n;
  }

  database::testing::TempDir dir_;
  std::string path_ = dir_.File("ledvar.db");
  std::unique_ptr<database::DB> db_;
  Context ctx_ = Context::Background();
};

TEST_F(GroupTest, ImportGroupedWithAPeerThatLosesTheTransactionCountsOneRun) {
  database::ActualsRepo actuals(*db_);
  database::BudgetRepo budgets(*db_);
  ImportService imports(*db_, actuals, budgets);
  const struct {
    std::string_view table;
    std::function<Result<model::ImportCounts>()> import;
  } cases[] = {
      {"budgets",
       [&] {
         return imports.ImportBudgets(ctx_, ThreeLines<model::ImportBudgetLine>([](int64_t period) {
                                        return model::ImportBudgetLine{2025,  period, "original",
                                                                       "ENG", "6100", 100,
                                                                       "DKK", "",     "ann"};
                                      }));
       }},
      {"actuals",
       [&] {
         return imports.ImportActuals(ctx_,
                                      ThreeLines<model::IngestActualsRequest>([](int64_t period) {
                                        model::IngestActualsRequest req;
                                        req.fiscal_year = 2025;
                                        req.fiscal_period = period;
                                        req.dept_code = "ENG";
                                        req.gl_code = "6100";
                                        req.amount = 100;
                                        req.currency = "DKK";
                                        return req;
                                      }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto counts = GroupedWithLostPeer(c.import);
    ASSERT_TRUE(counts) << counts.error().message;
    EXPECT_EQ(counts->imported, 3);
    EXPECT_EQ(counts->created, 3);
    EXPECT_EQ(counts->updated, 0);
    EXPECT_EQ(Count(c.table), 3);
  }
}

}  // namespace
}  // namespace ledvar::service
