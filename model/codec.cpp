/*
 * Writes values as compact JSON text and gives read access to parsed JSON. Writer appends to one
 * string, and its BeforeValue places the commas for values and keys alike, so calls must come in
 * document order. Document owns the parsed tree, while a Value is a bare pointer into it whose
 * lookups return further pointers. The header's templates drive both sides, with Decoder keeping
 * the first failure and its path. WriteValue joins the halves by walking a parsed tree into a
 * Writer.
 */
#include "model/codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace vantle::model::codec {
namespace {

using Json = nlohmann::json;

// Value stores an untyped pointer, which keeps the JSON library out of the header. The cast holds
// because non-null pointers come from Document::root or from nodes of its tree.
const Json& J(const void* p) { return *static_cast<const Json*>(p); }

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, unsigned& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned c0 = b(0);
  std::size_t n = 0;
  unsigned min = 0;
  // 0xc0 and 0xc1 could only begin overlong forms, and bytes from 0xf5 on would pass U+10FFFF, so
  // neither is accepted as a lead byte.
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    n = 2, cp = c0 & 0x1f, min = 0x80;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    n = 3, cp = c0 & 0x0f, min = 0x800;
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    n = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  // min is the smallest code point that needs n bytes: e0 80 80 decodes to 0, below 0x800, and is
  // refused as overlong.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    const std::size_t n = Utf8SequenceLength(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // JSON allows these two raw, but older JavaScript treats them as line ends inside string
      // literals.
      AppendUnicodeEscape(out, cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero is excluded because it would otherwise count as below 1e-6 and be written with an
  // exponent. The limits also keep fixed notation short enough for buf.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto r = std::to_chars(buf, buf + sizeof buf, v,
                               exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (exp) {
    // A two-digit negative exponent with a leading zero loses the zero: 1e-07 -> 1e-7.
    const std::size_t n = text.size();
    // Exponents such as -10 have no leading zero and pass unchanged, as do positive ones, which
    // start at 21 here.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return;
    }
  }
  out.append(text);
}

int Base64Index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// depth_left counts the current value too: with 1 a plain number passes, but [1] fails at its
// element. After a failure the writer holds unfinished text with containers still open, so that
// output must be dropped.
util::Status WriteValueAt(Writer& w, const Json& j, int depth_left) {
  if (depth_left <= 0) return util::Error::New("JSON nesting too deep");
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary: w.Null(); break;
    case Json::value_t::boolean: w.Bool(j.get<bool>()); break;
    case Json::value_t::number_integer: w.Int(j.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: w.Uint(j.get<std::uint64_t>()); break;
    case Json::value_t::number_float: w.Double(j.get<double>()); break;
    case Json::value_t::string: w.String(j.get_ref<const std::string&>()); break;
    case Json::value_t::array:
      w.BeginArray();
      for (const auto& e : j) VTRY(WriteValueAt(w, e, depth_left - 1));
      w.EndArray();
      break;
    case Json::value_t::object:
      w.BeginObject();
      for (const auto& [k, e] : j.items()) {
        w.Key(k);
        VTRY(WriteValueAt(w, e, depth_left - 1));
      }
      w.EndObject();
      break;
  }
  return {};
}

}  // namespace

// The top of first_ tells whether the innermost container is still empty. In {"a":1,"b":2} the key
// "a" clears it, 1 takes no comma because it follows a key, and "b" gets one. At top level nothing
// separates values.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::Null() { BeforeValue(); out_ += "null"; }
void Writer::Bool(bool v) { BeforeValue(); out_ += v ? "true" : "false"; }
void Writer::Int(std::int64_t v) { BeforeValue(); out_ += std::to_string(v); }
void Writer::Uint(std::uint64_t v) { BeforeValue(); out_ += std::to_string(v); }
void Writer::Double(double v) { BeforeValue(); AppendDouble(out_, v); }
void Writer::String(std::string_view v) { BeforeValue(); AppendQuoted(out_, v); }

std::string EncodeBase64(std::span<const std::uint8_t> v) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((v.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= v.size(); i += 3) {
    const unsigned n = (v[i] << 16) | (v[i + 1] << 8) | v[i + 2];
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  // One byte left over gives two characters and "==", two give three and "=". The single byte 0x4d
  // splits into 19 and 16, hence "TQ==".
  if (const std::size_t rest = v.size() - i; rest > 0) {
    const unsigned n = (v[i] << 16) | (rest == 2 ? v[i + 1] << 8 : 0);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void Writer::Base64(std::span<const std::uint8_t> v) {
  BeforeValue();
  out_ += '"';
  out_ += EncodeBase64(v);
  out_ += '"';
}

// A container is itself an element of its parent, so BeforeValue must run before the new level is
// pushed. Each End call pops one level and needs its matching Begin.
void Writer::BeginObject() { BeforeValue(); out_ += '{'; first_.push_back(true); }
void Writer::EndObject() { first_.pop_back(); out_ += '}'; }
void Writer::BeginArray() { BeforeValue(); out_ += '['; first_.push_back(true); }
void Writer::EndArray() { first_.pop_back(); out_ += ']'; }

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
}

// Decodes into a local buffer, so out keeps its old content on failure. Line breaks are skipped
// anywhere; other white space is refused.
bool DecodeBase64(std::string_view text, Bytes& out) {
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  unsigned quad[4];
  int have = 0;
  int pad = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // A byte needs at least two characters, so padding can only fill the third and fourth
      // places.
      if (have < 2) return false;
      ++pad;
      quad[have++] = 0;
    } else {
      const int x = Base64Index(c);
      if (x < 0 || pad > 0) return false;
      quad[have++] = static_cast<unsigned>(x);
    }
    if (have == 4) {
      const unsigned n = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      bytes.push_back(static_cast<std::uint8_t>(n >> 16));
      // Padding tells how many bytes the group lacks: "TQ==" has pad 2 and yields only 0x4d.
      if (pad < 2) bytes.push_back(static_cast<std::uint8_t>(n >> 8));
      if (pad < 1) bytes.push_back(static_cast<std::uint8_t>(n));
      have = 0;
      if (pad > 0) break;
    }
  }
  // Nothing may follow the padding, and the text must come in whole groups of four.
  if (have != 0) return false;
  if (pad > 0) {
    // The loop above stopped at the padded group, so the rest is checked here: "TQ==TQ==" fails at
    // the second T, and "TQ===" because three signs do not equal pad.
    int padding = 0;
    for (std::size_t i = text.find('='); i < text.size(); ++i) {
      if (text[i] == '=') {
        ++padding;
      } else if (text[i] != '\r' && text[i] != '\n') {
        return false;
      }
    }
    if (padding != pad) return false;
  }
  out = std::move(bytes);
  return true;
}

