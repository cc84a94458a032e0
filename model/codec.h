// The JSON form of every record exchanged by the daemon, and the means to give other
// records the same form.
//
// Output rules (one set for every record):
// - compact text, keys in the order the record's fields are described;
// - a field flagged kOmitEmpty is left out when it is false, 0, "", an empty or absent
//   list, an empty map or an absent value;
// - an absent list (List<T> holding nullopt) and an absent value are written as null, a
//   present empty list as [];
// - byte fields as standard padded base64, empty ones as null;
// - in texts, "<", ">", "&", U+2028 and U+2029 are escaped (\u003c, \u003e, \u0026,
//   \u2028, \u2029) and invalid UTF-8 becomes U+FFFD;
// - 64-bit integers are written exactly; floating point in the shortest form that
//   reads back to the same value (exponent form below 1e-6 and from 1e21 on), and a
//   non-finite value as null.
// Input rules: unknown keys are ignored; a missing key or null leaves a field as it was
// (null empties a list, a map or an optional); a value of the wrong type, an integer
// out of range or bad base64 fails the decoding, naming the field's path.
// With DecodeOptions::fold_keys a record's keys also match without regard to ASCII
// letter case (documents from the controller): a key spelled exactly wins, else the
// first in byte order of the keys that differ from it only in case. The type rule is
// unchanged, so a wrong type under a key matched that way fails the whole document.
//
// To describe a record: declare its hooks next to it with VANTLE_JSON_DECLARE
// (model/json_fwd.h) and define them in a .cpp file:
//   VANTLE_JSON_FIELDS(Node, Field("ip_addr", &Node::IpAddr), Field("id", &Node::Id))
// Embed<Base>() writes the fields of a base record in place (a flat object).
//
// Writer, Document and Value are not shared between threads; the functions are
// reentrant.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "util/result.h"
#include "model/json_fwd.h"
#include "model/types.h"

namespace vantle::model::codec {

// Builds compact JSON text. The caller keeps the calls balanced (Key before each member).
class Writer {
 public:
  void Null();
  void Bool(bool v);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);
  void String(std::string_view v);
  void Base64(std::span<const std::uint8_t> v);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// A read-only view of one value of a parsed Document; valid while the Document lives.
// A default Value is absent (a missing key).
class Value {
 public:
  enum class Kind { kAbsent, kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  Value() = default;
  Kind kind() const;
  bool present() const { return p_ != nullptr; }
  bool IsNull() const { return kind() == Kind::kNull; }
  // Accessors of the value's own kind (kInt: negative integers; kUint: the others).
  bool AsBool() const;
  std::int64_t AsInt() const;
  std::uint64_t AsUint() const;
  double AsDouble() const;  // any number
  std::string_view AsString() const;
  // Arrays and objects.
  std::size_t size() const;
  Value At(std::size_t i) const;
  Value Find(std::string_view key) const;  // absent when missing or not an object
  // As Find, else the first member (byte order) whose key equals `key` without regard
  // to ASCII case.
  Value FindFold(std::string_view key) const;
  // Members in key order (byte-wise); stops when fn returns false.
  void ForEachMember(const std::function<bool(std::string_view, const Value&)>& fn) const;
  // The kind's name in error texts: "string", "number", "object", ...
  std::string_view KindName() const;

 private:
  friend class Document;
  friend util::Status WriteValue(Writer& w, const Value& v, int max_depth);
  explicit Value(const void* p) : p_(p) {}
  const void* p_ = nullptr;
};

// A parsed JSON text.
class Document {
 public:
  static util::Result<Document> Parse(std::string_view text);
  Value root() const;

