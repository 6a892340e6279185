// API keys: the keys file, the check of a presented key, and making new keys.
//
// The file holds one key a line, "NAME ROLE SHA256": a name for the operator, the role
// ("read", "write" or "admin") and the hex SHA-256 of the key. "#" starts a comment; blank lines
// are skipped. It holds no secret: a key is known only to the client it was given to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ledvar::access {

// admin can do all that write can, and close periods and approve budgets besides.
enum class Role { kRead, kWrite, kAdmin };

using Digest = std::array<uint8_t, 32>;

// The SHA-256 of `bytes`.
Digest Sha256(std::string_view bytes);
std::string Hex(const Digest& d);

class KeySet {
 public:
  struct Entry {
    std::string name;
    Role role;
    Digest digest;
  };

  // Reads the file's text. Fails with "line N: <what is wrong>" at the first bad line; a
  // name or a hash given twice is a fault too, since one of the two would never be used.
  static Result<KeySet> Parse(std::string_view text);
  // Parse() of the file's contents; fails with the reason it cannot be read.
  static Result<KeySet> Load(const std::string& path);

  // The role of the key whose SHA-256 is listed, or nullopt. Every entry is compared, each
  // in constant time, so the time taken tells nothing of how near a guess came.
  std::optional<Role> Find(std::string_view key) const;
  // The listed entry of the key, or null; compared as Find() compares.
  const Entry* Match(std::string_view key) const;

  size_t Size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

// A fresh key: kKeyPrefix and 32 bytes from the kernel's random source in base64url
// without padding. Fails when the random source does.
inline constexpr std::string_view kKeyPrefix = "ledvar_";
Result<std::string> NewKey();

// What `ledvar keys new NAME ROLE` prints: the key, then the line to add to the file.
// Fails with the usage fault for a name or role the file could not hold.
Result<std::string> NewKeyText(std::string_view name, std::string_view role);

}  // namespace ledvar::access
