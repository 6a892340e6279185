// A JSON value held whole, for bodies whose members must be looked at one by one: every
// unknown member found, every fault named by its JSON Pointer, a merge patch applied.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace ledvar::json {

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Members = std::vector<std::pair<std::string, Value>>;

  Value() = default;
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // A number as its literal text, so that no digit is lost before a member's rule reads it.
  static Value Number(std::string literal);
  static Value String(std::string s);
  static Value Object() { return Value(Kind::kObject); }
  static Value Array() { return Value(Kind::kArray); }

  Kind GetKind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsObject() const { return kind_ == Kind::kObject; }
  bool AsBool() const { return bool_; }
  // The number's literal, or the string's decoded text.
  const std::string& Text() const { return text_; }
  const std::vector<Value>& Elements() const { return elements_; }
  std::vector<Value>& Elements() { return elements_; }
  // Object members in the order received; a repeated name keeps its last value only.
  const Members& GetMembers() const { return members_; }

  // The member of this object by its exact name, or null.
  const Value* Find(std::string_view name) const;
  // Sets (replacing) or adds the member.
  void Set(std::string_view name, Value v);
  void Erase(std::string_view name);

  // RFC 7396: each member of the patch replaces this one's, null removes it, an object
  // merges into an object; a patch that is not an object replaces the whole.
  void MergePatch(const Value& patch);

 private:
  explicit Value(Kind k) : kind_(k) {}

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> elements_;
  Members members_;
};

// "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(Value::Kind k);

// The one JSON value at the front of the body, by the reader's rules of syntax and with its
// faults (json::Read), and "value nested too deep" past 64 levels; whatever follows it is not
// looked at.
Result<Value> Parse(std::string_view body, bool truncated);

// Reads a JSON array one element at a time, each as a whole Value, so that a long array is
// never held decoded at once. Checks the whole text's syntax first (Parse's faults); a value
// that is not an array fails with "the body must be an array, not <kind>". `each` gets the
// element and its index; its failure ends the reading and is returned.
Status ForEachElement(std::string_view body, bool truncated,
                      const std::function<Status(const Value&, size_t)>& each);

// A JSON Pointer's reference token for a member name (RFC 6901: "~" as "~0", "/" as "~1").
std::string PointerToken(std::string_view name);

}  // namespace ledvar::json
