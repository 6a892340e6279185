/*
 * Logs into pipes and compares the bytes that come out, with a fixed clock and time zone wherever
 * the exact time matters. Pipe offers two ways of reading: Drain() for lines already written, and
 * ReadAll() for a reader running alongside the writers. Escaping is also tested directly on
 * AppendLogString(). The last two tests deal with threads sharing a logger and with failing
 * writes.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ledvar {
namespace {

using std::chrono::nanoseconds;

// 2026-03-20T13:05:09Z plus `ns`.
TimePoint At(int64_t ns) {
  // The large constant is whole seconds since the epoch, 1'774'011'909, followed by nine digits of
  // nanoseconds.
  return TimePoint(nanoseconds(1'774'011'909'000'000'000LL + ns));
}

// A pipe to log into, drained after the writes.
class Pipe {
 public:
  Pipe() {
    if (::pipe(fds_) != 0) ADD_FAILURE() << "pipe";
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds_[0]);
    // CloseWriteEnd() leaves -1 here, which prevents a second close from hitting a descriptor
    // number that has since been reused.
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int WriteEnd() const { return fds_[1]; }
  // Call it after the logging is done. The read end is non-blocking, so an empty pipe makes read()
  // fail and ends the loop even though the write end is still open.
  std::string Drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until the writer closes.
  std::string ReadAll() {
    ::fcntl(fds_[0], F_SETFL, 0);
    // With its flags cleared the descriptor blocks, so an empty pipe now means waiting, and read()
    // returns 0 once the write end is closed.
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void CloseWriteEnd() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Sets the process's zone for one test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied, because the setenv() below may invalidate the pointer getenv() returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    // A variable that was unset is removed again rather than left as an empty string. The tzset()
    // that follows makes the C library take up the restored zone.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Logger, WritesTheMembersInOrder) {
  ScopedTZ tz("UTC0");
  Pipe p;
  // 512'763'000 ns prints as .512763, as trailing zeros of the fraction are dropped.
  Logger log(p.WriteEnd(), [] { return At(512'763'000); });
  // LogAttr holds views; the temporary string lives until the end of this statement, long enough
  // for the call.
  log.Info("server starting", {{"port", "8080"}, {"db", std::string("ledvar.db")}});
  log.Error("failed to open database", {{"error", Error{"open sqlite: boom"}}});
  log.Info("shutting down gracefully");
  EXPECT_EQ(p.Drain(),
            "{\"time\":\"2026-03-20T13:05:09.512763Z\",\"level\":\"INFO\",\"msg\":\"server "
            "starting\",\"port\":\"8080\",\"db\":\"ledvar.db\"}\n"
            "{\"time\":\"2026-03-20T13:05:09.512763Z\",\"level\":\"ERROR\",\"msg\":\"failed to "
            "open database\",\"error\":\"open sqlite: boom\"}\n"
            "{\"time\":\"2026-03-20T13:05:09.512763Z\",\"level\":\"INFO\",\"msg\":\"shutting "
            "down gracefully\"}\n");
}

TEST(Logger, TimeIsInTheLocalZone) {
  struct Case {
    const char* tz;
    int64_t ns;
    const char* want;
  };
  // POSIX zone strings count hours west of Greenwich, so the sign is the reverse of the printed
  // offset: XYZ3 is -03:00 and turns 13:05:09 into 10:05:09.
  const std::vector<Case> cases = {
      {"UTC0", 0, "2026-03-20T13:05:09Z"},
      {"UTC0", 500'000'000, "2026-03-20T13:05:09.5Z"},
      {"UTC0", 1, "2026-03-20T13:05:09.000000001Z"},
      {"UTC0", 123'456'789, "2026-03-20T13:05:09.123456789Z"},
      {"IST-5:30", 0, "2026-03-20T18:35:09+05:30"},
      {"XYZ3", 250'000'000, "2026-03-20T10:05:09.25-03:00"},
      {"ABC11", 0, "2026-03-20T02:05:09-11:00"},
      {"DEF-14", 0, "2026-03-21T03:05:09+14:00"},  // the date follows the zone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // Set before logging and restored at the end of the iteration, so cases do not affect one
    // another.
    ScopedTZ tz(c.tz);
    Pipe p;
    const int64_t ns = c.ns;
    Logger(p.WriteEnd(), [ns] { return At(ns); }).Info("m");
    EXPECT_EQ(p.Drain(),
              std::string("{\"time\":\"") + c.want + "\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
  }
}

TEST(Logger, EscapesLikeTheLogNotLikeTheAPI) {
  // Unlike the JSON writer, the log leaves <, > and & alone and has no short form for backspace
  // and form feed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f", R"("\u0008\u000c")"},
      {"<a href='x'>&amp;</a>", "\"<a href='x'>&amp;</a>\""},
      {"/path", "\"/path\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // each byte on its own
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays as it is
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendLogString(out, in);
    EXPECT_EQ(out, want) << "input " << ::testing::PrintToString(in);
  }
}

TEST(Logger, KeysAreEscapedToo) {
  ScopedTZ tz("UTC0");
  Pipe p;
  Logger(p.WriteEnd(), [] { return At(0); }).Error("x\ny", {{"k\"", "v\xff"}});
  EXPECT_EQ(p.Drain(),
            "{\"time\":\"2026-03-20T13:05:09Z\",\"level\":\"ERROR\",\"msg\":\"x\\ny\","
            "\"k\\\"\":\"v\\ufffd\"}\n");
}

// Lines far larger than a pipe's atomic write must still arrive whole, one after another.
TEST(Logger, ConcurrentLinesDoNotInterleave) {
  Pipe p;
  std::string out;
  // Must run while the writers do: the values alone come to 8 * 40 * 20000 = 6.4 million bytes,
  // far more than a pipe normally holds, so the writers would otherwise block.
  std::thread reader([&] { out = p.ReadAll(); });
  {
    Logger log(p.WriteEnd());
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop goes on changing it; log is shared by reference
      // and outlives the threads, which are joined in this scope.
      writers.emplace_back([&log, t] {
        const std::string value(20000, static_cast<char>('a' + t));
        for (int i = 0; i < 40; ++i) log.Info("line", {{"v", value}});
      });
    }
    for (auto& w : writers) w.join();
  }
  // Comes after the writers have finished and before the reader is joined. Without it ReadAll()
  // never sees the end and the join hangs; out may be read only after that join.
  p.CloseWriteEnd();
  reader.join();

  size_t lines = 0, pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(out.data() + pos, nl - pos);
    // The marker is five characters long, hence the v + 5 below.
    size_t v = line.find("\"v\":\"");
    ASSERT_NE(v, std::string_view::npos);
    std::string_view value = line.substr(v + 5, 20000);
    // Each thread writes its own letter, so a second letter within a value means two lines were
    // mixed.
    EXPECT_EQ(value.find_first_not_of(value[0]), std::string_view::npos);
    EXPECT_EQ(line.substr(v + 5 + 20000), "\"}");
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 8u * 40u);
}

// A line that cannot be written is dropped at once, and the next one on a good descriptor
// goes out whole: the writer neither retries forever nor keeps the write lock.
TEST(Logger, WriteFailuresDropOnlyTheirLine) {
  const int closed = ::dup(STDERR_FILENO);
  ::close(closed);
  // The device opens normally but fails writes with ENOSPC, so the error arises in write() itself.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  for (int fd : {closed, full}) {
    Logger(fd).Error("nobody reads this", {{"error", "x"}});
    Pipe p;
    // Takes the same process-wide lock as the logger above, so a lock left held would hang here.
    Logger(p.WriteEnd()).Info("after", {});
    const std::string out = p.Drain();
    // Must stop the test on an empty result, since back() below needs at least one character.
    ASSERT_FALSE(out.empty()) << fd;
    // This logger uses the real clock, so only the message is compared.
    EXPECT_NE(out.find("\"msg\":\"after\""), std::string::npos) << fd << ": " << out;
    EXPECT_EQ(out.back(), '\n');
  }
  ::close(full);
}

}  // namespace
}  // namespace ledvar
