/*
 * Decides whether a request target has an accepted form and cuts it into path and query, with
 * nothing decoded. SplitRequestTarget() tries the forms in turn and asks ValidHost() only for
 * CONNECT, whose result has an empty path and query.
 */
#include "platform/http/target.h"

#include "platform/ascii.h"

namespace ledvar::http {
namespace {

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: "%4" fails because i + 2 equals its size of 2, while
    // "%41" passes.
    if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// "scheme://" with a scheme of RFC 3986 characters; returns the length of the prefix, or 0.
size_t SchemePrefix(std::string_view t) {
  if (t.empty() || !IsAsciiAlpha(t[0])) return 0;
  size_t i = 1;
  while (i < t.size() &&
         (IsAsciiAlpha(t[i]) || IsAsciiDigit(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.'))
    ++i;
  if (t.substr(i, 3) != "://") return 0;
  return i + 3;
}

}  // namespace

std::optional<SplitTarget> SplitRequestTarget(std::string_view method, std::string_view target) {
  if (target == "*") return SplitTarget{"*", ""};
  std::string_view rest;
  if (!target.empty() && target[0] == '/') {
    rest = target;
  } else if (size_t p = SchemePrefix(target); p > 0) {
    // Absolute form: the host is ignored, the path starts at the first '/' or '?' after it.
    size_t end = target.find_first_of("/?", p);
    rest = end == std::string_view::npos ? std::string_view{} : target.substr(end);
  } else if (method == "CONNECT" && ValidHost(target) && !target.empty()) {
    return SplitTarget{};
  } else {
    return std::nullopt;
  }
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  // Only the path's escapes are checked: "/a?b%zz" is accepted and its query kept as it came.
  if (!ValidEscapes(path)) return std::nullopt;
  SplitTarget out;
  out.path = std::string(path);
  if (q != std::string_view::npos) out.raw_query = std::string(rest.substr(q + 1));
  return out;
}

bool ValidHost(std::string_view host) {
  for (char c : host) {
    if (IsAsciiAlpha(c) || IsAsciiDigit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':  // unreserved
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':  // sub-delims
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '%':  // port, IP literal, zone
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace ledvar::http
