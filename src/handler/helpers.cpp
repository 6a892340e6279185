/*
 * Turns values, failures and CSV cells into replies, and reads an id from a request path. A
 * failure runs from WriteFailure, which settles status and text, to WriteError, which wraps the
 * message as JSON and sends it by way of SendEncoded like an ordinary reply. Encoding comes before
 * the status is written, so a value that cannot be encoded can still be answered as an error.
 */
#include "handler/helpers.h"

#include <charconv>
#include <map>
#include <system_error>

namespace ledvar::handler {

namespace detail {

void SendEncoded(http::ResponseWriter& w, int status, std::string& body, const Status& encoded) {
  if (!encoded) {
    WriteFailure(w, encoded.error(), "encode reply: ");
    return;
  }
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // The reply is usually empty so far; taking the buffer over spares copying a large body.
  if (w.Body().empty())
    w.Body().swap(body);
  else
    w.Write(body);
}

}  // namespace detail

CsvRows& CsvRows::Number(double v) {
  number_.clear();
  // A failed number leaves an empty cell, so the row keeps its column count; encoded_ changes only
  // while it still holds success, which keeps the first error.
  if (auto st = json::Append(number_, v); !st) {
    if (encoded_) encoded_ = std::unexpected(st.error());
    number_.clear();
  }
  w_.Value(number_);
  return *this;
}

CsvRows& CsvRows::Number(const std::optional<double>& v) {
  if (v) return Number(*v);
  w_.Value("");
  return *this;
}

CsvRows& CsvRows::Integer(int64_t v) {
  number_.clear();
  (void)json::Append(number_, v);  // an integer always encodes
  w_.Value(number_);
  return *this;
}

// The cut to 64 bytes comes first, then each byte is judged alone: "R&D" gives "R_D", and a
// two-byte UTF-8 letter gives "__".
std::string FileNamePart(std::string_view s) {
  std::string out(s.substr(0, 64));
  for (char& c : out) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) c = '_';
  }
  return out;
}

void StartCSV(http::ResponseWriter& w, std::string_view filename) {
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  // The name goes between the quotes unescaped, so variable parts must pass through FileNamePart
  // first.
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
}

void WriteCSV(http::ResponseWriter& w, std::string_view filename, std::string& body,
              const Status& encoded) {
  if (!encoded) return WriteError(w, 500, "encode reply: " + encoded.error().message);
  StartCSV(w, filename);
  w.WriteHeader(200);
  if (w.Body().empty())
    w.Body().swap(body);
  else
    w.Write(body);
}

void WriteError(http::ResponseWriter& w, int status, std::string_view message) {
  const std::map<std::string, std::string> reply{{"error", std::string(message)}};
  WriteJSON(w, status, reply);
}

int FailureStatus(const Error& e) {
  if (e.IsTooLarge()) return 413;
  if (e.IsClosed()) return 409;
  return e.IsInvalid() ? 400 : 500;
}

void WriteFailure(http::ResponseWriter& w, const Error& e, std::string_view prefix) {
  // A closed period's refusal reads the same on every route.
  if (prefix.empty() || e.IsClosed()) return WriteError(w, FailureStatus(e), e.message);
  WriteError(w, FailureStatus(e), Prefixed(prefix, e).message);
}

Result<int64_t> PathID(const http::Request& r, std::string_view name) {
  const std::string_view v = r.PathValue(name);
  // from_chars takes a '-' but not a '+', and nothing else may stand before the digits.
  const std::string_view digits = !v.empty() && (v[0] == '+' || v[0] == '-') ? v.substr(1) : v;
  if (digits.empty()) return Fail(ErrorKind::kInvalid, "invalid id");
  // Without this test "+-5" would lose its plus and then parse as -5.
  for (char c : digits)
    if (c < '0' || c > '9') return Fail(ErrorKind::kInvalid, "invalid id");
  // "-7" is parsed with its sign, "+7" as "7".
  const std::string_view text = v[0] == '-' ? v : digits;
  int64_t id = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), id);
  // The digits are already checked, so this catches overflow: 9223372036854775808 fails, while
  // -9223372036854775808 still fits.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size())
    return Fail(ErrorKind::kInvalid, "invalid id");
  return id;
}

}  // namespace ledvar::handler
