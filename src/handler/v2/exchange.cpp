/*
 * Answers one API request and logs its outcome when the Call is destroyed. The constructor settles
 * the request id; handlers then reply through SendJson(), NotModified() or the failure methods,
 * where Failure() and Invalid() choose a status and end in Problem(), which builds the JSON body.
 * logged_ links reply and log: the client may get a fixed text while the destructor logs the
 * message kept there. The destructor still reads the response and the request, so both must
 * outlive the Call. What fails later goes through a LateFailure, which holds its own copies.
 */
#include "handler/v2/exchange.h"

#include <random>

#include "platform/json/writer.h"

namespace ledvar::handler::v2 {
namespace {

struct Kind {
  std::string_view type;
  std::string_view title;
};

// A status without a case here gets the "internal" type and title, although Problem() still sends
// its real number. A new status therefore needs its own case.
Kind KindOf(int status) {
  switch (status) {
    case 400:
      return {"urn:ledvar:problem:unreadable", "The request cannot be read"};
    case 403:
      return {"urn:ledvar:problem:forbidden", "The key may not change this resource"};
    case 404:
      return {"urn:ledvar:problem:not-found", "No such resource"};
    case 409:
      return {"urn:ledvar:problem:conflict", "The request conflicts with what is stored"};
    case 412:
      return {"urn:ledvar:problem:precondition-failed", "The resource has changed"};
    case 413:
      return {"urn:ledvar:problem:too-large", "The request is too large"};
    case 415:
      return {"urn:ledvar:problem:unsupported-media-type", "The body's media type is not accepted"};
    case 422:
      return {"urn:ledvar:problem:invalid", "The request is invalid"};
    case 503:
      return {"urn:ledvar:problem:unavailable", "The service cannot answer now"};
    default:
      return {"urn:ledvar:problem:internal", "Internal error"};
  }
}

// The id is echoed in a reply header and written to the log, so only a short list of characters
// passes: no spaces, quotes or line breaks. The ranges are plain ASCII, so bytes above 127 fail
// whether char is signed or not. 64 characters pass, 65 do not.
bool SaneRequestId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Decides only whether a successful request is logged; any method but GET and HEAD counts as a
// write.
bool IsWrite(std::string_view method) {
  return method != "GET" && method != "HEAD";
}

}  // namespace

// Each of two 64-bit draws fills 16 digits, lowest four bits first, so a draw ending in 0x2f
// begins its half with "f2". The generator is per thread, so no lock is needed.
std::string NewRequestId() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (int half = 0; half < 2; ++half) {
    uint64_t v = gen();
    for (int i = 0; i < 16; ++i) {
      id[half * 16 + i] = kHex[v & 0xf];
      v >>= 4;
    }
  }
  return id;
}

Call::Call(http::ResponseWriter& w, http::Request& r, const Logger* log) : w(w), r(r), log_(log) {
  const std::string_view given = r.headers.Get("X-Request-Id");
  id_ = SaneRequestId(given) ? std::string(given) : NewRequestId();
  // Set before any handler code runs, so that a 304 or a problem carries the id as well.
  w.Header().Set("X-Request-Id", id_);
}

// Copies the strings, since the request may be gone when the failure comes; the logger is kept as
// a pointer and must still exist then. Call this after the status is written, or the log line will
// show an earlier one.
LateFailure Call::Late() const {
  LateFailure f;
  f.log_ = log_;
  f.id_ = id_;
  f.method_ = r.method;
  f.path_ = r.path;
  f.status_ = w.Status();
  return f;
}

void LateFailure::Note(const Error& e) const {
  if (log_ == nullptr) return;
  log_->Error("api request failed", {{"request_id", id_},
                                     {"method", method_},
                                     {"path", path_},
                                     {"status", std::to_string(status_)},
                                     {"error", e.message}});
}

Call::~Call() {
  if (log_ == nullptr) return;
  const int status = w.Status();
  const std::string code = std::to_string(status);
  // cut_off_ covers a reply that broke off after its 200 was set: it is logged as an error with
  // status 200. A successful GET or HEAD matches no branch and leaves no line.
  if (status >= 500 || cut_off_) {
    log_->Error("api request failed", {{"request_id", id_},
                                       {"method", r.method},
                                       {"path", r.path},
                                       {"status", code},
                                       {"error", logged_}});
  } else if (status >= 400) {
    log_->Info("api request refused", {{"request_id", id_},
                                       {"method", r.method},
                                       {"path", r.path},
                                       {"status", code},
                                       {"detail", logged_}});
  } else if (IsWrite(r.method)) {
    log_->Info("api write",
               {{"request_id", id_}, {"method", r.method}, {"path", r.path}, {"status", code}});
  }
}

