// Bytes into every request record (and the stored records, which carry timestamps), through
// the JSON reader, and the writer's text escaping.
//
// Beyond crashes it checks what a client relies on: a syntax fault leaves the record as it
// was; a body cut short by the server's limit fails only where a complete body would have
// ended early; whatever follows the value is ignored; and what the reader accepts, the
// writer writes back in a form the reader reads to the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "handler/budget.h"
#include "model/json_forms.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/utf8.h"

namespace {

using namespace ledvar;

[[noreturn]] void Fault(std::string_view what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "%.*s\n  got:  %.*s\n  want: %.*s\n", int(what.size()), what.data(),
               int(a.size()), a.data(), int(b.size()), b.data());
  std::abort();
}

// The JSON text of v in out, which keeps its capacity from input to input.
template <class T>
const std::string& EncodeInto(std::string& out, const T& v) {
  out.clear();
  // Numbers the reader accepts are finite, so everything it fills can be written.
  if (auto st = json::Append(out, v); !st)
    Fault("a record read from JSON cannot be written", st.error().message);
  return out;
}

bool EndsEarly(std::string_view message) {
  return message == "EOF" || message == "unexpected EOF";
}

// Texts reused by every input.
struct Buffers {
  std::string text, other, body;
};
Buffers buffers;

bool SyntaxFault(const Status& st) {
  return !st &&
         (EndsEarly(st.error().message) || st.error().message.starts_with("invalid character "));
}

// The bytes around the value's end: the body as the front of a longer one that the server
// cut off, and the body with more bytes after the value.
template <class T>
void CheckEnd(std::string_view body, const Status& full) {
  std::string& text = buffers.text;
  std::string& other = buffers.other;
  T cut{};
  const Status truncated = json::Read(body, true, cut);
  if (full) {
    if (!truncated)
      Fault("a complete value fails when more bytes followed", truncated.error().message);
    // text holds the complete value's form.
    if (EncodeInto(other, cut) != text) Fault("truncation changed a complete value", other, text);
  } else if (truncated) {
    Fault("a failing body reads once marked truncated", full.error().message);
  } else if (EndsEarly(full.error().message)) {
    if (truncated.error().message != "request body too large")
      Fault("a body ending early past the limit", truncated.error().message,
            "request body too large");
  } else if (truncated.error().message != full.error().message) {
    // A number at the very end may go on in the bytes that were cut off.
    const bool number_at_end = !body.empty() && body.back() >= '0' && body.back() <= '9';
    if (!number_at_end || truncated.error().message != "request body too large")
      Fault("truncation changed a fault", truncated.error().message, full.error().message);
  }
  if (!full) return;

  std::string& followed = buffers.body;
  followed.assign(body).append("}]x\"");
  T trailing{};
  if (auto st = json::Read(followed, false, trailing); !st)
    Fault("bytes after the value were looked at", st.error().message);
  if (EncodeInto(other, trailing) != text) Fault("bytes after the value changed it", other, text);
}

// json::Read of a body whose value's syntax has been checked and found to end at `length`:
// what Read does after its scan, so that the seven records of one input share one scan.
template <class T>
Status ReadScanned(std::string_view body, size_t length, T& out) {
  json::detail::Decoder d(body.substr(0, length));
  json::detail::DecodeValue(d, out, json::detail::Target{});
  return d.Status();
}

// The body read as a T; with `end`, the bytes around the value's end too (CheckEnd). False
// when the body has a syntax fault. `length`: the value's length by an earlier scan, which
// then stands for Read's own.
template <class T>
bool CheckRecord(std::string_view body, bool end, std::optional<size_t> length = {}) {
  static const std::string kZero = [] {
    std::string z;
    return EncodeInto(z, T{});
  }();
  std::string& text = buffers.text;
  std::string& other = buffers.other;

  T whole{};
  const Status full = length ? ReadScanned(body, *length, whole) : json::Read(body, false, whole);
  const bool syntax = SyntaxFault(full);
  // Syntax is checked before anything is stored.
  if (syntax && EncodeInto(text, whole) != kZero)
    Fault("a syntax fault changed the record", text, kZero);
  if (full) EncodeInto(text, whole);
  if (end || syntax) CheckEnd<T>(body, full);
  if (!full) return !syntax;

  T again{};
  if (auto st = json::Read(text, false, again); !st)
    Fault("the writer's text does not read", st.error().message, text);
  if (EncodeInto(other, again) != text)
    Fault("writing and reading back changed the record", other, text);
  return true;
}

// What a text reads back as: each byte outside valid UTF-8 replaced by U+FFFD.
void Sanitize(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    // ASCII stands for itself.
    size_t ascii = i;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    if (ascii > i) {
      out.append(s.data() + i, ascii - i);
      i = ascii;
      continue;
    }
    const auto d = utf8::Decode(s.substr(i));
    if (d.rune == utf8::kReplacement && d.width == 1)
      utf8::Append(out, utf8::kReplacement);
    else
      out.append(s.substr(i, d.width));
    i += d.width;
  }
}

// Any bytes as a text member: written HTML-safe, read back as the same text.
void CheckText(std::string_view s) {
  std::string& body = buffers.body;
  body.assign("{\"code\":");
  const size_t start = body.size();
  json::detail::AppendString(body, s);
  const std::string_view quoted = std::string_view(body).substr(start);
  for (size_t i = 0; i < quoted.size(); ++i) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') Fault("a character left unescaped", quoted);
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (c == 0xe2 && i + 2 < quoted.size() && quoted[i + 1] == '\x80' &&
        (quoted[i + 2] == '\xa8' || quoted[i + 2] == '\xa9'))
      Fault("a line separator left unescaped", quoted);
  }
  body.push_back('}');
  model::Department d;
  if (auto st = json::Read(body, false, d); !st)
    Fault("an escaped text does not read", st.error().message, body);
  Sanitize(s, buffers.other);
  if (d.code != buffers.other)
    Fault("a text changed on its way through JSON", d.code, buffers.other);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Every record's read first scans the value's syntax, and the scan is the same whatever
  // the record: a syntax fault shows in the first record as well as in all seven, and what
  // the scan decides at the value's end (CheckEnd) in one record per input, in turn by the
  // input's length, while each record decodes the value. The first record is read by Read
  // itself; the others decode after one scan of the body's value.
  const size_t end = size % 7;
  if (CheckRecord<model::Department>(body, end == 0)) {
    const auto scanned = json::detail::ScanValue(body, false);
    const std::optional<size_t> length = scanned ? std::optional<size_t>(*scanned) : std::nullopt;
    // A value that reads (or fails only on a member's type) has passed the scan.
    if (!length) Fault("a value read without a fault scans with one", scanned.error().message);
    CheckRecord<model::GLAccount>(body, end == 1, length);
    CheckRecord<model::CreateBudgetRequest>(body, end == 2, length);
    CheckRecord<handler::UpdateBudgetRequest>(body, end == 3, length);
    CheckRecord<model::IngestActualsRequest>(body, end == 4, length);
    CheckRecord<model::Budget>(body, end == 5, length);
    CheckRecord<model::Actual>(body, end == 6, length);
  }
  CheckText(body);
  return 0;
}
