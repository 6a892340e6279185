// Parses one request straight into a Request. Beast's own message type caps each field at
// 64 KiB; here a field may use the whole header allowance. The body keeps at most body_keep
// bytes (kMaxBody unless the route allows more) and notes that more followed; the rest is
// consumed and dropped.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string>

#include "platform/http/message.h"

namespace ledvar::http {

// Each field kept costs its strings' and its slot's overhead beyond its bytes, some 70 bytes
// for a field as short as "a:"; no real client sends anywhere near this many.
inline constexpr int kMaxFields = 1000;

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  Request request;  // ctx, path and raw_query are the server's to fill
  int version = 0;  // 10 * major + minor, as received
  int hosts = 0;    // Host fields seen
  bool expect_continue = false;
  bool transfer_encoding = false;
  size_t body_keep = kMaxBody;  // bytes of the body kept; set before the body is read

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using field = boost::beast::http::field;

  bool header_done_ = false;
  int fields_ = 0;

  static std::string Str(string_view s) { return std::string(s.data(), s.size()); }

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int v,
                       error_code&) override {
    request.method = Str(method);
    request.target = Str(target);
    version = v;
  }

  void on_response_impl(int, string_view, int, error_code&) override {}

  void on_field_impl(field f, string_view name, string_view value, error_code& ec) override {
    if (header_done_) return;  // chunked trailer fields are not request headers
    if (++fields_ > kMaxFields) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    if (f == field::host) ++hosts;
    if (f == field::expect && boost::beast::iequals(value, "100-continue")) expect_continue = true;
    if (f == field::transfer_encoding) transfer_encoding = true;
    request.headers.Add(std::string_view(name.data(), name.size()),
                        std::string_view(value.data(), value.size()));
  }

  void on_header_impl(error_code&) override { header_done_ = true; }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The declared length is only the client's word: reserve no more than a small start.
    if (length) request.body.reserve(size_t(std::min<std::uint64_t>(*length, 64 * 1024)));
  }

  size_t on_body_impl(string_view body, error_code&) override {
    Keep(body);
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    Keep(body);
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  void Keep(string_view bytes) {
    size_t room = body_keep - std::min(body_keep, request.body.size());
    size_t take = std::min(room, bytes.size());
    request.body.append(bytes.data(), take);
    if (take < bytes.size()) request.body_truncated = true;
  }
};

}  // namespace ledvar::http
