/*
 * Builds JSON text into a tree of values, and edits such trees by member name or by merge patch.
 * Parse and ForEachElement both have detail::ScanValue check the syntax and find the value's end,
 * then run a detail::Decoder over that prefix alone. The recursive Decode reports one fault
 * itself, excessive depth, through a flag its caller must test before using the result. Object
 * members sit in a vector searched from the front, so they keep their order and lookup slows as
 * they grow.
 */
#include "platform/json/value.h"

#include <algorithm>

#include "platform/json/reader.h"

namespace ledvar::json {
namespace {

// No body of ours nests deeper; the limit keeps the recursion's stack small on any thread.
constexpr int kMaxValueDepth = 64;

// The outermost value has depth 0, so depths 0 to 63 are decoded: 64 nested arrays pass if the
// innermost is empty, but a number inside it is at depth 64 and sets too_deep. The flag is never
// cleared here, so the caller must start it at false.
Value Decode(detail::Decoder& d, int depth, bool& too_deep) {
  if (depth >= kMaxValueDepth) {
    too_deep = true;
    // The value must still be consumed, since the enclosing loops carry on reading from the same
    // decoder.
    d.SkipValue();
    return Value::Null();
  }
  switch (d.Peek()) {
    case detail::Kind::kNull:
      d.SkipNull();
      return Value::Null();
    case detail::Kind::kBool:
      return Value::Bool(d.BoolValue());
    case detail::Kind::kNumber:
      return Value::Number(std::string(d.NumberLiteral()));
    case detail::Kind::kString: {
      std::string s;
      d.ReadString(s);
      return Value::String(std::move(s));
    }
    case detail::Kind::kArray: {
      Value a = Value::Array();
      d.BeginArray();
      while (d.NextElement()) a.Elements().push_back(Decode(d, depth + 1, too_deep));
      return a;
    }
    case detail::Kind::kObject: {
      Value o = Value::Object();
      d.BeginObject();
      std::string_view name;
      while (d.NextMember(name)) {
        // Copied because the nested Decode moves the same decoder on before Set uses the name.
        const std::string key(name);
        // Set replaces in place, so {"a":1,"b":2,"a":3} yields a=3 and then b=2.
        o.Set(key, Decode(d, depth + 1, too_deep));
      }
      return o;
    }
  }
  return Value::Null();
}

}  // namespace

Value Value::Bool(bool b) {
  Value v(Kind::kBool);
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v(Kind::kNumber);
  v.text_ = std::move(literal);
  return v;
}

Value Value::String(std::string s) {
  Value v(Kind::kString);
  v.text_ = std::move(s);
  return v;
}

const Value* Value::Find(std::string_view name) const {
  for (const auto& [k, v] : members_)
    if (k == name) return &v;
  return nullptr;
}

void Value::Set(std::string_view name, Value v) {
  for (auto& [k, old] : members_) {
    if (k == name) {
      old = std::move(v);
      return;
    }
  }
  members_.emplace_back(std::string(name), std::move(v));
}

void Value::Erase(std::string_view name) {
  std::erase_if(members_, [&](const auto& m) { return m.first == name; });
}

// Patching {"a":1,"b":{"c":2}} with {"a":null,"b":{"d":3}} gives {"b":{"c":2,"d":3}}.
void Value::MergePatch(const Value& patch) {
  if (!patch.IsObject()) {
    *this = patch;
    return;
  }
  if (!IsObject()) *this = Object();
  for (const auto& [k, v] : patch.members_) {
    if (v.IsNull()) {
      Erase(k);
      continue;
    }
    bool merged = false;
    for (auto& [name, mine] : members_) {
      if (name == k) {
        mine.MergePatch(v);
        merged = true;
        break;
      }
    }
    if (!merged) {
      // Merging into a null instead of copying v strips the nulls nested in it: a new member
      // {"y":null,"z":1} is added as {"z":1}.
      Value fresh;
      fresh.MergePatch(v);
      members_.emplace_back(k, std::move(fresh));
    }
  }
}

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "boolean";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "null";
}

Result<Value> Parse(std::string_view body, bool truncated) {
  const auto end = detail::ScanValue(body, truncated);
  if (!end) return std::unexpected(end.error());
  detail::Decoder d(body.substr(0, *end));
  bool too_deep = false;
  Value v = Decode(d, 0, too_deep);
  if (too_deep) return Fail(ErrorKind::kInvalid, "value nested too deep");
  return v;
}

Status ForEachElement(std::string_view body, bool truncated,
                      const std::function<Status(const Value&, size_t)>& each) {
  const auto end = detail::ScanValue(body, truncated);
  if (!end) return std::unexpected(end.error());
  detail::Decoder d(body.substr(0, *end));
  const detail::Kind k = d.Peek();
  if (k != detail::Kind::kArray) {
    return Fail(ErrorKind::kInvalid,
                "the body must be an array, not " + std::string(detail::KindName(k)));
  }
  d.BeginArray();
  for (size_t i = 0; d.NextElement(); ++i) {
    bool too_deep = false;
    // Depth starts at 1 because the outer array is level 0, which keeps the limit equal to
    // Parse's. Unlike a syntax fault, excess depth is found only on reaching the element, after
    // each has already run for the earlier ones.
    const Value v = Decode(d, 1, too_deep);
    if (too_deep) return Fail(ErrorKind::kInvalid, "value nested too deep");
    if (auto st = each(v, i); !st) return st;
  }
  return {};
}

// A single pass over the input never escapes its own output again: "a/b~c" becomes "a~1b~0c".
std::string PointerToken(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~')
      out.append("~0");
    else if (c == '/')
      out.append("~1");
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace ledvar::json
