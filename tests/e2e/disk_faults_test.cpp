// A failing or full disk: the test build of the server runs under write and read traffic
// while its disk fails some, then all, of one kind of operation, and then recovers. Every
// write is acknowledged or fails with the store's text; no failure reads as success; reads
// are served; once the fault clears, writes succeed again in the same process; and after a
// power cut, everything acknowledged is on the disk.
//
// A real full disk, with the production binary on a small tmpfs, needs root to mount.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "fault_disk.h"
#include "harness.h"
#include "write_traffic.h"

namespace {

using e2e::FaultDisk;
using e2e::Ledger;
using e2e::Ledvar;
using namespace std::chrono_literals;

struct FaultCase {
  const char* kind;
  // The store's text for the fault, as a 500 reply ends with it.
  const char* store_text;
  // Whether every write needs the failing operation: a read can come from SQLite's cache.
  bool fails_every_write;
};

constexpr FaultCase kFaultCases[] = {
    {"write", "disk I/O error (778)", true},
    {"sync", "disk I/O error (1034)", true},
    {"read", "disk I/O error (266)", false},
    {"full", "database or disk is full (13)", true},
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.kind;
}

// The phases of a fault run. The ledger enters a phase of faults before the fault is
// injected and leaves it after the fault is cleared, so that every failure falls inside,
// and a phase of one state of the disk is entered once that state holds and left before
// it changes.
enum Phase { kHealthy, kSomeFail, kToAllFail, kAllFail, kClearing, kCleared };

std::string TempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  return tmpl;
}

void ExpectNoUnexpectedReplies(const Ledger& ledger) {
  EXPECT_TRUE(ledger.unexpected.empty())
      << ledger.unexpected.size() << " unexpected replies, the first:\n"
      << (ledger.unexpected.empty() ? "" : ledger.unexpected[0]);
}

class DiskFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DiskFaults, WritesFailWithTheStoreTextAndRecoverWhenTheFaultClears) {
  if (e2e::OnPostgres()) GTEST_SKIP() << "the faults are the SQLite file's, through its VFS";
  const FaultCase& c = GetParam();
  const std::string dir = TempDir("ledvar-faults");
  const std::string db_file = dir + "/ledvar.db";
  const FaultDisk disk(dir + "/faults.sock");
  Ledger ledger;
  ledger.write_errors = {c.store_text};
  if (!c.fails_every_write) ledger.read_errors = {c.store_text};
  ledger.fault_phases = {kSomeFail, kToAllFail, kAllFail, kClearing};
  std::string injected;  // the disk's own count of the operations it failed
  {
    Ledvar app(disk.Options({{"DB_PATH", db_file}}));
    {
      e2e::Traffic traffic(app.Port(), 0, ledger, /*readers=*/2);
      std::this_thread::sleep_for(300ms);
      ledger.phase = kSomeFail;
      disk.Inject(c.kind, 30);
      std::this_thread::sleep_for(700ms);
      ledger.phase = kToAllFail;
      disk.Inject(c.kind, 100);
      ledger.phase = kAllFail;
      std::this_thread::sleep_for(500ms);
      ledger.phase = kClearing;
      disk.Clear();
      ledger.phase = kCleared;
      std::this_thread::sleep_for(500ms);
    }
    ExpectNoUnexpectedReplies(ledger);
    EXPECT_GT(ledger.errors[c.store_text], 0u);
    if (c.fails_every_write) {
      EXPECT_EQ(ledger.acked_in_phase[kAllFail], 0u);
      // Reads are served while no write gets through.
      EXPECT_GT(ledger.read_in_phase[kAllFail], 0u);
    }
    // The same process writes again, and all that it acknowledged is on the disk.
    EXPECT_GT(ledger.acked_in_phase[kCleared], 0u);
    EXPECT_GT(ledger.reads, 0u);
    injected = disk.Command("counts");
    disk.CutPower(app, /*tear=*/true, std::random_device{}());
    // Nothing on standard error: no diagnostics, no sanitizer report.
    EXPECT_EQ(app.Err(), "");
  }
  e2e::CheckSurvivors(db_file, ledger);
  Ledvar app(disk.Options({{"DB_PATH", db_file}}));
  e2e::ExpectCleanStart(app);
  std::printf(
      "disk faults: %s: %zu writes acknowledged, %zu failed with \"%s\", %zu reads; disk: %s\n",
      c.kind, ledger.Acknowledged(), ledger.errors[c.store_text], c.store_text, ledger.reads,
      injected.c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DiskFaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.kind); });

