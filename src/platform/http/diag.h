// The server's own diagnostics: plain-text lines on standard error, apart from the JSON log.
#pragma once

#include <string_view>

namespace ledvar::http {

// Writes the line and a newline to standard error in one write; failures are ignored.
void Diag(std::string_view line);

}  // namespace ledvar::http
