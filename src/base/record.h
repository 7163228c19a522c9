#pragma once
// JSON records described once. Each record type has one function
//
//   void fields(auto& v, RecordOf<T> auto& r) {
//     v("T", "key", r.member, "other", OmitIfEmpty(r.other), ...);
//   }
//
// found by argument lookup, that names the record and then lists its keys
// and members in order, each member with its writing rule where it is not
// the plain value. The same description drives the reader (r is a T) and
// the writer (r is a const T), so a member is added in one place and is
// read and written under one key.
//
// Reading follows the conventions of json.h for every rule: a missing key
// or null leaves the zero value, a wrong type fails the whole record.
// Writing follows the member's type and its rule:
//   string, number, bool     the value
//   std::optional<T>         T, or null when absent
//   std::vector<T>           an array ([] when empty)
//   a record                 an object, by its own description
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"

namespace quorvex::base::json {

// How a member is written when it is empty (an empty string or list, zero,
// false, an absent optional). Reading is the same for every rule.
enum class Rule {
  Value,        // written as it is
  NullIfEmpty,  // null when empty
  OmitIfEmpty,  // the key is left out when empty
  AlwaysNull,   // null whatever it holds: a member that does not apply here
};

// R is the record T, read (T) or written (const T).
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// A member with a rule other than Rule::Value.
template <class T>
struct Ruled {
  T& member;
  Rule rule;
};

template <class T>
Ruled<T> OmitIfEmpty(T& m) {
  return {m, Rule::OmitIfEmpty};
}
template <class T>
Ruled<T> NullIfEmpty(T& m) {
  return {m, Rule::NullIfEmpty};
}
// The member is written only where applies holds, as null elsewhere.
template <class T>
Ruled<T> NullUnless(bool applies, T& m) {
  return {m, applies ? Rule::Value : Rule::AlwaysNull};
}

class FieldReader;
class FieldWriter;

template <class T>
Status ReadRecord(const Value& v, T& out);
template <class T>
void WriteRecord(Writer& w, const T& r);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
concept Scalar = std::same_as<T, std::string> || std::same_as<T, bool> ||
    std::same_as<T, std::int64_t> || std::same_as<T, int> || std::same_as<T, double>;

template <class T>
struct IsRuled : std::false_type {};
template <class T>
struct IsRuled<Ruled<T>> : std::true_type {};

// Walks a description's key and member pairs in order.
template <class F, class M, class... Rest>
void eachField(F& f, std::string_view key, M&& m, Rest&&... rest) {
  if constexpr (IsRuled<std::remove_cvref_t<M>>::value) {
    f.field(key, m.member, m.rule);
  } else {
    f.field(key, m, Rule::Value);
  }
  if constexpr (sizeof...(Rest) > 0) eachField(f, std::forward<Rest>(rest)...);
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::same_as<T, std::string> || IsVector<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (Scalar<T>) {
    return v == T{};
  } else {
    return false;  // a nested record is never empty
  }
}

}  // namespace detail

class FieldReader {
 public:
  explicit FieldReader(const Value& v) : v_(v) {}

  // The record's name (for error texts), then its keys and members.
  template <class... F>
  void operator()(std::string_view record, F&&... fields) {
    r_.emplace(v_, record);
    detail::eachField(*this, std::forward<F>(fields)...);
  }

  Status status() { return reader().status(); }

  // One member; every rule reads alike.
  template <class T>
  void field(std::string_view key, T& out, Rule) {
    ObjectReader& r = reader();
    if constexpr (detail::Scalar<T>) {
      readScalar(r, key, out);
    } else if constexpr (detail::IsOptional<T>::value) {
      using U = typename T::value_type;
      if constexpr (std::same_as<U, std::string>) {
        r.OptString(key, out);
      } else if constexpr (std::same_as<U, bool>) {
        r.OptBool(key, out);
      } else if constexpr (std::same_as<U, std::int64_t>) {
        r.OptInt(key, out);
      } else if constexpr (std::same_as<U, double>) {
        r.OptFloat(key, out);
      } else if constexpr (detail::IsVector<U>::value) {
        readList(r, key, out);
      } else {
        r.OptObject(key, out, ReadRecord<U>);
      }
    } else if constexpr (detail::IsVector<T>::value) {
      std::optional<T> list;  // null or missing: the empty list
      readList(r, key, list);
      if (list) out = std::move(*list);
    } else {
      r.Object(key, out, ReadRecord<T>);
    }
  }

 private:
  ObjectReader& reader() {
    if (!r_) r_.emplace(v_, "");
    return *r_;
  }

  template <class T>
  static void readScalar(ObjectReader& r, std::string_view key, T& out) {
    if constexpr (std::same_as<T, std::string>) {
      r.String(key, out);
    } else if constexpr (std::same_as<T, bool>) {
      r.Bool(key, out);
    } else if constexpr (std::same_as<T, double>) {
      r.Float(key, out);
    } else {
      r.Int(key, out);
    }
  }

  template <class E>
  static void readList(ObjectReader& r, std::string_view key, std::optional<std::vector<E>>& out) {
    if constexpr (std::same_as<E, std::string>) {
      r.StringList(key, out);
    } else {
      r.List(key, out, ReadRecord<E>);
    }
  }

  const Value& v_;
  std::optional<ObjectReader> r_;
};

class FieldWriter {
 public:
  explicit FieldWriter(Writer& w) : w_(w) {}

  template <class... F>
  void operator()(std::string_view, F&&... fields) {
    detail::eachField(*this, std::forward<F>(fields)...);
  }

  template <class T>
  void field(std::string_view key, const T& v, Rule rule) {
    bool empty = detail::isEmpty(v);
    if (rule == Rule::OmitIfEmpty && empty) return;
    w_.Key(key);
    if (rule == Rule::AlwaysNull || (rule == Rule::NullIfEmpty && empty)) {
      w_.Null();
      return;
    }
    value(v);
  }

 private:
  template <class T>
  void value(const T& v) {
    if constexpr (std::same_as<T, std::string>) {
      w_.String(v);
    } else if constexpr (std::same_as<T, bool>) {
      w_.Bool(v);
    } else if constexpr (std::same_as<T, double>) {
      w_.Float(v);
    } else if constexpr (std::integral<T>) {
      w_.Int(v);
    } else if constexpr (detail::IsOptional<T>::value) {
      if (v) {
        value(*v);
      } else {
        w_.Null();
      }
    } else if constexpr (detail::IsVector<T>::value) {
      w_.BeginArray();
      for (const auto& e : v) value(e);
      w_.EndArray();
    } else {
      WriteRecord(w_, v);
    }
  }

  Writer& w_;
};

// The record's members from a JSON object (or null: all zero values).
template <class T>
Status ReadRecord(const Value& v, T& out) {
  FieldReader r(v);
  fields(r, out);
  return r.status();
}

// The record as one JSON object, keys in description order.
template <class T>
void WriteRecord(Writer& w, const T& r) {
  w.BeginObject();
  FieldWriter fw(w);
  fields(fw, r);
  w.EndObject();
}

// The record a parse result holds.
template <class T>
Result<T> DecodeRecord(const Result<Value>& v) {
  if (!v) return Fail(v.error());
  T out{};
  if (auto st = ReadRecord(*v, out); !st) return Fail(st.error());
  return out;
}

// The record's compact JSON text.
template <class T>
std::string EncodeRecord(const T& r) {
  Writer w;
  WriteRecord(w, r);
  return w.Take();
}

}  // namespace quorvex::base::json