 private:
  std::shared_ptr<const void> impl_;
};

// Writes a parsed value back out under the output rules, objects with their keys in
// sorted order. Fails on nesting deeper than `max_depth`.
util::Status WriteValue(Writer& w, const Value& v, int max_depth = 512);

struct DecodeOptions {
  bool fold_keys = false;  // match record keys without regard to case
};

// Collects the first decoding failure with the path of the field being decoded.
class Decoder {
 public:
  Decoder() = default;
  explicit Decoder(DecodeOptions options) : options_(options) {}
  const DecodeOptions& options() const { return options_; }
  void Push(std::string_view key) { path_.push_back(key); }
  void Pop() { path_.pop_back(); }
  // Records "cannot decode <path>: expected <want>, got <kind>"; returns false.
  bool TypeError(const Value& got, std::string_view want);
  bool Fail(std::string_view why);
  const util::Error& error() const { return err_; }

 private:
  std::string Path() const;
  DecodeOptions options_;
  std::vector<std::string_view> path_;
  util::Error err_;
};

// Field flags.
inline constexpr unsigned kOmitEmpty = 1u << 0;
// A text holding a date-time; written as the zero time "0001-01-01T00:00:00Z" when empty.
inline constexpr unsigned kTime = 1u << 1;

template <class C, class M>
struct FieldDesc {
  std::string_view key;
  M C::*member;
  unsigned flags;
};
template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view key, M C::*member, unsigned flags = 0) {
  return {key, member, flags};
}
template <class Base>
struct EmbedDesc {};
template <class Base>
constexpr EmbedDesc<Base> Embed() {
  return {};
}

// Standard padded base64, and its strict decoding (false on bad input).
std::string EncodeBase64(std::span<const std::uint8_t> v);
bool DecodeBase64(std::string_view text, Bytes& out);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class Cmp, class A>
struct IsStringMap<std::map<std::string, V, Cmp, A>> : std::true_type {};

template <class T>
constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;
}  // namespace detail

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || detail::IsVector<T>::value ||
                       detail::IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return true;
    if constexpr (detail::IsVector<typename T::value_type>::value) return v->empty();
    return false;
  } else {
    return false;  // records are never left out
  }
}

template <class T>
void Encode(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Base64(v);
    }
  } else if constexpr (detail::kIsInteger<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (detail::kIsInteger<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      Encode(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Encode(w, e);
    w.EndArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Encode(w, e);
    }
    w.EndObject();
  } else {
    w.BeginObject();
    EncodeJsonMembers(w, v);  // the record's own hook, found by argument-dependent lookup
    w.EndObject();
  }
}

template <class T>
bool Decode(const Value& v, T& out, Decoder& d) {
  using K = Value::Kind;
  const K k = v.kind();
  if (k == K::kAbsent) return true;
  if (k == K::kNull) {
    if constexpr (detail::IsOptional<T>::value) {
      out.reset();
    } else if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) {
      out.clear();
    }
    return true;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (k != K::kBool) return d.TypeError(v, "boolean");
    out = v.AsBool();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (k != K::kString) return d.TypeError(v, "base64 text");
    if (!DecodeBase64(v.AsString(), out)) return d.Fail("illegal base64 data");
  } else if constexpr (detail::kIsInteger<T> && std::is_signed_v<T>) {
    if (k == K::kInt) {
      const std::int64_t x = v.AsInt();
      if constexpr (sizeof(T) < sizeof(std::int64_t)) {
        if (x < std::numeric_limits<T>::min()) return d.Fail("integer out of range");
      }
      out = static_cast<T>(x);
    } else if (k == K::kUint) {
      if (v.AsUint() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return d.Fail("integer out of range");
      }
      out = static_cast<T>(v.AsUint());
    } else {
      return d.TypeError(v, "integer");
    }
  } else if constexpr (detail::kIsInteger<T>) {
    std::uint64_t x = 0;
    if (k == K::kInt) {
      if (v.AsInt() < 0) return d.Fail("negative value for an unsigned integer");
      x = static_cast<std::uint64_t>(v.AsInt());
    } else if (k == K::kUint) {
      x = v.AsUint();
    } else {
      return d.TypeError(v, "unsigned integer");
    }
    if constexpr (sizeof(T) < sizeof(std::uint64_t)) {
      if (x > std::numeric_limits<T>::max()) return d.Fail("integer out of range");
    }
    out = static_cast<T>(x);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (k != K::kInt && k != K::kUint && k != K::kDouble) return d.TypeError(v, "number");
    out = static_cast<T>(v.AsDouble());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (k != K::kString) return d.TypeError(v, "string");
    out.assign(v.AsString());
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!out) out.emplace();
    return Decode(v, *out, d);
  } else if constexpr (detail::IsVector<T>::value) {
    if (k != K::kArray) return d.TypeError(v, "array");
    T items(v.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!Decode(v.At(i), items[i], d)) return false;
    }
    out = std::move(items);
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (k != K::kObject) return d.TypeError(v, "object");
    T items;
    bool ok = true;
    v.ForEachMember([&](std::string_view key, const Value& e) {
      d.Push(key);
      ok = Decode(e, items[std::string(key)], d);
      d.Pop();
      return ok;
    });
    if (!ok) return false;
    out = std::move(items);
  } else {
    if (k != K::kObject) return d.TypeError(v, "object");
    return DecodeJsonMembers(v, out, d);  // the record's own hook
  }
  return true;
}

