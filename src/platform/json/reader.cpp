#include "platform/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace ledvar::json::detail {
namespace {

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes that end the plain run of a text: the quote, the backslash and the controls.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Whether any of the eight bytes of w is zero; exact, as a yes or no.
constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHigh = 0x8080808080808080;
constexpr uint64_t ZeroByte(uint64_t w) {
  return (w - kOnes) & ~w & kHigh;
}

// From `i`, past the bytes of s that go into a text as they are, eight at a time: it stops
// at or before the first quote, backslash, control (or, with `ascii`, byte of 0x80 and
// above). The caller's byte loop finds where exactly; this only spares it the long runs.
size_t SkipPlain(std::string_view s, size_t i, bool ascii) {
  while (s.size() - i >= 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    uint64_t stop = ZeroByte(w ^ (kOnes * '"')) | ZeroByte(w ^ (kOnes * '\\'));
    // A byte below 0x20 borrows into its high bit, as a zero byte does.
    stop |= ascii ? w & kHigh : (w - kOnes * 0x20) & ~w & kHigh;
    if (stop != 0) break;
    i += 8;
  }
  return i;
}

// The offending byte as a quoted text would show the character with that code point:
// bytes of 128 and above stand for U+0080..U+00FF.
std::string ShowByte(unsigned char c) {
  switch (c) {
    case '\'':
      return "\\'";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string(1, static_cast<char>(c));
  if (c < 0x80) return {'\\', 'x', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xf]};
  if (c <= 0xa0 || c == 0xad)
    return {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xf]};
  std::string s;
  utf8::Append(s, c);
  return s;
}

class Scanner {
 public:
  Scanner(std::string_view s, bool truncated) : s_(s), truncated_(truncated) {}

  Result<size_t> Run() {
    SkipSpace();
    if (i_ == s_.size())
      return Fail(ErrorKind::kInvalid, truncated_ ? "request body too large" : "EOF");
    if (!Value()) return Fail(ErrorKind::kInvalid, std::move(fault_));
    // The offset just past the value, leading white space included, so the caller can cut the text
    // there.
    return i_;
  }

 private:
  // Checks the value that begins at i_ (white space skipped) through to the end of the
  // outermost value. Iterative: open containers live in stack_, not on the call stack.
  bool Value() {
    for (;;) {
      // For [1,{"a":2}] the first call opens the array and reads 1; the comma breaks out of the
      // inner loop, the second call opens the object and reads 2, and the inner loop then closes
      // both containers.
      if (!BeginValue()) return false;
      // A value has ended at i_; close containers until one wants another element.
      for (;;) {
        if (stack_.empty()) return true;
        SkipSpace();
        if (i_ == s_.size()) return Eof();
        const auto c = Byte();
        if (stack_.back() == '{') {
          if (c == ',') {
            ++i_;
            if (!MemberName()) return false;
            break;
          }
          if (c != '}') return Invalid("after object key:value pair");
        } else {
          if (c == ',') {
            ++i_;
            SkipSpace();
            if (i_ == s_.size()) return Eof();
            // A closing bracket after the comma is not accepted here: "[1,]" goes back to
            // BeginValue(), which faults the ']' as no beginning of a value.
            break;
          }
          if (c != ']') return Invalid("after array element");
        }
        ++i_;
        stack_.pop_back();
      }
    }
  }

  // One value at i_. An object or array is only opened here (its first member name, or
  // its immediate end, included); the caller's loop does the rest.
  bool BeginValue() {
    for (;;) {
      const auto c = Byte();
      switch (c) {
        case '{':
          if (!Open('{')) return false;
          SkipSpace();
          if (i_ == s_.size()) return Eof();
          if (Byte() == '}') {
            ++i_;
            stack_.pop_back();
            return true;
          }
          if (!MemberNameAt()) return false;
          // Continues the for loop, not the switch: i_ is now at the member's value, which may
          // itself open another container.
          continue;
        case '[':
          if (!Open('[')) return false;
          SkipSpace();
          if (i_ == s_.size()) return Eof();
          if (Byte() == ']') {
            ++i_;
            stack_.pop_back();
            return true;
          }
          continue;
        case '"':
          return String();
        case 't':
          return Literal("true", "in literal true (expecting '");
        case 'f':
          return Literal("false", "in literal false (expecting '");
        case 'n':
          return Literal("null", "in literal null (expecting '");
        default:
          if (c == '-' || IsAsciiDigit(c)) return Number();
          return Invalid("looking for beginning of value");
      }
    }
  }

  bool Open(char kind) {
    stack_.push_back(kind);
    // Tested before i_ moves, so the fault quotes the bracket that went one level too deep: 10000
    // open containers pass, the next one fails.
    if (stack_.size() > kMaxDepth) return Invalid("exceeded max depth");
    ++i_;
    return true;
  }

