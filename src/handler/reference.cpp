#include "handler/reference.h"

#include <algorithm>
#include <string>

#include "handler/helpers.h"
#include "model/json_forms.h"
#include "platform/utf8.h"

namespace ledvar::handler {
namespace {

bool isWhiteSpace(char32_t c) {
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

bool validGLType(std::string_view t) {
  return std::find(validGLTypes.begin(), validGLTypes.end(), t) != validGLTypes.end();
}

void trimInPlace(std::string& s) {
  const std::string_view t = trimSpace(s);
  if (t.size() != s.size()) s = std::string(t);
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  // Decoding runs forward only, so the end is the end of the last non-space character.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    const auto d = utf8::decode(s.substr(i));
    if (!isWhiteSpace(d.rune)) {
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
  if (auto st = readBody(r, d); !st)
    return writeError(w, 400, "invalid body: " + st.error().message);
  trimInPlace(d.Code);
  trimInPlace(d.Name);
  if (d.Code.empty() || d.Name.empty()) return writeError(w, 400, "code and name are required");
  d.Active = true;
  auto created = repo.CreateDepartment(r.ctx, d);
  if (!created) return writeError(w, 500, "create department: " + created.error().message);
  writeJSON(w, 201, *created);
}

void ReferenceHandler::ListDepartments(http::ResponseWriter& w, http::Request& r) {
  auto list = repo.ListDepartments(r.ctx);
  if (!list) return writeError(w, 500, "list departments: " + list.error().message);
  writeJSON(w, 200, *list);
}

void ReferenceHandler::DeleteDepartment(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  if (auto st = repo.DeleteDepartment(r.ctx, *id); !st)
    return writeError(w, 500, "delete department: " + st.error().message);
  w.writeHeader(204);
}

void ReferenceHandler::CreateGLAccount(http::ResponseWriter& w, http::Request& r) {
  model::GLAccount g;
  if (auto st = readBody(r, g); !st)
    return writeError(w, 400, "invalid body: " + st.error().message);
  trimInPlace(g.Code);
  trimInPlace(g.Description);
  if (g.Code.empty() || g.Description.empty())
    return writeError(w, 400, "code and description are required");
  if (!validGLType(g.Type))
    return writeError(w, 400, "type must be one of: revenue, cogs, opex, capex, headcount");
  g.Active = true;
  auto created = repo.CreateGLAccount(r.ctx, g);
  if (!created) return writeError(w, 500, "create gl_account: " + created.error().message);
  writeJSON(w, 201, *created);
}

void ReferenceHandler::ListGLAccounts(http::ResponseWriter& w, http::Request& r) {
  auto list = repo.ListGLAccounts(r.ctx);
  if (!list) return writeError(w, 500, "list gl_accounts: " + list.error().message);
  writeJSON(w, 200, *list);
}

void ReferenceHandler::DeleteGLAccount(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  if (auto st = repo.DeleteGLAccount(r.ctx, *id); !st)
    return writeError(w, 500, "delete gl_account: " + st.error().message);
  w.writeHeader(204);
}

}  // namespace ledvar::handler
