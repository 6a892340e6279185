/*
 * Serves a fixed table of in-memory files through the router. MountStaticFiles registers the
 * routes; their handlers look a file up by name and pass it to ServeStaticFile, which sends either
 * the body or a 304, as NoneMatchHits decides. The handlers hold only a view of the table, and
 * lookups return pointers into it.
 */
#include "platform/http/static_files.h"

#include <string>

#include "platform/ascii.h"

namespace ledvar::http {
namespace {

// Drops the weak prefix but keeps the quotes, so an unquoted i1 does not equal "i1".
std::string_view Opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// One If-None-Match value: "*" or entity tags separated by commas. A tag's quotes keep
// commas inside it from splitting it.
bool ListHits(std::string_view list, std::string_view etag) {
  list = TrimSpacesAndTabs(list);
  if (list == "*") return true;
  while (!list.empty()) {
    size_t end = 0;
    bool quoted = false;
    // Finds the end of one element. In "a,b", "i1" the first comma is inside quotes, so the first
    // element is the whole "a,b". An unclosed quote takes the rest of the list.
    while (end < list.size() && (quoted || list[end] != ',')) {
      if (list[end] == '"') quoted = !quoted;
      ++end;
    }
    if (Opaque(TrimSpacesAndTabs(list.substr(0, end))) == Opaque(etag)) return true;
    // Skips the comma too, if there is one, so each pass shortens the list and the loop ends.
    list.remove_prefix(end < list.size() ? end + 1 : end);
  }
  return false;
}

}  // namespace

const StaticFile* FindStaticFile(std::span<const StaticFile> files, std::string_view name) {
  for (const StaticFile& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

// The field may be repeated: a hit in any one of them is enough.
bool NoneMatchHits(const Headers& headers, std::string_view etag) {
  for (const auto& [name, value] : headers.Fields())
    if (EqualsIgnoreAsciiCase(name, "If-None-Match") && ListHits(value, etag)) return true;
  return false;
}

void ServeStaticFile(ResponseWriter& w, const Request& r, const StaticFile& file) {
  Headers& h = w.Header();
  h.Set("ETag", file.etag);
  h.Set("Cache-Control", file.cache_control);
  h.Set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  // The headers set above go out with both answers; Content-Type is set only once a body is
  // certain.
  if (NoneMatchHits(r.headers, file.etag)) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Content-Type", file.content_type);
  w.Write(file.body);
}

void MountStaticFiles(Router& router, std::string_view prefix, std::span<const StaticFile> files) {
  const std::string dir = std::string(prefix) + "/";
  // Registers the same reply in two forms, one returning true after it has replied and one
  // returning nothing. The router is captured by reference only for use during this call; the
  // handlers it keeps hold copies.
  auto add = [&router](std::string pattern, auto reply) {
    router.Handle(
        pattern,
        [reply](ResponseWriter& w, Request& r) {
          reply(w, r);
          return true;
        },
        reply);
  };
  add("GET " + std::string(prefix), [dir](ResponseWriter& w, Request& r) {
    // For example, /ui?year=2026 goes to /ui/?year=2026; without a query no bare question mark is
    // added.
    Redirect(w, r, r.raw_query.empty() ? dir : dir + "?" + r.raw_query);
  });
  add("GET " + dir, [files](ResponseWriter& w, Request& r) {
    const StaticFile* index = FindStaticFile(files, "index.html");
    if (index == nullptr) return TextError(w, 404, "404 page not found");
    ServeStaticFile(w, r, *index);
  });
  // {file} stands for a single path segment, so a deeper path such as /ui/a/b is not looked up
  // here.
  add("GET " + dir + "{file}", [files](ResponseWriter& w, Request& r) {
    const StaticFile* file = FindStaticFile(files, r.PathValue("file"));
    if (file == nullptr) return TextError(w, 404, "404 page not found");
    ServeStaticFile(w, r, *file);
  });
}

}  // namespace ledvar::http
