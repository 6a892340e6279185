/*
 * Reads the keys file into a set of entries, looks up presented keys in it and makes new ones.
 * Parse() cuts the text into lines and fields and stops at the first fault. Lookups hash the
 * presented key and compare digests, so the set never holds a key itself. NewKeyText() applies the
 * same name and role checks as Parse() before it draws a key, so that the line it prints can be
 * read back.
 */
#include "access/keys.h"
#include "platform/ascii.h"
#include "platform/regular_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace ledvar::access {
namespace {

// Counting '\r' as blank lets files with CRLF line ends parse without a stray character in the
// last field.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// Names are for people reading the file and the metrics: printable ASCII, no blank.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::optional<Role> ParseRole(std::string_view s) {
  if (s == "read") return Role::kRead;
  if (s == "write") return Role::kWrite;
  if (s == "admin") return Role::kAdmin;
  return std::nullopt;
}

std::optional<Digest> ParseDigest(std::string_view s) {
  if (s.size() != 64) return std::nullopt;
  Digest d{};
  for (size_t i = 0; i < d.size(); ++i) {
    const int hi = HexDigitValue(static_cast<unsigned char>(s[2 * i]));
    const int lo = HexDigitValue(static_cast<unsigned char>(s[2 * i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make a byte, high half first: "ba" gives hi 11 and lo 10, so 11 * 16 + 10 = 186.
    d[i] = uint8_t(hi << 4 | lo);
  }
  return d;
}

// The fields are views into `line`, so the text beneath must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    // Blanks at the end of the line leave i equal to start; the test keeps them from adding an
    // empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string Base64Url(const uint8_t* p, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // At most 4 bits wait from the byte before, so at most 12 are pending; older ones shift out or
    // are masked off by the 63.
    acc = acc << 8 | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // Left-over bits are filled up with zeros on the right: 32 bytes are 256 bits, which make 42
  // full characters and 4 bits for a 43rd.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

}  // namespace

Digest Sha256(std::string_view bytes) {
  Digest d{};
  unsigned len = 0;
  // EVP_Digest fails only when OpenSSL cannot allocate; the zero digest then matches no
  // listed key, since Parse() refuses none.
  if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr) != 1) d.fill(0);
  return d;
}

std::string Hex(const Digest& d) {
  std::string out;
  out.reserve(d.size() * 2);
  for (uint8_t b : d) {
    out.push_back(kLowerHexDigits[b >> 4]);
    out.push_back(kLowerHexDigits[b & 15]);
  }
  return out;
}

Result<KeySet> KeySet::Parse(std::string_view text) {
  KeySet set;
  size_t line_no = 0;
  while (!text.empty()) {
    // Blank and comment lines count too, so the number in a message is the one an editor shows.
    ++line_no;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack its newline. Without the npos case nl + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (const size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    const auto fields = Fields(line);
    if (fields.empty()) continue;
    const std::string at = "line " + std::to_string(line_no) + ": ";
    if (fields.size() != 3) return Fail(at + "want NAME ROLE SHA256");
    if (!ValidName(fields[0])) return Fail(at + "invalid name");
    const auto role = ParseRole(fields[1]);
    if (!role) return Fail(at + "role must be read, write or admin");
    const auto digest = ParseDigest(fields[2]);
    if (!digest) return Fail(at + "SHA256 must be 64 hex digits");
    for (const Entry& e : set.entries_) {
      if (e.name == fields[0]) return Fail(at + "name given twice");
      if (e.digest == *digest) return Fail(at + "key given twice");
    }
    set.entries_.push_back(Entry{std::string(fields[0]), *role, *digest});
  }
  return set;
}

Result<KeySet> KeySet::Load(const std::string& path) {
  // A directory read as an empty file would be no keys at all, every request refused.
  auto text = ReadRegularFile(path);
  if (!text) return std::unexpected(text.error());
  auto set = Parse(*text);
  if (!set) return Wrap(path + ": ", set.error());
  return set;
}

std::optional<Role> KeySet::Find(std::string_view key) const {
  const Entry* e = Match(key);
  return e ? std::optional<Role>(e->role) : std::nullopt;
}

const KeySet::Entry* KeySet::Match(std::string_view key) const {
  const Digest d = Sha256(key);
  const Entry* found = nullptr;
  // The loop runs on after a match to keep the time even. Parse() refuses repeated digests, so no
  // second entry of a parsed set can match.
  for (const Entry& e : entries_)
    if (CRYPTO_memcmp(e.digest.data(), d.data(), d.size()) == 0) found = &e;
  return found;
}

Result<std::string> NewKey() {
  uint8_t raw[32];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until the
  // buffer is full.
  while (got < sizeof raw) {
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    got += size_t(n);
  }
  std::string key(kKeyPrefix);
  key += Base64Url(raw, sizeof raw);
  // A plain memset of a buffer about to go out of scope may be optimized away; this call is not.
  OPENSSL_cleanse(raw, sizeof raw);
  return key;
}

Result<std::string> NewKeyText(std::string_view name, std::string_view role) {
  if (!ValidName(name))
    return Fail("invalid name: use 1 to 64 of the characters A-Z a-z 0-9 - _ . @");
  if (!ParseRole(role)) return Fail("role must be read, write or admin");
  auto key = NewKey();
  if (!key) return std::unexpected(key.error());
  std::string out = *key;
  // The hash covers the whole key, prefix included, just as a client presents it.
  out.append("\n").append(name).append(" ").append(role).append(" ").append(Hex(Sha256(*key)));
  out.append("\n");
  return out;
}

}  // namespace ledvar::access