  // After '{' or a comma in an object: white space, the name, the colon, white space.
  bool MemberName() {
    SkipSpace();
    if (i_ == s_.size()) return Eof();
    return MemberNameAt();
  }

  // Expects i_ at the name's first byte and inside the text. On success i_ is at the first byte of
  // the member's value, so BeginValue() can read it without a check of its own.
  bool MemberNameAt() {
    if (Byte() != '"') return Invalid("looking for beginning of object key string");
    if (!String()) return false;
    SkipSpace();
    if (i_ == s_.size()) return Eof();
    if (Byte() != ':') return Invalid("after object key");
    ++i_;
    SkipSpace();
    if (i_ == s_.size()) return Eof();
    return true;
  }

  bool String() {
    ++i_;
    for (;;) {
      i_ = SkipPlain(s_, i_, false);
      while (i_ < s_.size() && !kStringStop[Byte()]) ++i_;
      if (i_ == s_.size()) return Eof();
      const auto c = Byte();
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return Invalid("in string literal");
      if (++i_ == s_.size()) return Eof();
      switch (Byte()) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++i_;
          break;
        case 'u':
          ++i_;
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ == s_.size()) return Eof();
            if (HexDigitValue(Byte()) < 0) return Invalid("in \\u hexadecimal character escape");
          }
          break;
        default:
          return Invalid("in string escape code");
      }
    }
  }

  bool Number() {
    if (Byte() == '-') {
      if (++i_ == s_.size()) return Eof();
      if (!IsAsciiDigit(Byte())) return Invalid("in numeric literal");
    }
    // A leading zero stands alone. In "[01]" the number ends after the 0, and Value() then faults
    // the 1 as "after array element".
    if (Byte() == '0')
      ++i_;
    else
      Digits();
    if (i_ < s_.size() && Byte() == '.') {
      if (++i_ == s_.size()) return Eof();
      if (!IsAsciiDigit(Byte())) return Invalid("after decimal point in numeric literal");
      Digits();
    }
    if (i_ < s_.size() && (Byte() == 'e' || Byte() == 'E')) {
      if (++i_ == s_.size()) return Eof();
      if (Byte() == '+' || Byte() == '-')
        if (++i_ == s_.size()) return Eof();
      if (!IsAsciiDigit(Byte())) return Invalid("in exponent of numeric literal");
      Digits();
    }
    // A number that reaches the end of the bytes given might go on in the bytes beyond.
    if (i_ == s_.size() && truncated_) return Eof();
    return true;
  }

  void Digits() {
    while (i_ < s_.size() && IsAsciiDigit(Byte())) ++i_;
  }

  // The caller has matched the first letter, so the comparison starts at the second. For "nux" it
  // stops at the x with "invalid character 'x' in literal null (expecting 'l')".
  bool Literal(std::string_view word, std::string_view context) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      if (i_ == s_.size()) return Eof();
      if (Byte() != static_cast<unsigned char>(word[k])) {
        std::string ctx(context);
        ctx.push_back(word[k]);
        ctx.append("')");
        return Invalid(ctx);
      }
    }
    return true;
  }

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(Byte())) ++i_;
  }

  unsigned char Byte() const { return static_cast<unsigned char>(s_[i_]); }

  bool Eof() {
    fault_ = truncated_ ? "request body too large" : "unexpected EOF";
    return false;
  }

  bool Invalid(std::string_view context) {
    fault_ = "invalid character '";
    fault_.append(ShowByte(Byte()));
    fault_.append("' ");
    fault_.append(context);
    return false;
  }

  std::string_view s_;
  bool truncated_;
  size_t i_ = 0;
  std::string stack_;  // '{' or '[' per open container; short nesting needs no allocation
  std::string fault_;
};

}  // namespace

Result<size_t> ScanValue(std::string_view body, bool truncated) {
  return Scanner(body, truncated).Run();
}

