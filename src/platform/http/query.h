// Reading a request's query string in the form encoding of URLs, and decoding path segments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ledvar::http {

// The members of a raw query (the text after the first '?', without it). Lookups decode on
// demand and allocate only for the value they return, so building one costs a single scan.
// The raw text must outlive the Query.
//
// Members: the text is split at every '&'; a piece that is empty or holds ';' is skipped; a
// piece is split at its first '=' (no '=' means an empty value); name and value are decoded
// with '+' as a space and "%XX" as that byte, and a piece with any other '%' is skipped. A
// query of more than kMaxMembers pieces has no members at all.
class Query {
 public:
  static constexpr size_t kMaxMembers = 10000;

  explicit Query(std::string_view raw) noexcept;

  // The decoded value of the first member whose decoded name equals `name` exactly;
  // nullopt when there is none.
  std::optional<std::string> Get(std::string_view name) const;

  // Get(name), or empty when there is no such member.
  std::string Value(std::string_view name) const { return Get(name).value_or(std::string()); }

 private:
  std::string_view raw_;
  bool too_many_;
};

// Decodes "%XX" escapes of a path segment; '+' stays '+'. Returns nullopt when a '%' is not
// followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace ledvar::http