template <class C, class Cm, class M>
void EncodeMember(Writer& w, const C& v, const FieldDesc<Cm, M>& f) {
  const M& m = v.*(f.member);
  if ((f.flags & kOmitEmpty) != 0 && IsEmpty(m)) return;
  w.Key(f.key);
  if constexpr (std::is_same_v<M, std::string>) {
    if ((f.flags & kTime) != 0 && m.empty()) {
      w.String("0001-01-01T00:00:00Z");
      return;
    }
  }
  Encode(w, m);
}
template <class C, class B>
void EncodeMember(Writer& w, const C& v, EmbedDesc<B>) {
  EncodeJsonMembers(w, static_cast<const B&>(v));
}

template <class C, class Cm, class M>
bool DecodeMember(const Value& object, C& v, const FieldDesc<Cm, M>& f, Decoder& d) {
  const Value e = d.options().fold_keys ? object.FindFold(f.key) : object.Find(f.key);
  if (!e.present()) return true;
  d.Push(f.key);
  const bool ok = Decode(e, v.*(f.member), d);
  d.Pop();
  return ok;
}
template <class C, class B>
bool DecodeMember(const Value& object, C& v, EmbedDesc<B>, Decoder& d) {
  return DecodeJsonMembers(object, static_cast<B&>(v), d);
}

template <class C, class... Fs>
void EncodeMembers(Writer& w, const C& v, const std::tuple<Fs...>& fields) {
  std::apply([&](const auto&... f) { (EncodeMember(w, v, f), ...); }, fields);
}
template <class C, class... Fs>
bool DecodeMembers(const Value& object, C& v, const std::tuple<Fs...>& fields, Decoder& d) {
  return std::apply([&](const auto&... f) { return (DecodeMember(object, v, f, d) && ...); },
                    fields);
}

}  // namespace vantle::model::codec

// Defines the hooks declared by VANTLE_JSON_DECLARE; the arguments after the record are
// its Field(...) and Embed<...>() descriptions in output order.
#define VANTLE_JSON_FIELDS(Type, ...)                                                 \
  void EncodeJsonMembers(::vantle::model::codec::Writer& w, const Type& v) {          \
    using namespace ::vantle::model::codec;                                           \
    EncodeMembers(w, v, std::make_tuple(__VA_ARGS__));                                \
  }                                                                                   \
  bool DecodeJsonMembers(const ::vantle::model::codec::Value& object, Type& v,        \
                         ::vantle::model::codec::Decoder& d) {                        \
    using namespace ::vantle::model::codec;                                           \
    return DecodeMembers(object, v, std::make_tuple(__VA_ARGS__), d);                 \
  }
