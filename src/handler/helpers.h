// Replies and request input shared by all handlers: JSON replies, the error reply, path
// identifiers and request bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/csv/writer.h"
#include "platform/error.h"
#include "platform/http/message.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace ledvar::handler {

namespace detail {
// Sends an encoded reply, or the 500 error reply when the encoding failed.
void SendEncoded(http::ResponseWriter& w, int status, std::string& body, const Status& encoded);
}  // namespace detail

// Replies with Content-Type "application/json" (replacing any earlier value), the status and
// the value's JSON form plus a newline as the body, in one write. A value that cannot be
// encoded (a non-finite number) is answered instead with status 500 and the error reply
// "encode reply: unsupported value: ..."; a failure never reads as success.
template <class T>
void WriteJSON(http::ResponseWriter& w, int status, const T& value) {
  std::string body;
  const Status encoded = json::Append(body, value);
  detail::SendEncoded(w, status, body, encoded);
}

// Rows of a CSV download. Numbers take the JSON replies' shortest form; a number that is
// not finite cannot be written, and the first such one is kept as the download's failure.
class CsvRows {
 public:
  explicit CsvRows(std::string& out, csv::WriterOptions options = {.guard_formulas = true})
      : w_(out, options) {}

  CsvRows& Text(std::string_view cell) {
    w_.Text(cell);
    return *this;
  }
  CsvRows& Number(double v);
  // Empty when absent.
  CsvRows& Number(const std::optional<double>& v);
  CsvRows& Integer(int64_t v);
  CsvRows& Flag(bool v) {
    w_.Value(v ? "true" : "false");
    return *this;
  }
  void End() { w_.EndRecord(); }

  // "encode reply: unsupported value: +Inf" for the first number that was not finite.
  const Status& Encoded() const { return encoded_; }

 private:
  csv::Writer w_;
  std::string number_;
  Status encoded_;
};

// A part of a download's file name: bytes other than ASCII letters, digits, '.', '_' and '-'
// become '_', and at most 64 are kept, so that no query text can break the header.
std::string FileNamePart(std::string_view s);

// Sets the fields of a CSV download named `filename` whose body the caller writes.
void StartCSV(http::ResponseWriter& w, std::string_view filename);

// Replies 200 with a CSV body as an attachment of this name (Content-Type
// "text/csv; charset=utf-8"), or with the 500 error reply when `encoded` failed.
void WriteCSV(http::ResponseWriter& w, std::string_view filename, std::string& body,
              const Status& encoded);

// Replies with the error reply {"error":"<message>"} and the status.
void WriteError(http::ResponseWriter& w, int status, std::string_view message);

// The status a failure is answered with: 400 for kind invalid, which only the reading of a
// request bears (its body, a path identifier, a handler's field test); 413 for kind too
// large, which only a bulk import past its limits bears; 500 for every other kind. Whatever a
// service or repository returns is 500, a missing record and a refused constraint included: no
// endpoint answers 404, 409 or 422 of its own.
int FailureStatus(const Error& e);

// The one place a failure becomes a reply: the error reply "<prefix><message>" with
// FailureStatus(e).
void WriteFailure(http::ResponseWriter& w, const Error& e, std::string_view prefix = {});

// The named path wildcard as a signed 64-bit decimal: an optional sign and one or more
// ASCII digits, nothing else. Fails with "invalid id", of kind invalid.
Result<int64_t> PathID(const http::Request& r, std::string_view name);

// Reads the request's body into a fresh record; fails with the JSON reader's fault message,
// "request body too large" when the value runs beyond the bytes the server kept, or the
// failed read's description when the body did not arrive whole in time. Every failure is of
// kind invalid: an unreadable body is the client's, answered with 400.
template <class T>
Status ReadBody(const http::Request& r, T& out) {
  if (!r.body_error.empty()) return Fail(ErrorKind::kInvalid, r.body_error);
  return json::Read(r.body, r.body_truncated, out);
}

}  // namespace ledvar::handler
