#include "platform/http/router.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "platform/ascii.h"
#include "platform/http/query.h"

namespace ledvar::http {
namespace {

// The segments of an absolute path: "/a/b/" gives "a", "b", "".
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  if (path.empty() || path.front() != '/') return segs;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    // With no slash left, substr(0, npos) takes the rest, so "/" gives one empty segment and not
    // none.
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

// Calls f with each segment of an absolute path, as SplitPath() gives them.
template <class F>
void ForEachSegment(std::string_view path, F f) {
  if (path.empty() || path.front() != '/') return;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    f(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

// Whether CleanPath() would leave the path as it is: rooted, no "." or ".." segment and no
// empty one but the last (a trailing slash). Checked first, since almost every path is.
bool IsClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  bool clean = true;
  bool empty_before = false;  // an empty segment that is not the last
  ForEachSegment(path, [&](std::string_view seg) {
    // The flag is looked at one segment late: in "/a//b" the empty segment sets it and "b" finds
    // it set, while in "/a/" the empty segment is the last and nothing follows to object.
    if (empty_before || seg == "." || seg == "..") clean = false;
    empty_before = seg.empty();
  });
  return clean;
}

bool IsWildcard(std::string_view seg) {
  // The size test keeps front() and back() off an empty segment and lets Dispatch() cut off two
  // braces without underflow.
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// Quotes are escaped as well because Redirect() puts the text inside a quoted attribute.
void AppendHTMLEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

// Header values must stay ASCII, so bytes beyond it that the client sent raw are escaped;
// and so is a backslash in the path, which browsers read as a slash: "/\evil.com" would
// send them to another host.
std::string EscapeForLocation(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const size_t query = s.find('?');
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && (c != '\\' || i > query)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kUpperHexDigits[b >> 4]);
      out.push_back(kUpperHexDigits[b & 0xf]);
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view location) {
  std::string url = EscapeForLocation(location);
  const bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Location", url);
  w.WriteHeader(301);
  if (get) {
    std::string body = "<a href=\"";
    AppendHTMLEscaped(body, url);
    body += "\">Moved Permanently</a>.\n\n";
    w.Write(body);
  }
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Works as a stack: ".." pops the latest kept segment, or does nothing at the root.
  // "/../..//a/../../b/" pushes "a", pops it, ignores the next "..", and ends with "b" alone,
  // giving "/b/".
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  // The one extra byte is for input without a leading slash, as "a/b" becomes "/a/b".
  out.reserve(path.size() + 1);
  for (std::string_view seg : kept) out.append("/").append(seg);
  // A received trailing slash is part of the resource's name and stays.
  if (out.empty() || path.back() == '/') out.push_back('/');
  return out;
}

void Router::Handle(std::string_view pattern, Handler handler) {
  // An empty FastHandler tests false in Dispatch(), which then goes straight to the handler.
  Handle(pattern, FastHandler{}, std::move(handler));
}

void Router::Handle(std::string_view pattern, FastHandler fast, Handler handler) {
  size_t space = pattern.find(' ');
  Route route;
  route.pattern = std::string(pattern);
  route.method = std::string(pattern.substr(0, space));
  std::string_view path = space == std::string_view::npos ? "" : pattern.substr(space + 1);
  for (std::string_view seg : SplitPath(path)) route.segments.emplace_back(seg);
  // Segments has room for kMaxSegments entries, so a longer route could not match. Throwing before
  // push_back leaves the table unchanged.
  if (route.segments.size() > kMaxSegments)
    throw std::invalid_argument("route has too many segments");
  route.fast = std::move(fast);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

// The path's segments, decoded: views of the path itself unless it holds an escape. A path
// longer than any route matches none and need not be kept.
struct Router::Segments {
  explicit Segments(std::string_view path) {
    const bool escaped = path.find('%') != std::string::npos;
    ForEachSegment(path, [&](std::string_view raw) {
      if (count == kMaxSegments) {
        too_long = true;
        return;
      }
      if (escaped) {
        // Decoding comes after splitting, so an escaped slash stays inside its segment: "1%2F2" is
        // the one value "1/2".
        auto d = PercentDecode(raw);
        // The server refuses malformed escapes before routing; should one get here, its
        // segment is compared as received.
        decoded.push_back(d ? std::move(*d) : std::string(raw));
      } else {
        segs[count] = raw;
      }
      ++count;
    });
    // The views are taken once decoded has stopped growing. A reallocation moves the strings, and
    // short ones may keep their characters inside the object, so earlier views could dangle.
    if (escaped)
      for (size_t i = 0; i < decoded.size(); ++i) segs[i] = decoded[i];
  }
  // A copy's segs would still point into the decoded strings of the original.
  Segments(const Segments&) = delete;
  Segments& operator=(const Segments&) = delete;

  std::array<std::string_view, kMaxSegments> segs;
  std::vector<std::string> decoded;
  size_t count = 0;
  bool too_long = false;
};

const Router::Route* Router::Match(const Request& r, const Segments& segs,
                                   std::vector<std::string_view>* allowed) const {
  // The caller must have ruled out too_long: count stops at kMaxSegments, so a longer path would
  // pass for its first 32 segments.
  const size_t count = segs.count;
  for (const Route& route : routes_) {
    if (route.segments.size() != count) continue;
    // From the last segment, which tells routes apart soonest.
    bool match = true;
    for (size_t i = count; i-- > 0 && match;) {
      const std::string& p = route.segments[i];
      // A wildcard needs some text, so "/x/" does not match "/x/{id}".
      match = IsWildcard(p) ? !segs.segs[i].empty() : p == segs.segs[i];
    }
    if (!match) continue;
    // The first registered route that fits wins, so an earlier GET route takes a HEAD request even
    // if a HEAD route follows.
    if (route.method == r.method || (route.method == "GET" && r.method == "HEAD")) return &route;
    if (allowed == nullptr) continue;
    allowed->push_back(route.method);
    if (route.method == "GET") allowed->emplace_back("HEAD");
  }
  return nullptr;
}

bool Router::Admit(ResponseWriter& w, Request& r) const {
  // These requests pass unchecked because Dispatch() answers them itself without reaching a
  // handler.
  if (!check_ || r.target == "*" || !IsClean(r.path)) return true;
  const Segments segs(r.path);
  if (segs.too_long) return true;
  const Route* route = Match(r, segs, nullptr);
  if (route == nullptr) return true;
  r.route = size_t(route - routes_.data());
  return check_(route->pattern, w, r);
}

const Handler* Router::Dispatch(ResponseWriter& w, Request& r) const {
  // Drops the index Admit() may have set, so replies written without a matched route carry none.
  r.route = Request::kNoRoute;
  if (r.target == "*") {
    if (r.version >= 11) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return nullptr;
  }

  if (!IsClean(r.path)) {
    std::string clean = CleanPath(r.path);
    // The redirect is built from the path and query as received, still escaped.
    if (!r.raw_query.empty()) clean.append("?").append(r.raw_query);
    Redirect(w, r, clean);
    return nullptr;
  }

  const Segments segs(r.path);
  if (segs.too_long) {
    TextError(w, 404, "404 page not found");
    return nullptr;
  }

  std::vector<std::string_view> allowed;
  if (const Route* route = Match(r, segs, &allowed)) {
    r.route = size_t(route - routes_.data());
    r.path_values.clear();
    for (size_t i = 0; i < segs.count; ++i) {
      const std::string& p = route->segments[i];
      // For "{id}" this takes 4 - 2 = 2 characters from position 1, "id". The value is copied
      // because segs is gone when the handler runs.
      if (IsWildcard(p)) r.path_values.emplace_back(p.substr(1, p.size() - 2), segs.segs[i]);
    }
    if (route->fast && route->fast(w, r)) return nullptr;
    return &route->handler;
  }

  if (!allowed.empty()) {
    // unique() drops only neighbouring duplicates, so the sort must come first. Duplicates arise
    // when two patterns of one method fit the same path.
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (std::string_view m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Allow", allow);
    TextError(w, 405, "Method Not Allowed");
    return nullptr;
  }
  TextError(w, 404, "404 page not found");
  return nullptr;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  if (!Admit(w, r)) return;
  if (const Handler* h = Dispatch(w, r)) {
    (*h)(w, r);
    w.Finish();
  }
}

void Router::MarkStreamed(std::string_view pattern) {
  for (auto& r : routes_)
    if (r.pattern == pattern) r.streamed = true;
}

void Router::AllowBody(std::string_view method_and_path, size_t limit) {
  const size_t space = method_and_path.find(' ');
  body_allowances_.push_back({std::string(method_and_path.substr(0, space)),
                              std::string(method_and_path.substr(space + 1)), limit});
}

size_t Router::BodyLimit(std::string_view method, std::string_view path) const {
  // The first entry for a method and path wins. Both are compared as given, so a GET entry does
  // not cover HEAD.
  for (const auto& a : body_allowances_)
    if (a.method == method && a.path == path) return a.limit;
  return kMaxBody;
}

}  // namespace ledvar::http
