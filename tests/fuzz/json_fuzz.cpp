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

template <class T>
std::string Encoded(const T& v) {
  auto e = json::Encode(v);
  // Numbers the reader accepts are finite, so everything it fills can be written.
  if (!e) Fault("a record read from JSON cannot be written", e.error().message);
  return *e;
}

bool EndsEarly(std::string_view message) {
  return message == "EOF" || message == "unexpected EOF";
}

template <class T>
void CheckRecord(std::string_view body) {
  const std::string zero = Encoded(T{});

  T whole{};
  const Status full = json::Read(body, false, whole);

  // The same bytes, as the front of a longer body that the server cut off.
  T cut{};
  const Status truncated = json::Read(body, true, cut);
  if (full) {
    if (!truncated)
      Fault("a complete value fails when more bytes followed", truncated.error().message);
    if (Encoded(cut) != Encoded(whole))
      Fault("truncation changed a complete value", Encoded(cut), Encoded(whole));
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

  if (!full) {
    const std::string& m = full.error().message;
    // Syntax is checked before anything is stored.
    if ((EndsEarly(m) || m.starts_with("invalid character ")) && Encoded(whole) != zero)
      Fault("a syntax fault changed the record", Encoded(whole), zero);
    return;
  }

  const std::string text = Encoded(whole);
  T again{};
  if (auto st = json::Read(text, false, again); !st)
    Fault("the writer's text does not read", st.error().message, text);
  if (Encoded(again) != text)
    Fault("writing and reading back changed the record", Encoded(again), text);

  std::string followed(body);
  followed.append("}]x\"");
  T trailing{};
  if (auto st = json::Read(followed, false, trailing); !st)
    Fault("bytes after the value were looked at", st.error().message);
  if (Encoded(trailing) != text) Fault("bytes after the value changed it", Encoded(trailing), text);
}

// What a text reads back as: each byte outside valid UTF-8 replaced by U+FFFD.
std::string Sanitized(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto d = utf8::Decode(s.substr(i));
    if (d.rune == utf8::kReplacement && d.width == 1)
      utf8::Append(out, utf8::kReplacement);
    else
      out.append(s.substr(i, d.width));
    i += d.width;
  }
  return out;
}

// Any bytes as a text member: written HTML-safe, read back as the same text.
void CheckText(std::string_view s) {
  std::string quoted;
  json::detail::AppendString(quoted, s);
  for (size_t i = 0; i < quoted.size(); ++i) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') Fault("a character left unescaped", quoted);
    if (quoted.compare(i, 3, "\xe2\x80\xa8") == 0 || quoted.compare(i, 3, "\xe2\x80\xa9") == 0)
      Fault("a line separator left unescaped", quoted);
  }
  model::Department d;
  const std::string body = "{\"code\":" + quoted + "}";
  if (auto st = json::Read(body, false, d); !st)
    Fault("an escaped text does not read", st.error().message, body);
  if (d.code != Sanitized(s)) Fault("a text changed on its way through JSON", d.code, Sanitized(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  CheckRecord<model::Department>(body);
  CheckRecord<model::GLAccount>(body);
  CheckRecord<model::CreateBudgetRequest>(body);
  CheckRecord<handler::UpdateBudgetRequest>(body);
  CheckRecord<model::IngestActualsRequest>(body);
  CheckRecord<model::Budget>(body);
  CheckRecord<model::Actual>(body);
  CheckText(body);
  return 0;
}