void Decoder::SkipSpace() {
  while (pos_ < s_.size() && IsSpace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
}

// Leaves the position on the value's first byte. BoolValue(), NumberLiteral(), ReadString() and
// the Begin and SkipNull() steps skip no white space themselves, so they rely on this call coming
// first.
Kind Decoder::Peek() {
  SkipSpace();
  switch (s_[pos_]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

void Decoder::SkipString() {
  ++pos_;
  for (;;) {
    const char c = s_[pos_];
    if (c == '"') break;
    pos_ += c == '\\' ? 2 : 1;
  }
  ++pos_;
}

void Decoder::SkipValue() {
  SkipSpace();
  const char c = s_[pos_];
  if (c == '"') return SkipString();
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, as the scan has already matched them. Strings are
    // skipped whole so that brackets in text do not count: in [{"a]":1}] the depth goes 1, 2, 1,
    // 0.
    size_t depth = 0;
    do {
      const char b = s_[pos_];
      if (b == '"') {
        SkipString();
        continue;
      }
      if (b == '{' || b == '[')
        ++depth;
      else if (b == '}' || b == ']')
        --depth;
      ++pos_;
    } while (depth > 0);
    return;
  }
  // A number or literal runs to the next delimiter or the end of the value.
  while (pos_ < s_.size()) {
    const char b = s_[pos_];
    if (b == ',' || b == '}' || b == ']' || IsSpace(static_cast<unsigned char>(b))) break;
    ++pos_;
  }
}

bool Decoder::BoolValue() {
  const bool v = s_[pos_] == 't';
  pos_ += v ? 4 : 5;
  return v;
}

// Takes the longest run of number characters and leaves their meaning to ParseInt() or
// ParseDouble(). The result is a view into the decoder's text, not a copy.
std::string_view Decoder::NumberLiteral() {
  const size_t start = pos_;
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (!(IsAsciiDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
    ++pos_;
  }
  return s_.substr(start, pos_ - start);
}

void Decoder::ReadString(std::string& out) {
  out.clear();
  ++pos_;
  size_t run = pos_;
  // A text without escapes is taken in one piece. One with escapes is put together piece by
  // piece, in room for its whole source made at the first: the text is no longer than that
  // (but for invalid bytes, three each), so it is not copied over and over as it grows.
  bool room_made = false;
  const auto make_room = [&] {
    if (room_made) return;
    room_made = true;
    size_t end = pos_;
    while (s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    out.reserve(end - run);
  };
  for (;;) {
    // The scan has checked the text, so no control is left in it.
    pos_ = SkipPlain(s_, pos_, true);
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') break;
    if (c < 0x80 && c != '\\') {
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      const auto d = utf8::Decode(std::string_view(s_.data() + pos_, s_.size() - pos_));
      if (d.width > 1) {
        pos_ += d.width;
        continue;
      }
      make_room();
      out.append(s_.data() + run, pos_ - run);
      utf8::Append(out, utf8::kReplacement);
      run = ++pos_;
      continue;
    }
    make_room();
    out.append(s_.data() + run, pos_ - run);
    const char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [&](size_t at) {
          char32_t v = 0;
          for (size_t k = 0; k < 4; ++k)
            v = (v << 4) | static_cast<char32_t>(HexDigitValue(s_[at + k]));
          return v;
        };
        char32_t r = hex4(pos_);
        pos_ += 4;
        if (r >= 0xd800 && r < 0xe000) {
          // A high surrogate joins a following escaped low one; anything else is U+FFFD.
          if (r < 0xdc00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            const char32_t lo = hex4(pos_ + 2);
            if (lo >= 0xdc00 && lo < 0xe000) {
              r = 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00);
              pos_ += 6;
            } else {
              r = utf8::kReplacement;
            }
          } else {
            r = utf8::kReplacement;
          }
        }
        utf8::Append(out, r);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out.push_back(e);
    }
    run = pos_;
  }
  out.append(s_.data() + run, pos_ - run);
  ++pos_;
}

// Works for the first member and later ones alike, because the comma is optional here and the scan
// has proved it present where needed. The caller must have consumed the previous value, or the
// position would not be at a comma or brace.
bool Decoder::NextMember(std::string_view& name) {
  SkipSpace();
  if (s_[pos_] == '}') {
    ++pos_;
    return false;
  }
  if (s_[pos_] == ',') {
    ++pos_;
    SkipSpace();
  }
  // Names without escapes are used in place.
  const size_t start = pos_ + 1;
  size_t end = start;
  while (s_[end] != '"' && s_[end] != '\\') ++end;
  if (s_[end] == '"') {
    name = s_.substr(start, end - start);
    pos_ = end + 1;
  } else {
    // The position is still at the opening quote, so the name is decoded from its start. The
    // buffer is shared by all nesting levels: a name must be used before its value is decoded,
    // since a nested object may overwrite it.
    ReadString(name_);
    name = name_;
  }
  SkipSpace();
  ++pos_;  // ':'
  return true;
}

bool Decoder::NextElement() {
  SkipSpace();
  if (s_[pos_] == ']') {
    ++pos_;
    return false;
  }
  // White space after the comma is left to Peek() or SkipValue().
  if (s_[pos_] == ',') ++pos_;
  return true;
}

// Accepts only plain integer notation, so 1.0 and 1e2 are refused although their values are whole.
// 9223372036854775808 is refused as out of range. On failure out keeps its value.
bool ParseInt(std::string_view literal, int64_t& out) {
  for (char c : literal)
    if (c == '.' || c == 'e' || c == 'E') return false;
  int64_t v;
  const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (r.ec != std::errc() || r.ptr != literal.data() + literal.size()) return false;
  out = v;
  return true;
}

namespace {

// The decimal exponent of a JSON number's leading non-zero digit (the number is not zero).
int64_t LeadingExponent(std::string_view lit) {
  size_t i = lit[0] == '-' ? 1 : 0;
  int64_t int_digits = 0, first_non_zero = -1, index = 0;
  for (; i < lit.size() && IsAsciiDigit(lit[i]); ++i, ++index) {
    ++int_digits;
    if (first_non_zero < 0 && lit[i] != '0') first_non_zero = index;
  }
  if (i < lit.size() && lit[i] == '.')
    for (++i; i < lit.size() && IsAsciiDigit(lit[i]); ++i, ++index)
      if (first_non_zero < 0 && lit[i] != '0') first_non_zero = index;
  int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    const bool neg = lit[i] == '-';
    if (lit[i] == '+' || lit[i] == '-') ++i;
    // The cap keeps a very long exponent from overflowing; even the capped value times ten fits in
    // 64 bits.
    for (; i < lit.size(); ++i) exp = std::min<int64_t>(exp * 10 + (lit[i] - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  // For "0.0012" there is one integer digit and the 1 has index 3, giving 1 - 1 - 3 = -3; for
  // "250e-400" it is 3 - 1 - 0 - 400 = -398.
  return int_digits - 1 - first_non_zero + exp;
}

}  // namespace

bool ParseDouble(std::string_view literal, double& out) {
  double v;
  const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (r.ec == std::errc() && r.ptr == literal.data() + literal.size()) {
    out = v;
    return true;
  }
  // from_chars() reports too large and too small with the same code, and the exponent tells them
  // apart: 1e-400 gives -400 and reads as zero with its sign kept, 1e400 gives 400 and fails.
  if (r.ec == std::errc::result_out_of_range && LeadingExponent(literal) < 0) {
    out = literal[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

// Both sides are folded to upper case one character at a time. The two indexes move separately
// because a key character may take several bytes against one of the name, so a difference in byte
// length proves nothing beforehand.
bool EqualsIgnoreUnicodeCase(std::string_view key, std::string_view ascii_name) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < ascii_name.size()) {
    char folded;
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      folded = ToUpperAscii(key[i]);
      ++i;
    } else {
      // The only non-ASCII characters whose upper case of their lower case is ASCII.
      const auto d = utf8::Decode(key.substr(i));
      i += d.width;
      switch (d.rune) {
        case 0x130:  // LATIN CAPITAL LETTER I WITH DOT ABOVE
        case 0x131:  // LATIN SMALL LETTER DOTLESS I
          folded = 'I';
          break;
        case 0x17f:  // LATIN SMALL LETTER LONG S
          folded = 'S';
          break;
        case 0x212a:  // KELVIN SIGN
          folded = 'K';
          break;
        default:
          return false;
      }
    }
    if (folded != ToUpperAscii(ascii_name[j++])) return false;
  }
  // Both must be used up, otherwise "id" would match "idx".
  return i == key.size() && j == ascii_name.size();
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kNull:
      break;
  }
  return "null";
}

// With record "Item" and member "count" this reads "cannot read string into Item.count of type
// integer"; with an empty member it is just "cannot read string into integer".
std::string MismatchMessage(std::string_view found, const Target& t, std::string_view type) {
  std::string m = "cannot read ";
  m.append(found).append(" into ");
  if (t.member.empty()) return m.append(type);
  m.append(t.record).append(".").append(t.member).append(" of type ").append(type);
  return m;
}

}  // namespace ledvar::json::detail

namespace ledvar::json {

Result<ArrayReader> ArrayReader::Open(std::string_view body, bool truncated) {
  const auto end = detail::ScanValue(body, truncated);
  if (!end) return std::unexpected(end.error());
  ArrayReader r(body.substr(0, *end));
  // Also moves past leading white space to the bracket, which BeginArray() then steps over
  // blindly.
  const detail::Kind k = r.d_.Peek();
  if (k != detail::Kind::kArray) {
    return Fail(ErrorKind::kInvalid,
                "cannot read " + std::string(detail::KindName(k)) + " into array");
  }
  // The reader is handed out positioned before the first element. As the whole array has passed
  // the scan, later calls to Next() can fail on a type but not on syntax.
  r.d_.BeginArray();
  return r;
}

}  // namespace ledvar::json
