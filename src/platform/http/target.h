// Checks on a request's target and Host header that the server makes before any handler sees
// the request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ledvar::http {

struct SplitTarget {
  std::string path;       // percent-escapes kept
  std::string raw_query;  // after the first '?'
};

// Splits an origin-form ("/a?b"), absolute-form ("http://host/a?b") or "*" target, or the
// authority-form of CONNECT. Returns nullopt for any other form and for a path holding a '%'
// that is not followed by two hexadecimal digits.
std::optional<SplitTarget> SplitRequestTarget(std::string_view method, std::string_view target);

// True when the value can be a host with an optional port: RFC 3986 host characters only.
// An empty value is valid.
bool ValidHost(std::string_view host);

}  // namespace ledvar::http
