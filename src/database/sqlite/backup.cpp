#include "database/sqlite/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace ledvar::database {

namespace {

// fsync of a file or directory by name; the system's text of errno on failure.
Status SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Fail(ErrorKind::kIO, std::strerror(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(ErrorKind::kIO, std::strerror(err));
  return {};
}

}  // namespace

Result<int64_t> BackUp(const Context& ctx, DB& db, const std::string& dest) {
  namespace fs = std::filesystem;
  const fs::path dest_path = fs::absolute(dest);
  const std::string tmp = dest_path.string() + ".tmp-" + std::to_string(::getpid());
  std::error_code ec;
  fs::remove(tmp, ec);  // a leftover of an earlier run that ended in the middle

  auto discard = [&tmp] {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  };

  // VACUUM INTO reads one snapshot and writes a compact copy; the name is a parameter, never
  // part of the statement's text.
  if (auto copied = db.Exec(ctx, "VACUUM INTO ?", {tmp}); !copied) {
    discard();
    return Wrap("write copy: ", copied.error());
  }
  if (auto synced = SyncPath(tmp, O_RDONLY); !synced) {
    discard();
    return Wrap("sync copy: ", synced.error());
  }
  if (::rename(tmp.c_str(), dest_path.c_str()) != 0) {
    const int err = errno;
    discard();
    return Fail(ErrorKind::kIO, "rename copy: " + std::string(std::strerror(err)));
  }
  // The rename itself is on the disk once the directory is.
  if (auto synced = SyncPath(dest_path.parent_path().string(), O_RDONLY | O_DIRECTORY); !synced) {
    return Wrap("sync copy: ", synced.error());
  }
  const auto size = fs::file_size(dest_path, ec);
  return ec ? int64_t{0} : static_cast<int64_t>(size);
}

}  // namespace ledvar::database
