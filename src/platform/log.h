// The service's log: one JSON object per line, written whole in a single write(2) at the
// moment of logging. Members: "time" (RFC 3339 in the local zone), "level", "msg", then the
// attributes in the order given. Safe for use from any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/rfc3339.h"

namespace ledvar {

// One attribute of a log line: a key and its text; an error is written as its message.
struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(v) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogAttr(std::string_view k, const Error& e) : key(k), value(e.message) {}

  std::string_view key;
  std::string_view value;
};

enum class LogLevel { kInfo, kError };

class Logger {
 public:
  using Clock = std::function<TimePoint()>;

  // Writes to `fd` (standard output in the service). `now` supplies the time of each line;
  // by default the system clock.
  explicit Logger(int fd = 1, Clock now = {});

  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, msg, attrs);
  }
  // Formats and writes one line. A failed write is ignored: the log must never stop the
  // service.
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const;

 private:
  int fd_;
  Clock now_;
};

// Appends `s` as a JSON string in the log's escaping: quote, backslash and controls escaped,
// U+2028/U+2029 escaped, each invalid UTF-8 byte as \ufffd; nothing HTML-specific.
void AppendLogString(std::string& out, std::string_view s);

}  // namespace ledvar
