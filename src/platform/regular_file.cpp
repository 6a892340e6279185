/*
 * Opens a path, refuses anything but a regular file, then reads it whole or just closes it. Both
 * public functions get an open descriptor from OpenRegular and must close it on every way out.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ledvar {
namespace {

// An open descriptor of a regular file, or the failure; the caller closes it.
Result<int> OpenRegular(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing to a program started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(ErrorKind::kIO, "open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // Asking the descriptor, not the path, means the file checked is the file read, even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(ErrorKind::kIO, "open " + path + ": not a regular file");
  }
  return fd;
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path) {
  auto fd = OpenRegular(path);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      ::close(*fd);
      return Fail(ErrorKind::kIO, "read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(*fd);
  return out;
}

Status CheckRegularFile(const std::string& path) {
  auto fd = OpenRegular(path);
  if (!fd) return std::unexpected(fd.error());
  ::close(*fd);
  return {};
}

}  // namespace ledvar
