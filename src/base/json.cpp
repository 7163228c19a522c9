/*
 * Reads and writes JSON on top of nlohmann's value type. On the way in, Parse turns exceptions
 * into error results, and an ObjectReader then looks up members, checks their kind and stores
 * them, keeping the first failure for status(). On the way out, Writer appends straight to one
 * string and tracks the open containers to place commas. Its callers must emit keys, values and
 * closing brackets in a valid order, since Writer does not check it.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <utility>

namespace quorvex::base::json {

namespace {

Error parseError(const std::exception& e) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest reads well.
  std::string_view w = e.what();
  if (!w.empty() && w.front() == '[') {
    if (auto p = w.find("] "); p != std::string_view::npos) w.remove_prefix(p + 2);
  }
  // nlohmann quotes the offending token ("; last read: '...'"), which may be
  // part of a secret or passphrase; the position alone locates the fault.
  std::string text(w);
  constexpr std::string_view kLastRead = "; last read: '";
  if (auto p = text.find(kLastRead); p != std::string::npos) {
    // The search runs from the end so that a token which itself contains this text cannot end the
    // cut early. The closing quote goes too and "; expected ..." stays; without that part,
    // everything from p on is dropped.
    auto q = text.rfind("'; expected ");
    text.erase(p, q != std::string::npos && q > p ? q + 1 - p : std::string::npos);
  }
  return Error(fmt::format("json: {}", text));
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(parseError(e));
  }
}

Result<Value> ParseFirst(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    Value v;
    in >> v;
    return v;
  } catch (const std::exception& e) {
    return Fail(parseError(e));
  }
}

std::string_view KindName(const Value& v) {
  using K = Value::value_t;
  static constexpr std::pair<K, std::string_view> kNames[] = {
      {K::null, "null"},     {K::object, "object"}, {K::array, "array"},
      {K::string, "string"}, {K::boolean, "bool"},  {K::binary, "binary"},
  };
  for (const auto& [kind, name] : kNames) {
    if (v.type() == kind) return name;
  }
  // The integer and float kinds are not in the table and end up here.
  return "number";
}

Result<std::int64_t> ToInt(const Value& v) {
  // This test must come first: is_number_integer() is also true for unsigned values, and
  // 9223372036854775808 would then skip the range check.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Failf("json: number {} overflows int64", u);
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // The stored kind decides, not the value, so 2.0 is refused as well.
  if (v.is_number_float()) return Failf("json: number {} is not an integer", v.dump());
  return Failf("json: {} is not an integer", KindName(v));
}

// Keeps a reference to v, which must outlive the reader. A value of the wrong kind is recorded as
// the first error, which turns the reads that follow into no-ops.
ObjectReader::ObjectReader(const Value& v, std::string_view what) : v_(v), what_(what) {
  if (!v_.is_null() && !v_.is_object()) {
    err_ = Errorf("json: cannot unmarshal {} into {} of type object", KindName(v_), what_);
  }
}

Status ObjectReader::status() const {
  if (!err_.ok()) return Fail(err_);
  return {};
}

// Null is treated as absent here, before the kind is checked, which is why a null member never
// causes a type error.
const Value* ObjectReader::member(std::string_view key) {
  if (!err_.ok() || !v_.is_object()) return nullptr;
  auto it = v_.find(key);
  if (it == v_.end() || it->is_null()) return nullptr;
  return &*it;
}

// A number is shown with its text, other kinds by name only, so the content of a string stays out
// of the message.
void ObjectReader::typeError(std::string_view key, const Value& v, std::string_view want) {
  if (!err_.ok()) return;
  err_ = Errorf("json: cannot unmarshal {} into {}.{} of type {}",
                v.is_number() ? fmt::format("number {}", v.dump()) : std::string(KindName(v)),
                what_, key, want);
}

bool ObjectReader::fail(const Status& s) {
  if (s) return true;
  // A nested reader's error is taken over as it is, without the outer key being added.
  if (err_.ok()) err_ = s.error();
  return false;
}

namespace {
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
}  // namespace

const Value* ObjectReader::typed(std::string_view key, bool (Value::*is)() const noexcept,
                                 std::string_view want) {
  const Value* v = member(key);
  if (v == nullptr) return nullptr;
  // The kind test is passed in as a member pointer, so the typed getters share one lookup and one
  // error path.
  if (!((*v).*is)()) {
    typeError(key, *v, want);
    return nullptr;
  }
  return v;
}

std::optional<std::int64_t> ObjectReader::integer(std::string_view key, std::string_view want,
                                                  std::int64_t lo, std::int64_t hi) {
  const Value* v = member(key);
  if (v == nullptr) return std::nullopt;
  // The text "type" is never shown: a wrong kind, a fraction and a value out of range all end in
  // the same typeError below.
  auto i = v->is_number() ? ToInt(*v) : Result<std::int64_t>(Fail(Error("type")));
  if (!i || *i < lo || *i > hi) {
    typeError(key, *v, want);
    return std::nullopt;
  }
  return *i;
}

void ObjectReader::String(std::string_view key, std::string& out) {
  if (const Value* v = typed(key, &Value::is_string, "string")) {
    out = v->get_ref<const std::string&>();
  }
}

void ObjectReader::OptString(std::string_view key, std::optional<std::string>& out) {
  if (const Value* v = typed(key, &Value::is_string, "string")) {
    out = v->get_ref<const std::string&>();
  }
}

void ObjectReader::Bool(std::string_view key, bool& out) {
  if (const Value* v = typed(key, &Value::is_boolean, "bool")) out = v->get<bool>();
}

void ObjectReader::OptBool(std::string_view key, std::optional<bool>& out) {
  if (const Value* v = typed(key, &Value::is_boolean, "bool")) out = v->get<bool>();
}

void ObjectReader::Int(std::string_view key, std::int64_t& out) {
  if (auto i = integer(key, "int64", kMinInt64, kMaxInt64)) out = *i;
}

void ObjectReader::Int(std::string_view key, int& out) {
  if (auto i =
          integer(key, "int", std::numeric_limits<int>::min(), std::numeric_limits<int>::max())) {
    // The bounds given to integer() make this cast lossless.
    out = static_cast<int>(*i);
  }
}

void ObjectReader::OptInt(std::string_view key, std::optional<std::int64_t>& out) {
  if (auto i = integer(key, "int64", kMinInt64, kMaxInt64)) out = *i;
}

void ObjectReader::Float(std::string_view key, double& out) {
  // Integers pass is_number too, so 3 reads as 3.0.
  if (const Value* v = typed(key, &Value::is_number, "float64")) out = v->get<double>();
}

void ObjectReader::OptFloat(std::string_view key, std::optional<double>& out) {
  if (const Value* v = typed(key, &Value::is_number, "float64")) out = v->get<double>();
}

void ObjectReader::StringList(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Value* v = typed(key, &Value::is_array, "[]string");
  if (v == nullptr) return;
  // Elements are gathered aside and moved to out at the end, so a bad element leaves out as it
  // was.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const Value& e : *v) {
    if (!e.is_string()) {
      if (e.is_null()) {
        items.emplace_back();  // null element reads as the zero string
        continue;
      }
      return typeError(key, e, "string");
    }
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
}

std::string FormatFloat(double f) {
  if (!std::isfinite(f)) return "null";
  char buf[64];
  double a = std::fabs(f);
  // Zero is kept out of the exponent form, although it lies below 1e-6, and prints as "0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7": no zero padding in the exponent.
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size()) {
      // Position e + 1 holds the sign, so the digits start at e + 2. The loop stops before the
      // last character, which leaves at least one digit; "1e+21" has no leading zero and stays as
      // it is.
      size_t digits = e + 2;
      size_t end = digits;
      while (end + 1 < s.size() && s[end] == '0') end++;
      s.erase(digits, end - digits);
    }
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  unsigned min;
  unsigned cp;
  // An ASCII byte matches none of these ranges and gives 0, so callers must handle bytes below
  // 0x80 first.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800. Surrogates
  // and values past U+10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  // start marks the first byte not yet copied. Plain bytes and valid UTF-8 only move i, and the
  // pending run is copied in one piece at the next escape or at the end. For ab"cd, "ab" is
  // flushed at i = 2, then the escaped quote is written, and "cd" follows after the loop.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      i++;
      continue;
    }
    if (c >= 0x80) {
      size_t n = utf8Len(s, i);
      if (n > 0) {
        i += n;
        continue;
      }
    }
    out.append(s.substr(start, i - start));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out += "\\ufffd";  // a byte that is not valid UTF-8
        }
    }
    // Just one byte is skipped, so each byte of a broken sequence is judged again by itself.
    i++;
    start = i;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// Runs before each key and value. A value right after its key only clears the flag; otherwise a
// comma is written unless this is the first item of the innermost container. In {"a":1,"b":2} the
// comma therefore comes from Key("b"). At top level nothing is written.
void Writer::comma() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::open(char bracket) {
  // Must run before the push, because the comma belongs to the enclosing container.
  comma();
  out_.push_back(bracket);
  first_.push_back(true);
  return *this;
}

Writer& Writer::close(char bracket) {
  out_.push_back(bracket);
  // Returns to the enclosing container's flag, which open() has already cleared. Each close needs
  // an open before it, as pop_back on an empty vector is undefined.
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginObject() { return open('{'); }

Writer& Writer::EndObject() { return close('}'); }

Writer& Writer::BeginArray() { return open('['); }

Writer& Writer::EndArray() { return close(']'); }

Writer& Writer::Key(std::string_view k) {
  comma();
  AppendQuoted(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  comma();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(std::int64_t i) {
  comma();
  // The longest int64 text has 20 characters, sign included.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Float(double f) {
  comma();
  out_ += FormatFloat(f);
  return *this;
}

Writer& Writer::Bool(bool b) {
  comma();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  comma();
  out_ += "null";
  return *this;
}

// The text is copied unchecked, so it must be exactly one complete JSON value.
Writer& Writer::Raw(std::string_view json) {
  comma();
  out_.append(json);
  return *this;
}

Writer& Writer::StringList(const std::optional<std::vector<std::string>>& v) {
  if (!v) return Null();
  BeginArray();
  for (const auto& s : *v) String(s);
  return EndArray();
}

}  // namespace quorvex::base::json
