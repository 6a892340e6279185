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

[[noreturn]] void fault(std::string_view what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "%.*s\n  got:  %.*s\n  want: %.*s\n", int(what.size()), what.data(),
               int(a.size()), a.data(), int(b.size()), b.data());
  std::abort();
}

template <class T>
std::string encoded(const T& v) {
  auto e = json::encode(v);
  // Numbers the reader accepts are finite, so everything it fills can be written.
  if (!e) fault("a record read from JSON cannot be written", e.error().message);
  return *e;
}

bool endsEarly(std::string_view message) {
  return message == "EOF" || message == "unexpected EOF";
}

template <class T>
void checkRecord(std::string_view body) {
  const std::string zero = encoded(T{});

  T whole{};
  const Status full = json::read(body, false, whole);

  // The same bytes, as the front of a longer body that the server cut off.
  T cut{};
  const Status truncated = json::read(body, true, cut);
  if (full) {
    if (!truncated)
      fault("a complete value fails when more bytes followed", truncated.error().message);
    if (encoded(cut) != encoded(whole))
      fault("truncation changed a complete value", encoded(cut), encoded(whole));
  } else if (truncated) {
    fault("a failing body reads once marked truncated", full.error().message);
  } else if (endsEarly(full.error().message)) {
    if (truncated.error().message != "request body too large")
      fault("a body ending early past the limit", truncated.error().message,
            "request body too large");
  } else if (truncated.error().message != full.error().message) {
    // A number at the very end may go on in the bytes that were cut off.
    const bool numberAtEnd = !body.empty() && body.back() >= '0' && body.back() <= '9';
    if (!numberAtEnd || truncated.error().message != "request body too large")
      fault("truncation changed a fault", truncated.error().message, full.error().message);
  }

  if (!full) {
    const std::string& m = full.error().message;
    // Syntax is checked before anything is stored.
    if ((endsEarly(m) || m.starts_with("invalid character ")) && encoded(whole) != zero)
      fault("a syntax fault changed the record", encoded(whole), zero);
    return;
  }

  const std::string text = encoded(whole);
  T again{};
  if (auto st = json::read(text, false, again); !st)
    fault("the writer's text does not read", st.error().message, text);
  if (encoded(again) != text)
    fault("writing and reading back changed the record", encoded(again), text);

  std::string followed(body);
  followed.append("}]x\"");
  T trailing{};
  if (auto st = json::read(followed, false, trailing); !st)
    fault("bytes after the value were looked at", st.error().message);
  if (encoded(trailing) != text) fault("bytes after the value changed it", encoded(trailing), text);
}

// What a text reads back as: each byte outside valid UTF-8 replaced by U+FFFD.
std::string sanitized(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto d = utf8::decode(s.substr(i));
    if (d.rune == utf8::kReplacement && d.width == 1)
      utf8::append(out, utf8::kReplacement);
    else
      out.append(s.substr(i, d.width));
    i += d.width;
  }
  return out;
}

// Any bytes as a text member: written HTML-safe, read back as the same text.
void checkText(std::string_view s) {
  std::string quoted;
  json::detail::appendString(quoted, s);
  for (size_t i = 0; i < quoted.size(); ++i) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') fault("a character left unescaped", quoted);
    if (quoted.compare(i, 3, "\xe2\x80\xa8") == 0 || quoted.compare(i, 3, "\xe2\x80\xa9") == 0)
      fault("a line separator left unescaped", quoted);
  }
  model::Department d;
  const std::string body = "{\"code\":" + quoted + "}";
  if (auto st = json::read(body, false, d); !st)
    fault("an escaped text does not read", st.error().message, body);
  if (d.Code != sanitized(s)) fault("a text changed on its way through JSON", d.Code, sanitized(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  checkRecord<model::Department>(body);
  checkRecord<model::GLAccount>(body);
  checkRecord<model::CreateBudgetRequest>(body);
  checkRecord<handler::UpdateBudgetRequest>(body);
  checkRecord<model::IngestActualsRequest>(body);
  checkRecord<model::Budget>(body);
  checkRecord<model::Actual>(body);
  checkText(body);
  return 0;
}
