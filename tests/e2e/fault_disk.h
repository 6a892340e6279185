// The test build of the server (env LEDVAR_FAULTS_BINARY, by default the one built beside
// these tests), whose SQLite writes through the
// fault VFS of tests/faults: a disk that holds writes until they are synced, loses the rest
// when its power is cut, and fails on command.
//
//   e2e::FaultDisk disk(dir + "/faults.sock");
//   e2e::Ledvar app(disk.Options({{"DB_PATH", dir + "/ledvar.db"}}));
//   disk.Inject("sync", 100);  // every sync fails with EIO from now on
//   disk.Clear();
//   disk.CutPower(app, /*tear=*/true, seed);  // the process ends; its unsynced writes are lost
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.h"

namespace e2e {

class FaultDisk {
 public:
  // `socket` is the path of the control socket the server will listen on.
  explicit FaultDisk(std::string socket) : socket_(std::move(socket)) {}

  // Options that run the test build with this disk's control socket, on top of `env`.
  Ledvar::Options Options(
      std::vector<std::pair<std::string, std::optional<std::string>>> env) const;

  // Sends one command line; the reply without its newline, or empty when the server closed
  // the connection without one (the power was cut). Fails the test when it cannot connect.
  std::string Command(std::string_view line) const;

  // Makes `percent` of the operations of `kind` (write, sync, read, full) fail from now on.
  void Inject(std::string_view kind, int percent) const;
  void Clear() const;

  // Cuts the power and waits for the process to end (by SIGKILL, or the test fails).
  void CutPower(Ledvar& app, bool tear, uint32_t seed) const;

 private:
  std::string socket_;
};

}  // namespace e2e
