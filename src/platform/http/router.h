// The method-and-path router: "METHOD /pattern" routes with {name} single-segment
// wildcards, GET routes serving HEAD, redirects to cleaned paths, 405 with Allow, 404.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"

namespace ledvar::http {

// A handler offered the request on the connection's I/O thread, where nothing may block. It
// either answers and returns true, or returns false without touching the writer, and then
// the route's handler serves the request on the handler pool. The server gives it the
// background context: nothing may be waited for there, so nothing is to be cancelled.
using FastHandler = std::function<bool(ResponseWriter&, Request&)>;

// A check of every request whose route has matched, run on the connection's I/O thread once
// the request's header is in and before its body is read (a path that matches no route, a
// method it lacks and a redirect never reach it). It gets the route's pattern as registered.
// It returns true to let the request through; false once it has written the reply itself.
// It must not block.
using RouteCheck = std::function<bool(std::string_view pattern, ResponseWriter&, const Request&)>;

class Router {
 public:
  // Registers a route, for example "DELETE /api/v1/budgets/{id}". Routes are fixed before
  // serving starts and only read afterwards. A pattern has at most kMaxSegments segments.
  void Handle(std::string_view pattern, Handler handler);
  // The same with a fast handler that is tried first (see FastHandler).
  void Handle(std::string_view pattern, FastHandler fast, Handler handler);

  // Sets the one check of matched requests (see RouteCheck), replacing any before it. Like
  // the routes, fixed before serving starts.
  void SetCheck(RouteCheck check) { check_ = std::move(check); }
  bool HasCheck() const { return static_cast<bool>(check_); }

  static constexpr size_t kMaxSegments = 32;

  // Lets requests to "METHOD /path" (a literal path, no wildcards) carry a body of up to
  // `limit` bytes instead of kMaxBody. Fixed before serving starts.
  void AllowBody(std::string_view method_and_path, size_t limit);
  // Marks a registered route as one whose handler sends its reply in parts (Flush()) and so
  // holds its thread while the client reads: the server bounds how many run at once.
  // Fixed before serving starts.
  void MarkStreamed(std::string_view pattern);
  bool Streamed(size_t route) const { return route < routes_.size() && routes_[route].streamed; }

  // The body limit of a request, known from its header: kMaxBody unless AllowBody named its
  // method and exact path. Runs on the I/O thread; it never blocks.
  size_t BodyLimit(std::string_view method, std::string_view path) const;

  // Runs the check when the request's method and path match a route; needs only the
  // request's line and header. True when there is no check or no such route (Dispatch()
  // then answers as it does), or when the check lets the request through; false when it has
  // written a refusal. Sets r.route when a route matched.
  bool Admit(ResponseWriter& w, Request& r) const;

  // Routes one request without blocking: target "*", redirect to the cleaned path, 405 and
  // 404 are answered here, and so is a route whose fast handler answers; that leaves the
  // reply complete and returns null. Otherwise returns the matched route's handler, which
  // the caller runs with the same request (its path values set) and a fresh writer. Either
  // way r.route is set. It does not run the check: the caller has run Admit() first.
  const Handler* Dispatch(ResponseWriter& w, Request& r) const;

  // Admit(), Dispatch(), then the returned handler in place, with every part it left to
  // ResponseWriter::Continue() made at once.
  void Serve(ResponseWriter& w, Request& r) const;

  // The routes' patterns in order of registration; Request::route indexes them.
  size_t RouteCount() const { return routes_.size(); }
  const std::string& Pattern(size_t route) const { return routes_[route].pattern; }

 private:
  struct Route {
    std::string pattern;
    std::string method;
    std::vector<std::string> segments;  // literal text, or "{name}" for a wildcard
    FastHandler fast;
    Handler handler;
    bool streamed = false;
  };
  // The decoded segments of a clean path.
  struct Segments;
  // The route of the request's method and path, or null; when `allowed` is given, the
  // methods of the routes that match the path alone are added to it.
  const Route* Match(const Request& r, const Segments& segs,
                     std::vector<std::string_view>* allowed) const;

  std::vector<Route> routes_;
  RouteCheck check_;
  struct BodyAllowance {
    std::string method, path;
    size_t limit;
  };
  std::vector<BodyAllowance> body_allowances_;
};

// Cleans an escaped path: empty becomes "/", runs of slashes collapse, "." segments go,
// ".." removes the segment before it (never above the root), a trailing slash stays.
std::string CleanPath(std::string_view path);

// Answers 301 with the location (bytes beyond ASCII escaped), and for GET an HTML link to it;
// GET and HEAD replies say text/html.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location);

}  // namespace ledvar::http
