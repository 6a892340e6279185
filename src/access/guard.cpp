/*
 * Decides whether a request may reach its route. Admit() first asks whether the pattern needs a
 * key at all, then takes the bearer key from the one Authorization field, looks it up in the
 * current key set and holds its role against the method and the route. On refusal it has already
 * written the reply. IsAdmin() and Actor() repeat the extraction and lookup but write nothing. The
 * key set sits behind an atomic shared pointer, so Replace() can swap it while other threads
 * check.
 */
#include "access/guard.h"

namespace ledvar::access {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

void Unauthorized(http::ResponseWriter& w) {
  w.Header().Set("WWW-Authenticate", R"(Bearer realm="ledvar")");
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(401);
  w.Write("{\"error\":\"unauthorized\"}\n");
}

void Forbidden(http::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(403);
  w.Write(body);
}

// The key named by the request's one Authorization field, or empty.
std::string_view PresentedKey(const http::Request& r) {
  std::string_view authorization;
  int seen = 0;
  for (const auto& [name, value] : r.headers.Fields()) {
    if (EqualFold(name, "Authorization")) {
      authorization = value;
      ++seen;
    }
  }
  // Two keys in one request leave it unclear whose request it is.
  return seen == 1 ? BearerKey(authorization) : std::string_view{};
}

}  // namespace

bool NeedsKey(std::string_view pattern) {
  const size_t space = pattern.find(' ');
  const std::string_view method = pattern.substr(0, space);
  const std::string_view path =
      space == std::string_view::npos ? std::string_view{} : pattern.substr(space + 1);
  if (path == "/metrics") return true;
  if (StartsWith(path, "/api/v2/")) return true;
  if (!StartsWith(path, "/api/v1/") && path != "/api/v1") return false;
  // The exemption needs both parts: "GET /api/v1/health" gives false, "POST /api/v1/health" gives
  // true.
  return !(method == "GET" && path == "/api/v1/health");
}

std::string_view BearerKey(std::string_view v) {
  constexpr std::string_view kScheme = "Bearer";
  // Asking for more than the scheme's length leaves at least one character, which front() below
  // relies on.
  if (v.size() <= kScheme.size() || !EqualFold(v.substr(0, kScheme.size()), kScheme)) return {};
  v.remove_prefix(kScheme.size());
  if (v.front() != ' ') return {};
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  size_t n = 0;
  while (n < v.size() && IsTokenChar(v[n])) ++n;
  if (n == 0) return {};
  size_t end = n;
  while (end < v.size() && v[end] == '=') ++end;
  // Nothing may follow the padding: for "a=b" n is 1, end is 2 and the size 3, so the value is
  // refused.
  if (end != v.size()) return {};
  return v;
}

Guard::Guard(KeySet keys) : keys_(std::make_shared<const KeySet>(std::move(keys))) {}

void Guard::Replace(KeySet keys) {
  keys_.store(std::make_shared<const KeySet>(std::move(keys)));
}

bool Guard::Admit(http::ResponseWriter& w, const http::Request& r, std::string_view pattern) const {
  if (!NeedsKey(pattern)) return true;
  const std::string_view key = PresentedKey(r);
  // Holding the pointer keeps this set alive to the end of the call, even if Replace() runs
  // meanwhile.
  const auto keys = keys_.load();
  const auto role = key.empty() ? std::nullopt : keys->Find(key);
  if (!role) {
    Unauthorized(w);
    return false;
  }
  // Methods compare exactly, so "get" counts as a write here.
  if (*role == Role::kRead && r.method != "GET" && r.method != "HEAD") {
    Forbidden(w, "{\"error\":\"forbidden: read-only key\"}\n");
    return false;
  }
  if (*role != Role::kAdmin && NeedsAdmin(pattern)) {
    Forbidden(w, "{\"error\":\"forbidden: admin key required\"}\n");
    return false;
  }
  return true;
}

bool NeedsAdmin(std::string_view pattern) {
  // These must equal the router's pattern text, placeholder names included; a route renamed only
  // there would stop asking for an admin key.
  return pattern == "POST /api/v2/periods/{year}/{period}/close" ||
         pattern == "POST /api/v2/periods/{year}/{period}/reopen" ||
         pattern == "POST /api/v2/approvals/{year}/{version}/approve" ||
         pattern == "POST /api/v2/approvals/{year}/{version}/return" ||
         pattern == "POST /api/v2/approvals/{year}/{version}/reopen";
}

bool Guard::IsAdmin(const http::Request& r) const {
  const std::string_view key = PresentedKey(r);
  const auto keys = keys_.load();
  const auto role = key.empty() ? std::nullopt : keys->Find(key);
  return role == Role::kAdmin;
}

std::string Guard::Actor(const http::Request& r) const {
  const std::string_view key = PresentedKey(r);
  const auto keys = keys_.load();
  // The entry lives inside the set, so `keys` must stay in scope until the name is copied.
  const KeySet::Entry* e = key.empty() ? nullptr : keys->Match(key);
  return e ? e->name : std::string(kAnonymous);
}

}  // namespace ledvar::access
