#pragma once
// JSON conventions of the node's records.
//  Reading: unknown keys ignored; a missing key or null leaves the zero value;
//  a value of the wrong type (a fraction for an integer included) fails the
//  whole document.
//  Writing: keys in the order the caller emits them, compact, floats in the
//  shortest text that reads back the same, no ".0" on whole numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quorvex::base::json {

using Value = nlohmann::json;

// Parses one whole text; anything but blanks after the value fails.
Result<Value> Parse(std::string_view text);
// Parses the first value of the text; what follows it is not read.
Result<Value> ParseFirst(std::string_view text);

// Reads the members of one object into typed fields. The first type error
// is kept and later calls do nothing, so a record reader is a flat list of
// calls followed by status().
class ObjectReader {
 public:
  // v must be an object or null; null reads every field as its zero value.
  ObjectReader(const Value& v, std::string_view what);

  void String(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Int(std::string_view key, std::int64_t& out);
  void Int(std::string_view key, int& out);
  void Float(std::string_view key, double& out);
  void OptInt(std::string_view key, std::optional<std::int64_t>& out);
  void OptFloat(std::string_view key, std::optional<double>& out);
  void OptBool(std::string_view key, std::optional<bool>& out);
  void OptString(std::string_view key, std::optional<std::string>& out);
  // null or missing stays nullopt; [] gives an empty list.
  void StringList(std::string_view key, std::optional<std::vector<std::string>>& out);

  // A nested object read by read(const Value&, T&) -> Status; null or
  // missing leaves out as it is.
  template <class T, class F>
  void Object(std::string_view key, T& out, F read) {
    const Value* v = typed(key, &Value::is_object, "object");
    if (v == nullptr) return;
    fail(read(*v, out));
  }
  // As Object, but null or missing gives nullopt.
  template <class T, class F>
  void OptObject(std::string_view key, std::optional<T>& out, F read) {
    const Value* v = typed(key, &Value::is_object, "object");
    if (v == nullptr) return;
    T t{};
    if (fail(read(*v, t))) out = std::move(t);
  }
  // A list whose elements are read by read(const Value&, T&) -> Status.
  template <class T, class F>
  void List(std::string_view key, std::optional<std::vector<T>>& out, F read) {
    const Value* v = typed(key, &Value::is_array, "array");
    if (v == nullptr) return;
    std::vector<T> items;
    items.reserve(v->size());
    for (const Value& e : *v) {
      T t{};
      if (!fail(read(e, t))) return;
      items.push_back(std::move(t));
    }
    out = std::move(items);
  }

  bool ok() const { return err_.ok(); }
  Status status() const;

 private:
  // The member, or nullptr when absent, null, or after an error.
  const Value* member(std::string_view key);
  void typeError(std::string_view key, const Value& v, std::string_view want);
  // The member when it is of the wanted kind; else nullptr, with a type
  // error recorded when it is present but of another kind.
  const Value* typed(std::string_view key, bool (Value::*is)() const noexcept,
                     std::string_view want);
  // The member as an integer in [lo, hi]; as typed otherwise.
  std::optional<std::int64_t> integer(std::string_view key, std::string_view want, std::int64_t lo,
                                      std::int64_t hi);
  // Keeps the first error; true when s succeeded.
  bool fail(const Status& s);

  const Value& v_;
  std::string what_;
  Error err_;
};

// The JSON type name of v as the error texts print it.
std::string_view KindName(const Value& v);

// Integer reading with the record conventions (no fractions, in range).
Result<std::int64_t> ToInt(const Value& v);

// Shortest round-trip text of a finite double, without ".0" on whole numbers
// and with an exponent only outside [1e-6, 1e21). Non-finite values give "null".
std::string FormatFloat(double f);
// Appends s as a JSON string; invalid UTF-8 becomes U+FFFD.
void AppendQuoted(std::string& out, std::string_view s);

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t i);
  Writer& Float(double f);
  Writer& Bool(bool b);
  Writer& Null();
  // A value already in JSON form.
  Writer& Raw(std::string_view json);

  template <class T>
  Writer& OptInt(const std::optional<T>& v) {
    return v ? Int(static_cast<std::int64_t>(*v)) : Null();
  }
  Writer& OptFloat(const std::optional<double>& v) { return v ? Float(*v) : Null(); }
  Writer& OptString(const std::optional<std::string>& v) { return v ? String(*v) : Null(); }
  Writer& OptBool(const std::optional<bool>& v) { return v ? Bool(*v) : Null(); }
  // null for nullopt, else the list of strings.
  Writer& StringList(const std::optional<std::vector<std::string>>& v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void comma();
  Writer& open(char bracket);
  Writer& close(char bracket);
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool afterKey_ = false;
};

}  // namespace quorvex::base::json
