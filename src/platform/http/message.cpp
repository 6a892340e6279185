/*
 * Keeps header fields in a flat list searched front to back, and builds the plain-text error reply
 * with them.
 */
#include "platform/http/message.h"

#include <algorithm>

#include "platform/ascii.h"

namespace ledvar::http {

void Headers::Set(std::string_view name, std::string_view value) {
  // The new field goes to the end of the list, not to the old one's place.
  Erase(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualsIgnoreAsciiCase(f.first, name); });
}

// The view points into the stored field, so changing the list can invalidate it. Has() tells an
// empty value from a missing field.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualsIgnoreAsciiCase(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualsIgnoreAsciiCase(f.first, name)) return true;
  return false;
}

void TextError(ResponseWriter& w, int status, std::string_view message) {
  auto& h = w.Header();
  h.Erase("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // A status fixed earlier stays, and the message then follows any body already written.
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

}  // namespace ledvar::http
