// Entity tags of stored records: a hash of the record's JSON form, which is made from its
// stored state alone, so that a tag changes exactly when something a reader can see changes
// and no version column is needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/writer.h"

namespace ledvar::model {

// 64-bit FNV-1a.
constexpr uint64_t HashBytes(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// The strong tag of a record, quoted as the ETag field carries it: "\"<16 hex digits>\"".
template <class T>
std::string ETagOf(const T& record) {
  std::string form;
  // A value that cannot be encoded still tags by the text written up to it.
  (void)json::Append(form, record);
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t h = HashBytes(form);
  std::string tag(18, '"');
  for (int i = 16; i >= 1; --i) {
    tag[i] = kHex[h & 0xf];
    h >>= 4;
  }
  return tag;
}

}  // namespace ledvar::model
