// The query reader and the number readers of query values, each against a plain model of
// the form encoding and against the C library's strtod.
//
// The input is a raw query (the text after '?'). Every name that it mentions, and the names
// the variance endpoints read, are looked up; every value found is read as an integer and as
// a threshold; and the raw input itself goes through the number readers, the path-segment
// decoder and the message quoting.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/query.h"
#include "platform/strconv.h"
#include "platform/utf8.h"

namespace {

using namespace ledvar;

// The views need not end in a NUL, so each is printed with its length; output of a view still
// stops at a NUL byte inside it. The abort makes libFuzzer keep the input as a finding.
[[noreturn]] void Fault(std::string_view what, std::string_view input,
                        std::string_view detail = {}) {
  std::fprintf(stderr, "%.*s\n  input: %.*s\n  %.*s\n", int(what.size()), what.data(),
               int(input.size()), input.data(), int(detail.size()), detail.data());
  std::abort();
}

// Minus one marks a character that is no hexadecimal digit, so callers test the sign.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// No value for a broken escape, which is distinct from an empty text. Query names and values pass
// true for plus_is_space, path segments false. An escaped plus, "%2B", stays a plus either way,
// since decoded bytes skip that test.
std::optional<std::string> ModelDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the text: "%41" passes with i + 2 = 2 below the size 3 and
      // gives 'A', while "%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

struct Piece {
  std::string name, value;
};

// The members in order, as the form encoding defines them.
std::vector<Piece> ModelMembers(std::string_view raw) {
  std::vector<Piece> out;
  size_t amps = 0;
  for (char c : raw) amps += c == '&';
  // The count is of pieces between ampersands, empty ones too: "a&&b" counts three. Past the limit
  // the whole query reads as empty, so each lookup is expected to find nothing.
  if (amps + 1 > http::Query::kMaxMembers) return out;
  size_t pos = 0;
  for (;;) {
    const size_t amp = raw.find('&', pos);
    const std::string_view piece =
        raw.substr(pos, amp == std::string_view::npos ? raw.npos : amp - pos);
    // A piece that is empty, holds a raw ';' or has a broken escape is dropped alone; its
    // neighbours still count.
    if (!piece.empty() && piece.find(';') == std::string_view::npos) {
      const size_t eq = piece.find('=');
      auto name = ModelDecode(piece.substr(0, eq), true);
      // Only the first '=' splits: "a=b=c" gives the value "b=c", and a bare "a" gives an empty
      // value, which still counts as present.
      auto value = ModelDecode(eq == piece.npos ? std::string_view() : piece.substr(eq + 1), true);
      if (name && value) out.push_back({*name, *value});
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// The model of a lenient integer: an empty text, a lone sign or a stray character gives 0, and a
// number out of range is clamped to the nearest limit.
int64_t ModelInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return 0;
  __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // Growth stops once v reaches 2^64, so v stays below 10 * 2^64 and cannot overflow 128 bits.
    // The loop still runs on, because a later non-digit must turn the result into 0.
    if (v < (__int128{1} << 64)) v = v * 10 + (s[i] - '0');
  }
  // Negated in 128 bits before clamping, so -9223372036854775808 comes out exactly.
  if (neg) v = -v;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Two NaNs match whatever their bits; other values must match bit for bit, so 0.0 and -0.0 differ.
bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Plain decimal or hexadecimal numbers without underscores, which strtod reads the same way.
bool PlainNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // The prefix counts only with something after it. A bare "0x" is taken as the decimal 0 followed
  // by a stray 'x', and fails at the end.
  const bool hex = s.size() > i + 2 && s[i] == '0' && (s[i + 1] | 0x20) == 'x';
  if (hex) i += 2;
  size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (hex ? HexDigit(s[i]) >= 0 : (s[i] >= '0' && s[i] <= '9')) {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // A point or a prefix alone is no number; "." and "0x.p1" stop here.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] | 0x20) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  } else if (hex) {
    // A hexadecimal number needs its exponent to count as plain: "0x1.8p1" (3) does, "0x1" does
    // not, though strtod takes both.
    return false;
  }
  return i == s.size();
}

// The two directions differ in strength. Whatever the reader accepts must equal strtod's double,
// but a refusal is a fault only for the listed words and for plain numbers that strtod reads whole
// and without overflow.
void CheckThreshold(std::string_view s) {
  const auto got = strconv::ParseThreshold(s);
  // Long inputs still go through the reader above, for crashes; only the comparison is skipped.
  if (s.size() > 4096) return;
  std::string stripped;
  // strtod knows no underscores, so "1_000" is compared as 1000. PlainNumber gets the text with
  // them, so refusing such a text is not judged.
  for (char c : s)
    if (c != '_') stripped.push_back(c);
  // strtod sets errno on a range error but does not clear it, so a value left from an earlier call
  // would look like overflow.
  errno = 0;
  char* end = nullptr;
  const double want = std::strtod(stripped.c_str(), &end);
  const bool whole = !stripped.empty() && end == stripped.c_str() + stripped.size() &&
                     stripped.find('\0') == std::string::npos;
  // ERANGE can also mean underflow, and "inf" gives infinity without it; only both together, as
  // for "1e999", are overflow.
  const bool overflow = errno == ERANGE && std::isinf(want);

  if (got) {
    if (!whole || overflow) Fault("a threshold read that strtod refuses", s);
    if (!SameDouble(*got, want)) {
      char detail[96];
      std::snprintf(detail, sizeof detail, "got %a, strtod %a", *got, want);
      Fault("a threshold read to another double than strtod's", s, detail);
    }
    return;
  }
  const std::string l = Lowered(s);
  const bool word = l == "inf" || l == "+inf" || l == "-inf" || l == "infinity" ||
                    l == "+infinity" || l == "-infinity" || l == "nan";
  if (word || (PlainNumber(s) && whole && !overflow)) Fault("a readable threshold refused", s);
}

void CheckInt(std::string_view s) {
  const int64_t got = strconv::ParseQueryInt(s);
  const int64_t want = ModelInt(s);
  if (got != want)
    Fault("an integer read wrong", s, std::to_string(got) + " != " + std::to_string(want));
}

void CheckQuery(std::string_view raw) {
  const http::Query q(raw);
  const auto members = ModelMembers(raw);
  // The empty name is looked up as well, since "=x" is a member with that name. Names from the
  // input are capped at eight to bound the work.
  std::vector<std::string> names = {"year", "period", "version", "dept", "threshold", ""};
  for (size_t i = 0; i < members.size() && i < 8; ++i) names.push_back(members[i].name);
  for (const std::string& name : names) {
    std::optional<std::string> want;
    for (const Piece& p : members)
      if (p.name == name) {
        want = p.value;
        // The first member of a repeated name wins: "a=1&a=2" must give "1".
        break;
      }
    const auto got = q.Get(name);
    if (got != want) Fault("a query member read wrong", raw, "name: " + name);
    if (got) {
      CheckInt(*got);
      CheckThreshold(*got);
    }
  }
}

void CheckQuote(std::string_view s) {
  const std::string q = strconv::Quote(s);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"')
    Fault("a quote without its quotes", s, q);
  // True while a backslash waits for the character it escapes. A second backslash clears it, so a
  // quotation mark after two backslashes is bare and a fault.
  bool escaped = false;
  for (size_t i = 1; i + 1 < q.size();) {
    const auto d = utf8::Decode(std::string_view(q).substr(i));
    if (d.rune == utf8::kReplacement && d.width == 1) Fault("a quote holding invalid UTF-8", s, q);
    if (d.rune < 0x20 || d.rune == 0x7f) Fault("a quote holding a control character", s, q);
    if (d.rune == '"' && !escaped) Fault("a quote holding a bare quotation mark", s, q);
    escaped = !escaped && d.rune == '\\';
    i += d.width;
  }
  // A backslash still open here would escape the closing quotation mark.
  if (escaped) Fault("a quote ending inside an escape", s, q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckQuery(input);
  CheckInt(input);
  CheckThreshold(input);
  // Compared as optionals, so both sides must also agree on which escapes are broken.
  if (http::PercentDecode(input) != ModelDecode(input, false))
    Fault("a path segment decoded wrong", input);
  CheckQuote(input);
  return 0;
}
