// A small streaming JSON writer for qlog records: compact output (no white space),
// keys in the order written, qlog's string escapes and millisecond floats. Not
// thread-safe; one record at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quic::qlog {

// Shortest decimal form that reads back as the same double, never with an exponent.
std::string FormatFloat(double v);
// Nanoseconds as milliseconds in FormatFloat's form (1500 ns -> "0.0015").
std::string FormatMilliseconds(int64_t ns);
// s as a JSON string literal with quotes: \" and \\, \b \t \n \f \r, other control
// bytes as \u00xx; every other byte unchanged.
void AppendEscaped(std::string& out, std::string_view s);

class JSONWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Starts a member; the next value (or nested object/array) is its value.
  void Key(std::string_view k);

  void String(std::string_view v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void Milliseconds(int64_t ns) { Float(static_cast<double>(ns) / 1e6); }
  void Bool(bool v);
  void Null();

  // Member shorthands.
  void StringKey(std::string_view k, std::string_view v) { Key(k); String(v); }
  void IntKey(std::string_view k, int64_t v) { Key(k); Int(v); }
  void UintKey(std::string_view k, uint64_t v) { Key(k); Uint(v); }
  void BoolKey(std::string_view k, bool v) { Key(k); Bool(v); }
  void MillisecondsKey(std::string_view k, int64_t ns) { Key(k); Milliseconds(ns); }
  // Omit-when-zero variants.
  void IntKeyOmitEmpty(std::string_view k, int64_t v) { if (v != 0) IntKey(k, v); }
  void UintKeyOmitEmpty(std::string_view k, uint64_t v) { if (v != 0) UintKey(k, v); }
  void StringKeyOmitEmpty(std::string_view k, std::string_view v) { if (!v.empty()) StringKey(k, v); }
  void MillisecondsKeyOmitEmpty(std::string_view k, int64_t ns) { if (ns != 0) MillisecondsKey(k, ns); }
  // null when zero.
  void IntKeyNullEmpty(std::string_view k, int64_t v) { Key(k); if (v == 0) Null(); else Int(v); }

  const std::string& str() const { return b_; }
  std::string& buffer() { return b_; }

 private:
  void Sep();
  std::string b_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
};

}  // namespace quic::qlog
