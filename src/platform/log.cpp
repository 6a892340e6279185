/*
 * Turns each log call into one line of JSON and writes it to a file descriptor. Logger::Log builds
 * the whole line in a local string, with AppendLogString escaping the message, keys and values,
 * and takes the lock only for WriteAll. That lock is shared by all Loggers in the process, so two
 * of them on one descriptor do not mix their lines either.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include "platform/ascii.h"
#include "platform/mutex.h"
#include "platform/utf8.h"

namespace ledvar {
namespace {

// Lines from different threads must not interleave; the lock is the log's own so that no
// caller's lock is ever held across a write.
Mutex& WriteMutex() {
  // Built on first use, which the language makes thread-safe, so logging during static
  // initialization finds it ready.
  static Mutex mu;
  return mu;
}

std::chrono::seconds LocalOffset(TimePoint t) {
  // Floor, not truncation: half a second before the epoch belongs to second -1, not 0.
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  // Without a local time the offset is zero, and the line carries UTC.
  if (localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

void WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would take nothing again: the line is lost, not retried.
    if (n <= 0) return;
    // After a short write the next round sends only what is left.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void AppendLogString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const utf8::Decoded d = utf8::Decode(s.substr(i));
      // The width tells an invalid byte from a genuine U+FFFD in the text, which is three bytes
      // long and is copied as it stands.
      if (d.rune == utf8::kReplacement && d.width == 1) {
        out += "\\ufffd";
      } else if (d.rune == 0x2028) {
        out += "\\u2028";
      } else if (d.rune == 0x2029) {
        out += "\\u2029";
      } else {
        out.append(s.substr(i, d.width));
      }
      i += d.width;
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kLowerHexDigits[b >> 4]);
          out.push_back(kLowerHexDigits[b & 0xf]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
    ++i;
  }
  out.push_back('"');
}

Logger::Logger(int fd, Clock now) : fd_(fd), now_(std::move(now)) {
  if (!now_) {
    now_ = [] {
      return std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now());
    };
  }
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  // Read once, so that the offset is the one in force at the very instant printed.
  const TimePoint t = now_();
  std::string line;
  line.reserve(96 + msg.size());
  line += R"({"time":")";
  rfc3339::Append(line, t, LocalOffset(t));
  line += R"(","level":)";
  line += level == LogLevel::kInfo ? "\"INFO\"" : "\"ERROR\"";
  line += ",\"msg\":";
  AppendLogString(line, msg);
  for (const LogAttr& a : attrs) {
    line.push_back(',');
    AppendLogString(line, a.key);
    line.push_back(':');
    AppendLogString(line, a.value);
  }
  line += "}\n";

  MutexLock lock(WriteMutex());
  WriteAll(fd_, line);
}

}  // namespace ledvar
