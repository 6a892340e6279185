// What a handler sees of one HTTP exchange: the request and the writer of its reply.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"

namespace ledvar::http {

// Header fields in order of insertion; names compare without regard to ASCII case.
class Headers {
 public:
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // The first value of the field, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  void clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;     // as received, case kept
  std::string target;     // the raw request target
  std::string path;       // the target's path, percent-escapes kept
  std::string rawQuery;   // the text after the first '?', empty when none
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;

  // The body: at most kMaxBody bytes. bodyTruncated tells that more bytes followed; the
  // server has read and discarded them.
  std::string body;
  bool bodyTruncated = false;

  // Ends when the client's connection closes while the handler runs, or when it returns.
  Context ctx = Context::background();

  // Decoded values of the matched route's wildcards, set by the router.
  std::vector<std::pair<std::string, std::string>> pathValues;
  // The decoded value of a wildcard, or empty when the route has none of that name.
  std::string_view pathValue(std::string_view name) const {
    for (const auto& [k, v] : pathValues)
      if (k == name) return v;
    return {};
  }
};

inline constexpr size_t kMaxBody = 1 << 20;

// Collects one reply. The status is fixed by the first writeHeader() or write(); a write
// without a status means 200. The server frames and sends the reply when the handler returns.
class ResponseWriter {
 public:
  Headers& header() { return headers_; }
  void writeHeader(int status) {
    if (!statusWritten_) {
      status_ = status;
      statusWritten_ = true;
    }
  }
  void write(std::string_view bytes) {
    writeHeader(200);
    body_.append(bytes);
  }

  int status() const { return status_; }
  bool statusWritten() const { return statusWritten_; }
  const Headers& headers() const { return headers_; }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;
  int status_ = 200;
  bool statusWritten_ = false;
  std::string body_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error reply: Content-Length removed, Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options "nosniff", the status, the message and a newline.
void textError(ResponseWriter& w, int status, std::string_view message);

}  // namespace ledvar::http
