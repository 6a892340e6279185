// One request to the client API: its request id, the problem details its failures are
// answered with, and the log line of its failure or write. Every reply of the API goes
// through here, so every one carries X-Request-Id and a failure reads the same on each route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/etag.h"
#include "platform/error.h"
#include "platform/http/message.h"
#include "platform/log.h"

namespace ledvar::handler::v2 {

// One problem of a request's input, where it was found: a JSON Pointer into the body, a
// query parameter, or a line and column of a CSV body.
struct InputError {
  std::string pointer;
  std::string parameter;
  int64_t line = 0;  // 1-based; 0 when the input is no CSV
  int64_t column = 0;
  std::string detail;
};

inline InputError AtPointer(std::string pointer, std::string detail) {
  InputError e;
  e.pointer = std::move(pointer);
  e.detail = std::move(detail);
  return e;
}
inline InputError AtParameter(std::string parameter, std::string detail) {
  InputError e;
  e.parameter = std::move(parameter);
  e.detail = std::move(detail);
  return e;
}
inline InputError AtLine(int64_t line, int64_t column, std::string detail) {
  InputError e;
  e.line = line;
  e.column = column;
  e.detail = std::move(detail);
  return e;
}

// A new request id: 32 random hex digits.
std::string NewRequestId();

// The log line of a reply that fails after its handler returned (a later part of a reply
// left to ResponseWriter::Continue()), as the exchange's own would have said it; it outlives
// the Call it came from.
class LateFailure {
 public:
  // The reply is cut off: "api request failed" with its status and the failure.
  void Note(const Error& e) const;

 private:
  friend class Call;
  const Logger* log_ = nullptr;
  std::string id_, method_, path_;
  int status_ = 200;
};

class Call {
 public:
  // Takes the client's X-Request-Id when it is sane (1 to 64 ASCII letters, digits, '-',
  // '_', '.', ':'), else makes a new one, and sets it on the reply.
  Call(http::ResponseWriter& w, http::Request& r, const Logger* log);
  // Writes the exchange's log line: every failure and every write names the request id.
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  http::ResponseWriter& w;
  http::Request& r;
  const std::string& RequestId() const { return id_; }

  // application/problem+json with type, title, status, detail, request_id and, when given,
  // errors, then `extra_members` as written (",\"name\":value..."). 503 adds Retry-After.
  void Problem(int status, std::string_view detail, const std::vector<InputError>& errors = {},
               std::string_view extra_members = {});
  // The reply of a failure by its kind: invalid 422, not found 404, conflict and the store's
  // constraint 409, precondition 412, too large 413, busy, unavailable and cancelled 503, the
  // rest 500. The texts of 500 and 503 are fixed: the store's message goes to the log only.
  void Failure(const Error& e);
  // A failure after part of the reply was sent: logged as the exchange's failure; the
  // caller cuts the reply off.
  void NoteFailure(const Error& e) {
    logged_ = e.message;
    cut_off_ = true;
  }
  // For a failure once the handler has returned, with the reply's status as it stands.
  LateFailure Late() const;
  // 422 with these input errors.
  void Invalid(const std::vector<InputError>& errors);

  // 200/201 with the record's JSON form and its ETag.
  template <class T>
  void Item(int status, const T& record) {
    w.Header().Set("ETag", model::ETagOf(record));
    Json(status, record);
  }
  // A reply of JSON, or the 500 problem when it cannot be encoded.
  template <class T>
  void Json(int status, const T& value) {
    std::string body;
    if (auto st = json::Append(body, value); !st) return Failure(st.error());
    SendJson(status, body);
  }
  void SendJson(int status, std::string& body);

  // If-None-Match names this tag (or "*"): answers 304 with the tag and returns true.
  bool NotModified(const std::string& tag);
  // The tags of If-Match, or nullopt without the field.
  std::optional<std::vector<std::string>> IfMatch() const;

 private:
  const Logger* log_;
  std::string id_;
  std::string logged_;  // the failure's own message, for the log
  bool cut_off_ = false;
};

// The entity tags of a list field as If-Match and If-None-Match carry them; weak tags
// ("W/...") keep their prefix and so never equal a strong one.
std::vector<std::string> ParseTags(std::string_view field);

}  // namespace ledvar::handler::v2
