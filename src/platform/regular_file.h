// Reads a settings file (keys, a certificate) that must be a plain file. It is opened without
// waiting, so that a FIFO or a device put in its place cannot hold up the thread that reads
// it, the signal thread among them; anything but a regular file is refused.
#pragma once

#include <string>

#include "platform/error.h"

namespace ledvar {

// The whole file. Fails "open PATH: <reason>" or "open PATH: not a regular file".
Result<std::string> ReadRegularFile(const std::string& path);

// The same checks without reading: for files another library reads by name.
Status CheckRegularFile(const std::string& path);

}  // namespace ledvar