// A tmpfs of its own, unmounted (lazily, so a busy one goes too) when the test ends.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& size) : dir_(TempDir("ledvar-full")) {
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~Tmpfs() {
    if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
    ::rmdir(dir_.c_str());
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& Error() const { return error_; }  // why it could not be mounted

 private:
  std::string dir_;
  std::string error_;
};

// Writes a file until the disk has no room left for a single page; its size.
size_t FillDisk(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string page(4096, 'x');
  size_t written = 0;
  while (out.write(page.data(), static_cast<std::streamsize>(page.size())).flush()) {
    written += page.size();
  }
  return written;
}

TEST(FullDisk, WritesFailWhileTheDiskIsFullAndSucceedOnceSpaceIsFreed) {
  if (e2e::OnPostgres()) GTEST_SKIP() << "the full disk is the SQLite file's";
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a size-limited tmpfs needs root";
  // Room for the trail beside the figures: each write stores its entry too.
  const Tmpfs tmpfs("32m");
  if (!tmpfs.Error().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << tmpfs.Error();
  const std::string db_file = tmpfs.Dir() + "/ledvar.db";
  const std::string ballast = tmpfs.Dir() + "/ballast";
  Ledger ledger;
  ledger.write_errors = {"database or disk is full (13)"};
  ledger.fault_phases = {kAllFail, kClearing};
  size_t filled = 0;
  {
    Ledvar app({.env = {{"DB_PATH", db_file}}});
    {
      e2e::Traffic traffic(app.Port(), 0, ledger, /*readers=*/2);
      std::this_thread::sleep_for(300ms);
      ledger.phase = kAllFail;
      filled = FillDisk(ballast);
      // The log grows into the space last: the first failure can take a moment.
      for (int i = 0; i < 100; ++i) {
        {
          std::lock_guard lock(ledger.mu);
          if (ledger.errors["database or disk is full (13)"] >= 20) break;
        }
        std::this_thread::sleep_for(100ms);
      }
      ledger.phase = kClearing;
      ASSERT_EQ(::unlink(ballast.c_str()), 0);
      ledger.phase = kCleared;
      std::this_thread::sleep_for(500ms);
    }
    ExpectNoUnexpectedReplies(ledger);
    EXPECT_GT(filled, 0u);
    EXPECT_GT(ledger.errors["database or disk is full (13)"], 0u);
    EXPECT_GT(ledger.acked_in_phase[kCleared], 0u);
    EXPECT_GT(ledger.read_in_phase[kAllFail], 0u);
    EXPECT_EQ(app.Err(), "");
    app.Signal(SIGKILL);
    EXPECT_EQ(app.WaitExit(), 128 + SIGKILL);
  }
  Ledvar app({.env = {{"DB_PATH", db_file}}});
  e2e::ExpectCleanStart(app);
  e2e::CheckStore(db_file, ledger);
  std::printf("full disk: %zu writes acknowledged, %zu failed with \"%s\", %zu reads\n",
              ledger.Acknowledged(), ledger.errors["database or disk is full (13)"],
              "database or disk is full (13)", ledger.reads);
  app.Signal(SIGTERM);
  EXPECT_EQ(app.WaitExit(), 0);
}

}  // namespace
