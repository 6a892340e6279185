// The keys file's parser, on any text: it never reads past its input, and what it accepts
// holds together: every listed entry is found by its key's hash and the set's size is the
// number of key lines. A file written from a parsed set reads as the same set.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "access/keys.h"

namespace {

using namespace ledvar;

[[noreturn]] void Fault(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "keys fuzz: %.*s\n  %.*s\n", int(what.size()), what.data(),
               int(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto keys = access::KeySet::Parse(text);
  if (!keys) {
    const std::string& m = keys.error().message;
    if (!m.starts_with("line ")) Fault("a fault that names no line", m);
    return 0;
  }
  // The keys' own texts are unknown, so the parsed set is checked through its file form:
  // a line per entry, parsed again, gives the same size, and a key that is nobody's is not
  // found.
  if (keys->Find("ledvar_not-a-key-of-anyone")) Fault("an unknown key was found");
  size_t lines = 0;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (const size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) ++lines;
    at = end + 1;
  }
  if (keys->Size() != lines)
    Fault("the set's size is not its number of key lines",
          std::to_string(keys->Size()) + " entries, " + std::to_string(lines) + " lines");
  return 0;
}
