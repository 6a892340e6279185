// Small readers of the service's compact JSON replies, for tests that check a few members
// and compare the rest byte for byte. No std::regex: GCC 12 warns inside it under ASan.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace e2e::json_text {

// The end of the JSON text or plain value that starts at pos.
inline size_t ValueEnd(std::string_view s, size_t pos) {
  if (pos < s.size() && s[pos] == '"') {
    for (size_t i = pos + 1; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  size_t i = pos;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// `"name":`, the text that starts a member. Appended rather than written "\"" + name: g++ 12
// at -O2 warns falsely (-Wrestrict) inside operator+ of a literal and a std::string.
inline std::string MemberKey(std::string_view name) {
  std::string key = "\"";
  key.append(name).append("\":");
  return key;
}

// The raw text of every value of members with this name, in order: `7`, `"ENG"`, `null`.
// Only flat values are meant; an object or array value is cut at its first comma.
inline std::vector<std::string> Members(std::string_view body, std::string_view name) {
  const std::string key = MemberKey(name);
  std::vector<std::string> out;
  for (size_t at = body.find(key); at != std::string_view::npos; at = body.find(key, at)) {
    const size_t begin = at + key.size();
    const size_t end = ValueEnd(body, begin);
    out.emplace_back(body.substr(begin, end - begin));
    at = end;
  }
  return out;
}

// The first value of the member, or "<missing>".
inline std::string Member(std::string_view body, std::string_view name) {
  auto all = Members(body, name);
  return all.empty() ? std::string("<missing>") : all.front();
}

// The text values of the member, unquoted (escapes kept).
inline std::vector<std::string> Texts(std::string_view body, std::string_view name) {
  std::vector<std::string> out;
  for (auto& v : Members(body, name)) out.push_back(v.size() >= 2 ? v.substr(1, v.size() - 2) : v);
  return out;
}

// Whether v is a quoted UTC time to the second: "YYYY-MM-DDTHH:MM:SSZ".
inline bool IsStamp(std::string_view v) {
  constexpr std::string_view kShape = "\"dddd-dd-ddTdd:dd:ddZ\"";
  if (v.size() != kShape.size()) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(v[i])) : v[i] != kShape[i])
      return false;
  }
  return true;
}

// The body with the value of each named time member replaced by "T" where it is a UTC time
// to the second; a value of another form is left as it is, so a comparison shows it.
inline std::string ScrubStamps(std::string body, const std::vector<std::string_view>& names) {
  for (std::string_view name : names) {
    const std::string key = MemberKey(name);
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
      const size_t begin = at + key.size();
      const size_t end = ValueEnd(body, begin);
      if (IsStamp(std::string_view(body).substr(begin, end - begin)))
        body.replace(begin, end - begin, "\"T\"");
    }
  }
  return body;
}

// The flat objects of a list, e.g. the lines of a report.
inline std::vector<std::string> Objects(std::string_view list) {
  std::vector<std::string> out;
  for (size_t open = list.find('{', 1); open != std::string_view::npos;
       open = list.find('{', open + 1)) {
    const size_t close = list.find('}', open);
    if (close == std::string_view::npos) break;
    if (list.substr(open + 1, close - open).find('{') != std::string_view::npos) continue;
    out.emplace_back(list.substr(open, close - open + 1));
  }
  return out;
}

}  // namespace e2e::json_text
