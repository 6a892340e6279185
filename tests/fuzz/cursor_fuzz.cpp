// The paging cursors of the v2 collections: the cursor a page gives, read back from a query
// and from the next page's Link, and any text offered as a cursor.
//
// The first byte is the collection's kind and the rest of the input serves three ways: as the
// key of the last record listed, whose cursor must lead back to that key, through the query
// and through the Link; as a raw query, whose Link to the next page keeps its parameters and
// only the bytes a URI allows; and as a cursor sent by a client, which is read only when it
// is the very text the encoder gives for the key it names.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "handler/v2/input.h"
#include "platform/http/message.h"

namespace {

using namespace ledvar;
using handler::v2::InputError;
using handler::v2::Params;

[[noreturn]] void Fault(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "cursor fuzz: %.*s\n  %.*s\n", int(what.size()), what.data(),
               int(detail.size()), detail.data());
  std::abort();
}

// The page a query asks for, and how many problems reading it gave.
struct Asked {
  handler::v2::PageRequest page;
  size_t problems = 0;
};

Asked Ask(std::string_view raw_query, char kind) {
  std::vector<InputError> errors;
  Params q(raw_query, errors);
  Asked a;
  a.page = handler::v2::ReadPage(q, kind);
  a.problems = errors.size();
  return a;
}

// A cursor made for `key` leads back to it, from the query and from the next page's Link.
void CheckRoundTrip(char kind, std::string_view key, std::string_view raw_query) {
  const std::string cursor = handler::v2::MakeCursor(kind, key);
  for (char c : cursor) {
    const bool url_safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!url_safe) Fault("a cursor needs escaping in a URL", cursor);
  }
  const Asked direct = Ask("cursor=" + cursor, kind);
  if (direct.problems != 0 || direct.page.after != key)
    Fault("a cursor does not lead back to its key", cursor);
  if (Ask("cursor=" + cursor, char(kind ^ 1)).problems != 1)
    Fault("a cursor read by another collection", cursor);

  http::Request r;
  r.path = "/api/v2/budgets";
  r.raw_query = std::string(raw_query);
  const std::string link = handler::v2::NextLink(r, cursor);
  const std::string front = "<" + r.path + "?";
  constexpr std::string_view kBack = ">; rel=\"next\"";
  if (!link.starts_with(front) || !link.ends_with(kBack)) Fault("a Link out of shape", link);
  const std::string_view next =
      std::string_view(link).substr(front.size(), link.size() - front.size() - kBack.size());
  // RFC 3986's query: unreserved, sub-delims, ':', '@', '/', '?' and percent escapes (a '%'
  // the client sent without its two digits stays, so that the query decodes as it did).
  constexpr std::string_view kQueryBytes = "-._~!$&'()*+,;=:@/?%";
  for (char c : next) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    kQueryBytes.find(c) != std::string_view::npos;
    if (!ok) Fault("a byte a URI's query does not allow in a Link", link);
  }
  // The next page is the same query but for its cursor, which is the new one.
  std::vector<InputError> before_errors, after_errors;
  Params before(raw_query, before_errors), after(next, after_errors);
  // The cursors left behind may have been undecodable; nothing else may change.
  auto others = [](const std::vector<InputError>& errors) {
    return std::count_if(errors.begin(), errors.end(),
                         [](const InputError& e) { return e.parameter != "cursor"; });
  };
  if (others(before_errors) != others(after_errors))
    Fault("the Link's query decodes otherwise", link);
  for (std::string_view name : {"limit", "year", "dept", "version", ""}) {
    if (before.Get(name) != after.Get(name)) Fault("the Link changed a parameter", link);
  }
  if (after.Get("cursor") != cursor) Fault("the Link does not carry the cursor", link);
  const Asked followed = Ask(next, kind);
  if (followed.page.after != key) Fault("the Link's cursor does not lead back to its key", link);
}

// A client's text read as a cursor: accepted only as the encoder's own text for its key.
// The text may hold more parameters, and more cursors, of its own.
void CheckOffered(char kind, std::string_view text) {
  std::vector<InputError> errors;
  Params q("cursor=" + std::string(text), errors);
  const size_t undecodable = errors.size();
  const auto page = handler::v2::ReadPage(q, kind);
  bool refused = false;
  for (size_t i = undecodable; i < errors.size(); ++i) refused |= errors[i].parameter == "cursor";
  const auto given = q.Get("cursor");
  if (refused || !given) {
    if (!page.after.empty()) Fault("a refused or absent cursor gave a position", text);
    return;
  }
  if (handler::v2::MakeCursor(kind, page.after) != *given)
    Fault("a cursor accepted that the encoder does not make", *given);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char kind = static_cast<char>(data[0]);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Every key a collection pages by (a code, an id) has a byte at least.
  if (!rest.empty()) CheckRoundTrip(kind, rest, rest);
  CheckOffered(kind, rest);
  return 0;
}
