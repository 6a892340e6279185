/*
 * Drives the server's faulty disk through a control socket. Options puts the socket's path in the
 * server's environment, so the server must be started with those options before a command can
 * reach it. Each command then opens its own connection, sends one line and compares the reply with
 * what that command should give.
 */
#include "fault_disk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace e2e {

Ledvar::Options FaultDisk::Options(
    std::vector<std::pair<std::string, std::optional<std::string>>> env) const {
  const char* binary = std::getenv("LEDVAR_FAULTS_BINARY");
  if (binary == nullptr || *binary == '\0') binary = LEDVAR_FAULTS_BUILT_AT;
  env.emplace_back("LEDVAR_FAULTS_SOCKET", socket_);
  return Ledvar::Options{.env = std::move(env), .binary = binary};
}

std::string FaultDisk::Command(std::string_view line) const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_.size() >= sizeof addr.sun_path) {
    ADD_FAILURE() << "socket path too long: " << socket_;
    return "";
  }
  // The extra byte is the terminating zero; the length check above leaves room for it.
  std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect " << socket_ << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return "";
  }
  const std::string out = std::string(line) + "\n";
  std::string reply;
  // The reply ends when the server closes the connection, not at its newline.
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

void FaultDisk::Inject(std::string_view kind, int percent) const {
  EXPECT_EQ(Command("fault " + std::string(kind) + " " + std::to_string(percent)), "ok");
}

void FaultDisk::Clear() const {
  EXPECT_EQ(Command("clear"), "ok");
}

void FaultDisk::CutPower(Ledvar& app, bool tear, uint32_t seed) const {
  // The killed server cannot answer, so an empty reply is the expected one; the exit status is
  // then 128 + 9 = 137.
  EXPECT_EQ(Command(tear ? "powercut tear " + std::to_string(seed) : "powercut"), "");
  EXPECT_EQ(app.WaitExit(), 128 + SIGKILL);
}

}  // namespace e2e
