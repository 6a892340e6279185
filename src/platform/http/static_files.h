// Files compiled into the binary, served under a path prefix with validators, so that a
// browser can keep them and ask again cheaply.
#pragma once

#include <span>
#include <string_view>

#include "platform/http/message.h"
#include "platform/http/router.h"

namespace ledvar::http {

struct StaticFile {
  std::string_view name;  // one path segment, e.g. "index.html"
  std::string_view content_type;
  std::string_view etag;  // quoted, as sent: "\"3f2a...\""
  std::string_view cache_control;
  std::string_view body;
};

// The file of that name, or null.
const StaticFile* FindStaticFile(std::span<const StaticFile> files, std::string_view name);

// Whether the request's If-None-Match fields name the ETag: "*", or a list of entity tags
// one of which equals it, weak or strong alike (the weak comparison that If-None-Match
// asks for).
bool NoneMatchHits(const Headers& headers, std::string_view etag);

// Answers with the file: 200 and its bytes, or 304 without a body when If-None-Match names
// its ETag. Both carry the ETag, its Cache-Control, X-Content-Type-Options "nosniff", a
// Content-Security-Policy of "default-src 'self'; frame-ancestors 'none'" (the page may load
// its own files only, no inline script or style, and no other page may frame it) and, for
// browsers that predate frame-ancestors, X-Frame-Options "DENY".
void ServeStaticFile(ResponseWriter& w, const Request& r, const StaticFile& file);

// Registers GET routes (HEAD with them) for `files` under `prefix` (e.g. "/ui"): the prefix
// itself redirects with 301 to prefix + "/", keeping the query; prefix + "/" serves
// "index.html"; prefix + "/NAME" serves the file NAME, and a name that is not among the
// files gets the router's text 404. Every reply is made on the I/O thread. `files` must
// outlive the router.
void MountStaticFiles(Router& router, std::string_view prefix, std::span<const StaticFile> files);

}  // namespace ledvar::http
