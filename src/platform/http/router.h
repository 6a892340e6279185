// The method-and-path router: "METHOD /pattern" routes with {name} single-segment
// wildcards, GET routes serving HEAD, redirects to cleaned paths, 405 with Allow, 404.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"

namespace ledvar::http {

class Router {
 public:
  // Registers a route, for example "DELETE /api/v1/budgets/{id}". Routes are fixed before
  // serving starts and only read afterwards.
  void handle(std::string_view pattern, Handler handler);

  // Routes one request: target "*", redirect to the cleaned path, match, 405, 404.
  void serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // literal text, or "{name}" for a wildcard
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Cleans an escaped path: empty becomes "/", runs of slashes collapse, "." segments go,
// ".." removes the segment before it (never above the root), a trailing slash stays.
std::string cleanPath(std::string_view path);

}  // namespace ledvar::http
