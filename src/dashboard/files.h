// The dashboard's files (ui/), bundled and compiled in by the build: nothing to install
// beside the binary, nothing fetched at run time.
#pragma once

#include <span>

#include "platform/http/static_files.h"

namespace ledvar::dashboard {

// Every file of the dashboard; "index.html" is its page, the others are named by their
// content's hash. The table lives as long as the process.
std::span<const http::StaticFile> Files();

}  // namespace ledvar::dashboard
