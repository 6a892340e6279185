/*
 * Turns a handler's reply into the bytes that go on the wire. FrameReply() scans the handler's
 * fields for those that affect framing, chooses between a stated length, chunks and closing the
 * connection, writes a head to match and moves the body out. A streamed body is left unframed, and
 * AppendChunk() frames its parts where chunks are in use.
 */
#include "platform/http/framing.h"

#include <boost/beast/http/status.hpp>
#include <charconv>

#include "platform/ascii.h"

namespace ledvar::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if (IsAsciiDigit(c) || IsAsciiAlpha(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// True when a comma-separated header value holds the token, compared without case.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    // For "keep-alive, Close" the first pass compares "keep-alive" and drops it with its comma;
    // the second trims the space and matches "Close" against "close".
    size_t comma = value.find(',');
    const std::string_view item = TrimSpacesAndTabs(value.substr(0, comma));
    if (EqualsIgnoreAsciiCase(item, token)) return true;
    // Without this exit the last item would loop forever: npos + 1 wraps to 0 and removes nothing.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool IsDecimal(std::string_view s) {
  // An absent Content-Length arrives here as an empty string and must not pass for a number.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void AppendNumber(std::string& out, size_t n, int base = 10) {
  // A 64-bit size needs at most 20 decimal digits and fewer in base 16, so to_chars() cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n, base);
  out.append(buf, r.ptr);
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  // Only the value is scrubbed, from here on; the line ends of earlier fields lie before this
  // point and must stay.
  const size_t start = out.size();
  out.append(value);
  // A line break in a value would let it forge fields of its own.
  for (size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  out.append("\r\n");
}

}  // namespace

Status FrameReply(ResponseWriter& w, const ReplyTo& to, std::string_view date, FramedReply& out) {
  int status = w.Status();
  // Tested before anything is cleared or moved, so a refused status leaves `out` and the writer's
  // body as they were.
  if (status < 100 || status > 999) return Fail("invalid status code " + std::to_string(status));

  out.head.clear();
  out.body.clear();
  out.tail = {};
  const Headers& h = w.Headers();
  bool handler_close = false;
  bool handler_date = false;
  std::string_view handler_length;
  for (const auto& [name, value] : h.Fields()) {
    if (EqualsIgnoreAsciiCase(name, "Connection") && HasToken(value, "close")) handler_close = true;
    if (EqualsIgnoreAsciiCase(name, "Date")) handler_date = true;
    if (EqualsIgnoreAsciiCase(name, "Content-Length")) handler_length = value;
  }

  // 1xx, 204 and 304 never carry a body, so they carry no length either.
  bool body_allowed = status >= 200 && status != 204 && status != 304;
  size_t size = w.Body().size();
  // A body of 2048 bytes still gets a length; one of 2049 is chunked for HTTP/1.1 and ended by the
  // close for HTTP/1.0. A HEAD reply whose length does not fit states no framing and forces no
  // close, since no body follows.
  bool length_fits = !to.streamed && size <= kMaxLengthBody;
  bool chunked = body_allowed && !to.head && !length_fits && to.version >= 11;
  bool close_delimited = body_allowed && !to.head && !length_fits && to.version < 11;
  out.close = !to.keep_alive || handler_close || close_delimited;
  out.chunked = chunked;

  std::string& s = out.head;
  s.reserve(128 + 64 * h.Fields().size());
  s.append("HTTP/1.1 ");
  AppendNumber(s, size_t(status));
  s.push_back(' ');
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // A code without a known phrase keeps the space after it and leaves the phrase empty.
  if (reason != "<unknown-status>") s.append(reason.data(), reason.size());
  s.append("\r\n");

  for (const auto& [name, value] : h.Fields()) {
    if (EqualsIgnoreAsciiCase(name, "Content-Length") ||
        EqualsIgnoreAsciiCase(name, "Transfer-Encoding") ||
        EqualsIgnoreAsciiCase(name, "Connection"))
      continue;
    bool valid_name = !name.empty();
    // One bad character drops the whole field: a colon or line break in a name would change how
    // the client splits the head.
    for (unsigned char c : name) valid_name = valid_name && IsTokenChar(c);
    if (valid_name) AppendField(s, name, value);
  }
  if (!handler_date) AppendField(s, "Date", date);

  if (body_allowed) {
    if (chunked) {
      s.append("Transfer-Encoding: chunked\r\n");
    } else if (length_fits) {
      s.append("Content-Length: ");
      // A HEAD handler may state the length of the body it did not produce.
      if (to.head && size == 0 && IsDecimal(handler_length))
        s.append(handler_length);
      else
        AppendNumber(s, size);
      s.append("\r\n");
    }
  }

  // HTTP/1.0 closes by default and keeps the connection only when told so.
  if (out.close) {
    // An HTTP/1.0 client expects the close anyway, so it is told only when the handler asked for
    // it.
    if (to.version >= 11 || handler_close) s.append("Connection: close\r\n");
  } else if (to.version < 11) {
    s.append("Connection: keep-alive\r\n");
  }
  s.append("\r\n");

  if (body_allowed && !to.head) {
    out.body = std::move(w.Body());
    // The body stays in its own buffer, uncopied: for 3000 bytes the head ends with the size line
    // "bb8", and the tail ends that chunk and adds the empty last one.
    if (chunked && !to.streamed) {
      AppendNumber(s, size, 16);
      s.append("\r\n");
      out.tail = "\r\n0\r\n\r\n";
    }
  }
  return {};
}

void AppendChunk(std::string& out, std::string_view part) {
  if (part.empty()) return;
  // "hello" becomes "5\r\nhello\r\n".
  AppendNumber(out, part.size(), 16);
  out.append("\r\n").append(part).append("\r\n");
}

}  // namespace ledvar::http
