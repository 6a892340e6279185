// JSON Merge Patch, as PATCH bodies are applied: the input's first JSON value is the stored
// record's form and the value after it the patch, both parsed as bodies are.
//
// Beyond crashes it checks the patch against RFC 7396's own definition, written here over
// ordered maps (so that it owes nothing to the library's member lists): the result is the
// same but for the order of members. A merge patch applied twice gives what it gives once.
// No object of a parsed value or of a result names a member twice, and none nests deeper
// than the parser allows. The patched form read as a department's members gives problems
// that each name a member.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "handler/v2/input.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace {

using namespace ledvar;
using json::Value;

[[noreturn]] void Fault(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "merge fuzz: %.*s\n  %.*s\n", int(what.size()), what.data(),
               int(detail.size()), detail.data());
  std::abort();
}

// A value with its members by name, in RFC 7396's terms.
struct Node {
  Value::Kind kind = Value::Kind::kNull;
  bool flag = false;
  std::string text;
  std::vector<Node> elements;
  std::map<std::string, Node> members;

  bool operator==(const Node&) const = default;
};

// Parse's nesting limit: the outermost value is level 0, and 64 levels are allowed.
constexpr int kLevels = 64;

Node NodeOf(const Value& v, int level = 0) {
  if (level >= kLevels) Fault("a value nested past the limit");
  Node n;
  n.kind = v.GetKind();
  n.flag = v.AsBool();
  n.text = v.Text();
  for (const Value& e : v.Elements()) n.elements.push_back(NodeOf(e, level + 1));
  for (const auto& [name, m] : v.GetMembers()) {
    if (!n.members.emplace(name, NodeOf(m, level + 1)).second)
      Fault("an object names a member twice", name);
  }
  return n;
}

// RFC 7396, section 2, as its pseudo-code reads.
Node MergePatch(Node target, const Node& patch) {
  if (patch.kind != Value::Kind::kObject) return patch;
  if (target.kind != Value::Kind::kObject) {
    target = Node{};
    target.kind = Value::Kind::kObject;
  }
  for (const auto& [name, value] : patch.members) {
    if (value.kind == Value::Kind::kNull) {
      target.members.erase(name);
    } else {
      auto it = target.members.find(name);
      target.members[name] = MergePatch(it == target.members.end() ? Node{} : it->second, value);
    }
  }
  return target;
}

// A department's members, as a PATCH of /departments/D1 reads them: each problem names a
// member.
void CheckMembers(const Value& form) {
  std::vector<handler::v2::InputError> errors;
  handler::v2::Members m(form, errors);
  std::string name, parent, cost_center;
  bool active = false;
  m.Fixed("code", "D1");
  m.Text("name", name, true);
  m.Text("cost_center", cost_center, false);
  m.Flag("active", active, false);
  m.Code("parent", parent, false);
  m.ReadOnly({"id", "created_at"});
  m.RefuseOthers("a department");
  for (const auto& e : errors) {
    if (e.detail.empty()) Fault("a problem without its text", e.pointer);
    if (!form.IsObject()) {
      if (!e.pointer.empty()) Fault("a problem of the whole body names a member", e.pointer);
      continue;
    }
    if (!e.pointer.starts_with("/")) Fault("a problem names no member", e.pointer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto doc_end = json::detail::ScanValue(input, false);
  if (!doc_end) return 0;
  auto doc = json::Parse(input, false);
  const std::string_view rest = input.substr(*doc_end);
  auto patch = json::Parse(rest, false);
  if (!doc || !patch) return 0;
  const Node before = NodeOf(*doc), change = NodeOf(*patch);

  Value once = *doc;
  once.MergePatch(*patch);
  const Node result = NodeOf(once);
  if (!(result == MergePatch(before, change))) Fault("a merge patch unlike RFC 7396's", input);
  Value twice = once;
  twice.MergePatch(*patch);
  if (!(NodeOf(twice) == result)) Fault("a merge patch applied twice differs", input);
  CheckMembers(once);
  return 0;
}
