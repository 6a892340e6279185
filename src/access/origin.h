// Requests a browser sends on behalf of another site, and requests for a host this server is
// not: the first could write through a visitor's browser, the second read after a DNS
// rebinding. Callers that send neither Sec-Fetch-Site nor Origin (curl, an ERP) are never
// refused for them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"

namespace ledvar::access {

// A state-changing request (POST, PUT, PATCH, DELETE) that a browser marks as sent by another
// site: Sec-Fetch-Site "cross-site" or "same-site", or, without that field, an Origin whose
// host and port are not the request's Host.
bool CrossSiteWrite(const http::Request& r);

// Whether `host` (a Host field's value) names one of `allowed` (host names, each with or
// without a port, in any case). An empty list allows every host.
bool HostAllowed(std::string_view host, const std::vector<std::string>& allowed);

// The check in front of the routes: false once it has written the refusal, 403 for a
// cross-site write and 421 for a host not allowed.
bool AdmitOrigin(http::ResponseWriter& w, const http::Request& r,
                 const std::vector<std::string>& allowed_hosts);

}  // namespace ledvar::access