void Call::Problem(int status, std::string_view detail, const std::vector<InputError>& errors,
                   std::string_view extra_members) {
  // The first message wins. Failure() stores the internal message before calling here with a fixed
  // text, and this line must not replace it.
  if (logged_.empty()) logged_ = detail;
  const Kind k = KindOf(status);
  std::string body;
  body.append("{\"type\":");
  json::detail::AppendString(body, k.type);
  body.append(",\"title\":");
  json::detail::AppendString(body, k.title);
  body.append(",\"status\":");
  json::detail::AppendInt(body, status);
  body.append(",\"detail\":");
  json::detail::AppendString(body, detail);
  body.append(",\"request_id\":");
  json::detail::AppendString(body, id_);
  if (!errors.empty()) {
    body.append(",\"errors\":[");
    for (size_t i = 0; i < errors.size(); ++i) {
      const InputError& e = errors[i];
      if (i > 0) body.push_back(',');
      body.push_back('{');
      // One kind of place is given for each error: a line if there is one, then a parameter, else
      // the pointer. AtLine(7, 0, ...) gives "line":7 without a column. An empty pointer is still
      // written, as in JSON Pointer it means the whole body.
      if (e.line > 0) {
        body.append("\"line\":");
        json::detail::AppendInt(body, e.line);
        if (e.column > 0) {
          body.append(",\"column\":");
          json::detail::AppendInt(body, e.column);
        }
      } else if (!e.parameter.empty()) {
        body.append("\"parameter\":");
        json::detail::AppendString(body, e.parameter);
      } else {
        body.append("\"pointer\":");
        json::detail::AppendString(body, e.pointer);
      }
      body.append(",\"detail\":");
      json::detail::AppendString(body, e.detail);
      body.push_back('}');
    }
    body.push_back(']');
  }
  // Appended unchecked, so it must be empty or begin with a comma and hold complete members.
  body.append(extra_members);
  body.append("}\n");
  w.Header().Set("Content-Type", "application/problem+json");
  if (status == 503) w.Header().Set("Retry-After", "1");
  w.WriteHeader(status);
  // Replaces the body, so anything a handler had put there is dropped.
  w.Body() = std::move(body);
}

void Call::Failure(const Error& e) {
  switch (e.kind) {
    case ErrorKind::kInvalid:
      return Problem(422, e.message);
    case ErrorKind::kNotFound:
      return Problem(404, e.message);
    case ErrorKind::kConflict:
    case ErrorKind::kClosed:
      return Problem(409, e.message);
    case ErrorKind::kConstraint:
      // The store's own wording goes to the log only; the client gets a general sentence. The
      // plain conflict above passes its message on.
      logged_ = e.message;
      return Problem(409, "the request conflicts with a stored record");
    case ErrorKind::kPrecondition:
      return Problem(412, e.message);
    case ErrorKind::kForbidden:
      return Problem(403, e.message);
    case ErrorKind::kTooLarge:
      return Problem(413, e.message);
    case ErrorKind::kBusy:
      logged_ = e.message;
      return Problem(503, "the store is busy; retry after a moment");
    case ErrorKind::kUnavailable:
      logged_ = e.message;
      return Problem(503, "the store cannot be reached; retry after a moment");
    case ErrorKind::kCancelled:
      logged_ = e.message;
      return Problem(503, "the request was cancelled before it completed");
    case ErrorKind::kIO:
    case ErrorKind::kInternal:
      break;
  }
  // Reached by the two kinds that break, and by any kind that has no case.
  logged_ = e.message;
  Problem(500, "an internal error stopped the request; the service's log names its request id");
}

void Call::Invalid(const std::vector<InputError>& errors) {
  const std::string detail = errors.size() == 1
                                 ? "the request has 1 problem"
                                 : "the request has " + std::to_string(errors.size()) + " problems";
  Problem(422, detail, errors);
}

void Call::SendJson(int status, std::string& body) {
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // Swapping avoids a copy, but leaves the caller's string with the response's former body, so it
  // should not be used afterwards.
  w.Body().swap(body);
}

// When this returns true the reply is complete and the handler must not write a body.
bool Call::NotModified(const std::string& tag) {
  const std::string_view field = r.headers.Get("If-None-Match");
  if (field.empty()) return false;
  for (const std::string& t : ParseTags(field)) {
    // The comparison is weak, as HTTP asks for If-None-Match: for the tag "a1" in its quotes, both
    // "a1" and W/"a1" match.
    if (t == "*" || t == tag || t == "W/" + tag) {
      w.Header().Set("ETag", tag);
      w.WriteHeader(304);
      return true;
    }
  }
  return false;
}

// Nullopt means no condition was sent. A field that holds no readable tag gives an empty list
// instead, which is a condition that nothing meets, so callers must keep the two apart.
std::optional<std::vector<std::string>> Call::IfMatch() const {
  if (!r.headers.Has("If-Match")) return std::nullopt;
  return ParseTags(r.headers.Get("If-Match"));
}

// Reads W/"a", "b,c", x as the two tags W/"a" and "b,c": a comma inside quotes belongs to the tag,
// and the bare x is skipped.
std::vector<std::string> ParseTags(std::string_view field) {
  std::vector<std::string> tags;
  size_t i = 0;
  while (i < field.size()) {
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t' || field[i] == ',')) ++i;
    if (i >= field.size()) break;
    size_t start = i;
    if (field[i] == '*') {
      tags.emplace_back("*");
      ++i;
      continue;
    }
    // start stays on the W, so the prefix is part of the tag that is kept.
    if (field.substr(i, 2) == "W/") i += 2;
    if (i < field.size() && field[i] == '"') {
      const size_t close = field.find('"', i + 1);
      // A quote that is never closed ends the reading; the tags found before it are still
      // returned.
      if (close == std::string_view::npos) break;
      tags.emplace_back(field.substr(start, close + 1 - start));
      i = close + 1;
    } else {
      // Not a tag: skipped to the next comma, so that it matches nothing.
      while (i < field.size() && field[i] != ',') ++i;
    }
  }
  return tags;
}

}  // namespace ledvar::handler::v2
