// The TLS settings of the server's port: a certificate chain and its key from PEM files,
// TLS 1.2 and 1.3 only, OpenSSL's defaults otherwise, ALPN offering http/1.1 alone.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "platform/error.h"

namespace ledvar::http {

using TlsContext = boost::asio::ssl::context;

// Fails with "TLS certificate <path>: <reason>", "TLS key <path>: <reason>", or "TLS key
// <path> does not match the certificate".
Result<std::shared_ptr<TlsContext>> LoadTls(const std::string& cert_file,
                                            const std::string& key_file);

}  // namespace ledvar::http
