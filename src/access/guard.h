// The key check in front of the routes: which routes need a key, what a key's role allows,
// and the 401 and 403 replies.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "access/keys.h"
#include "platform/http/message.h"

namespace ledvar::access {

// The route patterns that need a key: every route under /api/v1 but the health check's GET,
// every route under /api/v2, and /metrics. Static files hold no data and need none.
bool NeedsKey(std::string_view pattern);
// The route patterns that need an admin key: closing and reopening periods; approving a
// budget version, sending it back and reopening it.
bool NeedsAdmin(std::string_view pattern);

// Who a change is recorded as when keys are off.
inline constexpr std::string_view kAnonymous = "anonymous";

class Guard {
 public:
  explicit Guard(KeySet keys);

  // The keys from the next request on; requests under way keep the ones they began with.
  // Any thread.
  void Replace(KeySet keys);

  // The router's check (http::RouteCheck). Lets the request go on when the route needs no key,
  // or when it carries exactly one "Authorization: Bearer KEY" with a listed key whose role
  // allows the method: a read key GET and HEAD, a write key every method, an admin key besides the
  // routes of NeedsAdmin(). Otherwise writes 401 {"error":"unauthorized"} with WWW-Authenticate, or
  // 403 {"error":"forbidden: read-only key"}, and returns false. The key itself goes nowhere.
  bool Admit(http::ResponseWriter& w, const http::Request& r, std::string_view pattern) const;

  // The name of the request's key, or kAnonymous when it carries no listed one.
  std::string Actor(const http::Request& r) const;
  // Whether the request carries a listed admin key.
  bool IsAdmin(const http::Request& r) const;

 private:
  std::atomic<std::shared_ptr<const KeySet>> keys_;
};

// The key in an Authorization value "Bearer KEY" (the scheme in any case, the key a token68
// of RFC 7235), or empty when the value is not of that form.
std::string_view BearerKey(std::string_view authorization);

}  // namespace ledvar::access
