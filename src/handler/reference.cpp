/*
 * Creates, lists and deletes the departments and GL accounts that other records refer to. A create
 * reads the body, trims the texts, checks them and only then calls the repository, answering 201
 * with the record it returns. Each handler replies once and returns at the first failure, leaving
 * the status to WriteFailure. TrimSpace and GLTypeMessage stand outside the unnamed namespace, so
 * code elsewhere can apply the same rules.
 */
#include "handler/reference.h"

#include <algorithm>
#include <string>

#include "handler/helpers.h"
#include "model/json_forms.h"
#include "platform/utf8.h"

namespace ledvar::handler {
namespace {

// Takes a decoded character, not a byte: 0xa0 is a no-break space here but also occurs as a byte
// within longer UTF-8 sequences.
bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// An exact match: the type is not trimmed or folded, so " opex" and "OPEX" are refused.
bool ValidGLType(std::string_view t) {
  return std::find(model::kGLAccountTypes.begin(), model::kGLAccountTypes.end(), t) !=
         model::kGLAccountTypes.end();
}

void TrimInPlace(std::string& s) {
  const std::string_view t = TrimSpace(s);
  // The view points into s, so a separate string is built before s is overwritten.
  if (t.size() != s.size()) s = std::string(t);
}

}  // namespace

const std::string& GLTypeMessage() {
  // Built once, on first use, from the same list ValidGLType searches, so the message cannot drift
  // from the check.
  static const std::string kMessage = [] {
    std::string m = "type must be one of: ";
    for (std::string_view t : model::kGLAccountTypes) {
      if (t != model::kGLAccountTypes.front()) m.append(", ");
      m.append(t);
    }
    return m;
  }();
  return kMessage;
}

std::string_view TrimSpace(std::string_view s) {
  // Decoding runs forward only, so the end is the end of the last non-space character.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    const auto d = utf8::Decode(s.substr(i));
    if (!IsWhiteSpace(d.rune)) {
      if (begin == s.size()) begin = i;
      end = i + d.width;
    }
    i += d.width;
  }
  if (begin == s.size()) return s.substr(s.size());
  return s.substr(begin, end - begin);
}

void ReferenceHandler::CreateDepartment(http::ResponseWriter& w, http::Request& r) {
  model::Department d;
  if (auto st = ReadBody(r, d); !st) return WriteFailure(w, st.error(), "invalid body: ");
  TrimInPlace(d.code);
  TrimInPlace(d.name);
  // Tested after trimming, so a name of blanks alone counts as missing.
  if (d.code.empty() || d.name.empty())
    return WriteFailure(w, Error{"code and name are required", ErrorKind::kInvalid});
  // Overrides whatever the body said: a new department starts active.
  d.active = true;
  auto created = repo_.CreateDepartment(r.ctx, d);
  if (!created) return WriteFailure(w, created.error(), "create department: ");
  WriteJSON(w, 201, *created);
}

void ReferenceHandler::ListDepartments(http::ResponseWriter& w, http::Request& r) {
  auto list = repo_.ListDepartments(r.ctx);
  if (!list) return WriteFailure(w, list.error(), "list departments: ");
  WriteJSON(w, 200, *list);
}

void ReferenceHandler::DeleteDepartment(http::ResponseWriter& w, http::Request& r) {
  auto id = PathID(r, "id");
  if (!id) return WriteFailure(w, id.error());
  if (auto st = repo_.DeleteDepartment(r.ctx, *id); !st)
    return WriteFailure(w, st.error(), "delete department: ");
  w.WriteHeader(204);
}

void ReferenceHandler::CreateGLAccount(http::ResponseWriter& w, http::Request& r) {
  model::GLAccount g;
  if (auto st = ReadBody(r, g); !st) return WriteFailure(w, st.error(), "invalid body: ");
  TrimInPlace(g.code);
  TrimInPlace(g.description);
  if (g.code.empty() || g.description.empty())
    return WriteFailure(w, Error{"code and description are required", ErrorKind::kInvalid});
  // Comes after the required texts, so a body at fault in both hears of those first.
  if (!ValidGLType(g.type)) return WriteFailure(w, Error{GLTypeMessage(), ErrorKind::kInvalid});
  g.active = true;
  auto created = repo_.CreateGLAccount(r.ctx, g);
  if (!created) return WriteFailure(w, created.error(), "create gl_account: ");
  WriteJSON(w, 201, *created);
}

void ReferenceHandler::ListGLAccounts(http::ResponseWriter& w, http::Request& r) {
  auto list = repo_.ListGLAccounts(r.ctx);
  if (!list) return WriteFailure(w, list.error(), "list gl_accounts: ");
  WriteJSON(w, 200, *list);
}

void ReferenceHandler::DeleteGLAccount(http::ResponseWriter& w, http::Request& r) {
  auto id = PathID(r, "id");
  if (!id) return WriteFailure(w, id.error());
  if (auto st = repo_.DeleteGLAccount(r.ctx, *id); !st)
    return WriteFailure(w, st.error(), "delete gl_account: ");
  w.WriteHeader(204);
}

}  // namespace ledvar::handler
