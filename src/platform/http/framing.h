// How a handler's reply goes on the wire: status line, fields, Date, and the body framed by
// Content-Length, chunked coding or the connection's close.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/message.h"

namespace ledvar::http {

// Bodies up to this size go out with Content-Length; longer ones are chunked (HTTP/1.1) or
// delimited by closing the connection (HTTP/1.0).
inline constexpr size_t kMaxLengthBody = 2048;

struct ReplyTo {
  bool head = false;       // the request was HEAD: headers as for GET, no body
  unsigned version = 11;   // 10 or 11
  bool keep_alive = true;  // the request and the server's state allow another request
  // The body follows in parts (ResponseWriter::Flush), its length unknown: the head is
  // framed for chunks (HTTP/1.1) or a close-delimited body (HTTP/1.0), and the body so far is
  // left unframed in `body` for the caller to send with AppendChunk().
  bool streamed = false;
};

struct FramedReply {
  std::string head;  // status line, fields, blank line and, when chunked, the chunk-size line
  std::string body;
  std::string_view tail;  // the chunk terminator when chunked
  bool close = false;     // the connection closes once the reply is written
  bool chunked = false;   // the body goes in chunks
};

// The end of a chunked body.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Appends one chunk of a chunked body: its size line, the bytes and CRLF; nothing for no
// bytes, since an empty chunk would end the body.
void AppendChunk(std::string& out, std::string_view part);

// Frames the reply the handler left in `w` (its body is moved out) into `out`, whose head
// buffer is reused. The server owns the framing fields: the handler's Content-Length,
// Transfer-Encoding and Connection are replaced. Fails when the status is not a three-digit
// code.
Status FrameReply(ResponseWriter& w, const ReplyTo& to, std::string_view date, FramedReply& out);

}  // namespace ledvar::http
