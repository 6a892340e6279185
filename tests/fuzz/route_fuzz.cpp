// Request targets through the server's target checks, path cleaning and the route table of
// the service, against a plain model of the routing rules.
//
// The input is a method, one space and a request target; without a space it is a GET of the
// whole input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"
#include "platform/http/query.h"
#include "platform/http/router.h"
#include "platform/http/target.h"

namespace {

using namespace ledvar;

// The views need not end in a NUL, so each is printed with its length as the precision, which
// printf takes as an int. The abort is what makes libFuzzer report the input as a crash.
[[noreturn]] void Fault(std::string_view what, std::string_view input,
                        std::string_view detail = {}) {
  std::fprintf(stderr, "%.*s\n  input: %.*s\n  %.*s\n", int(what.size()), what.data(),
               int(input.size()), input.data(), int(detail.size()), detail.data());
  std::abort();
}

// The service's route table (main.cpp registers the same thirteen).
constexpr std::string_view kRoutes[] = {
    "POST /api/v1/departments",    "GET /api/v1/departments",  "DELETE /api/v1/departments/{id}",
    "POST /api/v1/gl-accounts",    "GET /api/v1/gl-accounts",  "DELETE /api/v1/gl-accounts/{id}",
    "POST /api/v1/budgets",        "PUT /api/v1/budgets/{id}", "DELETE /api/v1/budgets/{id}",
    "POST /api/v1/actuals/ingest", "GET /api/v1/variance",     "GET /api/v1/variance/alerts",
    "GET /api/v1/health",
};
// Unlike the 301, 400, 404 and 405 expected of the router below, so a stub's answer cannot be
// taken for one of the router's own.
constexpr int kServed = 299;  // what the stub handlers answer

// Index into kRoutes of the stub that ran last, or -1 for none. CheckRoute sets it back before
// each request but leaves served_id alone, so the id means something only once a stub has run.
int served_route = -1;
std::string served_id;

// Built on the first call and shared by every later input. Each stub captures its index by value,
// since the loop variable is gone by the time a request runs it.
const http::Router& Router() {
  static const http::Router kRouter = [] {
    http::Router r;
    for (int i = 0; i < int(std::size(kRoutes)); ++i)
      r.Handle(kRoutes[i], [i](http::ResponseWriter& w, http::Request& req) {
        served_route = i;
        served_id = std::string(req.PathValue("id"));
        w.WriteHeader(kServed);
      });
    return r;
  }();
  return kRouter;
}

// Empty segments are kept: "/a/" gives "a" and "", and "/" gives one empty segment. A path that is
// empty or not rooted gives none. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == path.npos) return out;
    path.remove_prefix(slash + 1);
  }
}

void CheckClean(std::string_view path, const std::string& clean) {
  if (clean.empty() || clean[0] != '/') Fault("a cleaned path not rooted", path, clean);
  if (clean.find("//") != clean.npos) Fault("a cleaned path with an empty segment", path, clean);
  for (std::string_view seg : Split(clean))
    if (seg == "." || seg == "..") Fault("a cleaned path with a dot segment", path, clean);
  const bool slash = clean.size() > 1 && clean.back() == '/';
  // The root is exempt: "/a/../" cleans to "/", whose only slash is not a trailing one.
  if (slash != (!path.empty() && path.back() == '/' && clean != "/"))
    Fault("a cleaned path lost or gained its trailing slash", path, clean);
  if (http::CleanPath(clean) != clean) Fault("cleaning a clean path changed it", path, clean);
  if (clean == path) return;
  // The segments that survive are those of the input with the dot segments applied.
  const std::string rooted = "/" + std::string(path);
  // Worked through for "a//b/../c/": rooted it is "/a//b/../c/", the empty segments are skipped,
  // ".." takes "b" away, and "a" and "c" remain, so the wanted path is "/a/c/". A ".." with
  // nothing left to take away is dropped.
  std::vector<std::string_view> kept;
  for (std::string_view seg : Split(rooted))
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
  std::string want;
  for (std::string_view seg : kept) want.append("/").append(seg);
  if (want.empty() || (!path.empty() && path.back() == '/')) want.push_back('/');
  if (clean != want) Fault("a path cleaned wrong", path, clean + " != " + want);
}

// A Location's bytes beyond ASCII escaped, and with `path`, the backslashes too, which
// browsers read as slashes.
std::string EscapeNonASCII(std::string_view s, bool path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // A plain char may be signed, and a negative value shifted right would index before kHex. Byte
    // 0xC3 becomes "%C3".
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && !(path && c == '\\')) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

