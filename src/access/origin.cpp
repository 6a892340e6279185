/*
 * Turns requests away by their Host, Sec-Fetch-Site and Origin fields. AdmitOrigin() tests the
 * host first, whatever the method, and the cross-site rule second, so a request that fails both
 * gets the 421.
 */
#include "access/origin.h"

#include "platform/ascii.h"

namespace ledvar::access {
namespace {

bool ChangesState(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// "host:port" without a port that is the scheme's own, so that "https://a" and Host "a:443"
// name the same place.
std::string_view WithoutDefaultPort(std::string_view authority, std::string_view scheme) {
  // With "https", "a:443" becomes "a" and "a:8443" stays; a scheme other than these two strips
  // nothing.
  const std::string_view port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!port.empty() && authority.ends_with(port)) authority.remove_suffix(port.size());
  return authority;
}

// The host of "host[:port]" or "[v6]:port".
std::string_view HostPart(std::string_view authority) {
  if (authority.starts_with('[')) {
    // An IPv6 address has colons of its own, so the cut goes after the bracket: "[::1]:8080" gives
    // "[::1]".
    const size_t close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and the like: an opaque origin
  const std::string_view scheme = origin.substr(0, sep);
  const std::string_view authority = origin.substr(sep + 3);
  // Host carries no scheme, so the Origin's decides which port is dropped on both sides.
  return EqualsIgnoreAsciiCase(WithoutDefaultPort(authority, scheme),
                               WithoutDefaultPort(host, scheme));
}

void Refuse(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

bool CrossSiteWrite(const http::Request& r) {
  if (!ChangesState(r.method)) return false;
  // When present, this field decides alone and Origin is not read; "same-origin" and "none" pass.
  if (r.headers.Has("Sec-Fetch-Site")) {
    const std::string_view site = TrimSpacesAndTabs(r.headers.Get("Sec-Fetch-Site"));
    return EqualsIgnoreAsciiCase(site, "cross-site") || EqualsIgnoreAsciiCase(site, "same-site");
  }
  if (!r.headers.Has("Origin")) return false;
  return !SameOrigin(TrimSpacesAndTabs(r.headers.Get("Origin")), r.headers.Get("Host"));
}

bool HostAllowed(std::string_view host, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return true;
  for (const auto& a : allowed) {
    // An entry "a" admits "a:8080" too, while an entry "a:443" admits only a Host with that port
    // written out.
    if (EqualsIgnoreAsciiCase(host, a) || EqualsIgnoreAsciiCase(HostPart(host), a)) return true;
  }
  return false;
}

bool AdmitOrigin(http::ResponseWriter& w, const http::Request& r,
                 const std::vector<std::string>& allowed_hosts) {
  if (!HostAllowed(r.headers.Get("Host"), allowed_hosts)) {
    Refuse(w, 421, "{\"error\":\"misdirected request\"}\n");
    return false;
  }
  if (CrossSiteWrite(r)) {
    Refuse(w, 403, "{\"error\":\"cross-origin request refused\"}\n");
    return false;
  }
  return true;
}

}  // namespace ledvar::access
