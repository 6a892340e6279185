/*
 * Looks up members of a raw URL query and decodes percent escapes. A lookup walks the text piece
 * by piece, compares each name while it is still encoded, and decodes a value once its name has
 * matched. The constructor's single scan for '&' decides beforehand whether lookups run at all.
 * Path segments go through the same decoder, with '+' left alone.
 */
#include "platform/http/query.h"

#include <algorithm>

#include "platform/ascii.h"

namespace ledvar::http {
namespace {

// The byte of the escape at s[i] ('%' there), or -1 when it is not '%' and two hex digits.
int EscapedByte(std::string_view s, size_t i) {
  // Both digits must lie inside s: "%4" gives 0 + 2 >= 2 and so -1, while "%41" passes and gives 4
  // * 16 + 1 = 65.
  if (i + 2 >= s.size()) return -1;
  const int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

bool Decode(std::string_view s, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      const int b = EscapedByte(s, i);
      if (b < 0) return false;
      c = static_cast<char>(b);
      // With the loop's own ++i this steps over all three characters of the escape.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    out.push_back(c);
  }
  return true;
}

// Whether the encoded name decodes to `name`, without building the decoded text. A bad
// escape never matches: its piece is skipped anyway.
bool NameEquals(std::string_view encoded, std::string_view name) {
  size_t j = 0;
  for (size_t i = 0; i < encoded.size(); ++i, ++j) {
    char c = encoded[i];
    if (c == '%') {
      const int b = EscapedByte(encoded, i);
      if (b < 0) return false;
      c = static_cast<char>(b);
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    if (j == name.size() || name[j] != c) return false;
  }
  return j == name.size();
}

}  // namespace

Query::Query(std::string_view raw) noexcept
    : raw_(raw),
      too_many_(static_cast<size_t>(std::count(raw.begin(), raw.end(), '&')) >= kMaxMembers) {}

std::optional<std::string> Query::Get(std::string_view name) const {
  if (too_many_) return std::nullopt;
  std::string value;
  size_t pos = 0;
  while (pos <= raw_.size()) {
    size_t amp = raw_.find('&', pos);
    if (amp == std::string_view::npos) amp = raw_.size();
    const std::string_view piece = raw_.substr(pos, amp - pos);
    // After the last piece this is size + 1, which ends the loop.
    pos = amp + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    if (!NameEquals(piece.substr(0, eq), name)) continue;
    if (piece.find(';') != std::string_view::npos) continue;
    const std::string_view encoded =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // A bad escape moves on to the next piece; Decode() clears the text left from the failed
    // attempt.
    if (Decode(encoded, true, value)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  if (!Decode(s, false, out)) return std::nullopt;
  return out;
}

}  // namespace ledvar::http