// Rules out the answers in order: a refused target, "*", a redirect, a served route, 404, then
// 405. Each stage returns, so the later ones may rely on a clean path.
void CheckRoute(std::string_view input, std::string_view method, std::string_view target) {
  const auto split = http::SplitRequestTarget(method, target);
  if (!split) return;  // the server answers 400 before routing
  if (!target.empty() && target[0] == '/') {
    std::string joined = split->path;
    // Looks for the '?' in the target rather than for a query that is not empty, so that "/a?"
    // joins back with its bare '?'.
    if (target.find('?') != target.npos) joined.append("?").append(split->raw_query);
    if (joined != target) Fault("an origin-form target split wrong", input);
  }
  // The decoding of segments below calls value() without a check and relies on this.
  if (split->path != "*" && !http::PercentDecode(split->path))
    Fault("a path with a bad escape reached routing", input);

  http::Request req;
  req.method = std::string(method);
  req.target = std::string(target);
  req.path = split->path;
  req.raw_query = split->raw_query;
  http::ResponseWriter w;
  served_route = -1;
  Router().Serve(w, req);
  const int status = w.Status();

  if (target == "*") {
    if (status != 400 || served_route >= 0 || !w.Body().empty())
      Fault("target * not refused", input);
    return;
  }
  const std::string clean = http::CleanPath(req.path);
  CheckClean(req.path, clean);
  // A redirect comes before any matching, so it is expected whatever the method and even where the
  // clean path has no route. A bare '?' is not carried into the Location.
  if (clean != req.path) {
    std::string location = EscapeNonASCII(clean, true);
    if (!req.raw_query.empty()) location.append("?").append(EscapeNonASCII(req.raw_query, false));
    if (status != 301 || served_route >= 0) Fault("an unclean path not redirected", input);
    if (w.Headers().Get("Location") != location)
      Fault("a redirect to the wrong place", input, std::string(w.Headers().Get("Location")));
    if (method == "GET" && !w.Body().starts_with("<a href=\""))
      Fault("a GET redirect without its link", input);
    if (method != "GET" && !w.Body().empty()) Fault("a redirect body for a non-GET", input);
    return;
  }

  std::vector<std::string> segs;
  // Split first and decoded after, so "%2F" stays inside its segment: "/api/v1/departments/a%2Fb"
  // has four segments and the id "a/b".
  for (std::string_view raw : Split(req.path)) segs.push_back(http::PercentDecode(raw).value());
  int want = -1;
  std::string want_id;
  std::vector<std::string> allow;
  for (int i = 0; i < int(std::size(kRoutes)); ++i) {
    const std::string_view route = kRoutes[i];
    const std::string_view m = route.substr(0, route.find(' '));
    const auto pattern = Split(route.substr(route.find(' ') + 1));
    if (pattern.size() != segs.size()) continue;
    bool match = true;
    std::string id;
    for (size_t k = 0; k < segs.size() && match; ++k) {
      if (pattern[k] == "{id}") {
        // An id may not be empty, so "/api/v1/departments/" matches no route and expects 404, not
        // 405.
        match = !segs[k].empty();
        id = segs[k];
      } else {
        match = pattern[k] == segs[k];
      }
    }
    if (!match) continue;
    // No two routes of the table share both a method and a path they match, so this is set at most
    // once. HEAD is served by the GET route.
    if (m == method || (m == "GET" && method == "HEAD")) {
      want = i;
      want_id = id;
    }
    allow.emplace_back(m);
    if (m == "GET") allow.emplace_back("HEAD");
  }
  if (want >= 0) {
    if (status != kServed || served_route != want || served_id != want_id)
      Fault("a request served by the wrong route", input,
            "route " + std::to_string(served_route) + " id " + served_id);
    return;
  }
  if (served_route >= 0) Fault("a handler ran for an unmatched request", input);
  if (allow.empty()) {
    if (status != 404 || w.Body() != "404 page not found\n") Fault("no route, yet not 404", input);
    return;
  }
  // The Allow header is expected in alphabetical order: "/api/v1/departments" collects POST, GET
  // and HEAD and wants "GET, HEAD, POST".
  std::sort(allow.begin(), allow.end());
  allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
  std::string allowed;
  for (const auto& a : allow) allowed.append(allowed.empty() ? "" : ", ").append(a);
  if (status != 405 || w.Headers().Get("Allow") != allowed || w.Body() != "Method Not Allowed\n")
    Fault("a wrong method answer", input, std::string(w.Headers().Get("Allow")) + " != " + allowed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Only the first space divides the input; later ones stay in the target, and a leading one makes
  // the method empty.
  const size_t space = input.find(' ');
  const std::string_view method = space == input.npos ? "GET" : input.substr(0, space);
  const std::string_view target = space == input.npos ? input : input.substr(space + 1);
  CheckRoute(input, method, target);
  (void)http::ValidHost(input);
  // The whole input again, as a path: unlike the paths that reach routing, it may be empty,
  // unrooted or hold bad escapes.
  CheckClean(input, http::CleanPath(input));
  return 0;
}