Value::Kind Value::kind() const {
  if (p_ == nullptr) return Kind::kAbsent;
  switch (J(p_).type()) {
    case Json::value_t::boolean: return Kind::kBool;
    // The parser stores negative integers as signed and the others as unsigned, so -5 is kInt and
    // 5 is kUint. An integer too large for 64 bits becomes a double, which Decode refuses for
    // integer fields.
    case Json::value_t::number_integer: return Kind::kInt;
    case Json::value_t::number_unsigned: return Kind::kUint;
    case Json::value_t::number_float: return Kind::kDouble;
    case Json::value_t::string: return Kind::kString;
    case Json::value_t::array: return Kind::kArray;
    case Json::value_t::object: return Kind::kObject;
    default: return Kind::kNull;
  }
}

// These accessors do not test for an absent value, so check kind() first; AsBool and AsString also
// throw when the kind differs.
bool Value::AsBool() const { return J(p_).get<bool>(); }
std::int64_t Value::AsInt() const { return J(p_).get<std::int64_t>(); }
std::uint64_t Value::AsUint() const { return J(p_).get<std::uint64_t>(); }
double Value::AsDouble() const { return J(p_).get<double>(); }
std::string_view Value::AsString() const { return J(p_).get_ref<const std::string&>(); }

std::size_t Value::size() const {
  if (p_ == nullptr) return 0;
  const Json& j = J(p_);
  // The library reports size 1 for a plain number or text, so only containers are asked.
  return j.is_array() || j.is_object() ? j.size() : 0;
}

Value Value::At(std::size_t i) const {
  // The library does not check the index of a const array, so it is done here. An absent result
  // can be searched again, which lets lookups be chained.
  if (p_ == nullptr || !J(p_).is_array() || i >= J(p_).size()) return Value();
  return Value(&J(p_)[i]);
}

Value Value::Find(std::string_view key) const {
  if (p_ == nullptr || !J(p_).is_object()) return Value();
  const Json& j = J(p_);
  const auto it = j.find(key);
  return it == j.end() ? Value() : Value(&*it);
}

Value Value::FindFold(std::string_view key) const {
  if (p_ == nullptr || !J(p_).is_object()) return Value();
  const Json& j = J(p_);
  // The exact lookup comes first because upper case sorts earlier: for "id" in {"ID":1,"id":2} the
  // scan alone would find 1.
  if (const auto it = j.find(key); it != j.end()) return Value(&*it);
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (const auto& [k, e] : j.items()) {
    // std::equal reads as many characters from key as k has, so the lengths must match first.
    if (k.size() != key.size()) continue;
    if (std::equal(k.begin(), k.end(), key.begin(),
                   [&](char a, char b) { return lower(static_cast<unsigned char>(a)) == lower(static_cast<unsigned char>(b)); })) {
      return Value(&e);
    }
  }
  return Value();
}

void Value::ForEachMember(const std::function<bool(std::string_view, const Value&)>& fn) const {
  if (p_ == nullptr || !J(p_).is_object()) return;
  for (const auto& [k, e] : J(p_).items()) {
    if (!fn(k, Value(&e))) return;
  }
}

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::kAbsent: return "nothing";
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDouble: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

util::Result<Document> Document::Parse(std::string_view text) {
  try {
    auto j = std::make_shared<const Json>(Json::parse(text.begin(), text.end()));
    Document doc;
    doc.impl_ = std::move(j);
    return doc;
  } catch (const Json::exception& e) {
    // This view points into the exception's text, so the message has to be built before the
    // handler ends.
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (const auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    return util::Errorf("invalid JSON: {}", what);
  }
}

Value Document::root() const { return Value(impl_.get()); }

util::Status WriteValue(Writer& w, const Value& v, int max_depth) {
  // Absent has no JSON form and is an error, whereas a JSON null is present and gets written.
  if (!v.present()) return util::Error::New("no value to write");
  return WriteValueAt(w, J(v.p_), max_depth);
}

// Array positions are not pushed, so a bad element is reported under the field that holds the
// array.
std::string Decoder::Path() const {
  if (path_.empty()) return "value";
  std::string p;
  for (const auto& k : path_) {
    if (!p.empty()) p += '.';
    p.append(k);
  }
  return p;
}

bool Decoder::TypeError(const Value& got, std::string_view want) {
  // Only the first failure is kept. The path is built at once, because callers pop their keys as
  // they return.
  if (!err_) err_ = util::Errorf("cannot decode {}: expected {}, got {}", Path(), want, got.KindName());
  return false;
}

bool Decoder::Fail(std::string_view why) {
  if (!err_) err_ = util::Errorf("cannot decode {}: {}", Path(), why);
  return false;
}

}  // namespace vantle::model::codec
