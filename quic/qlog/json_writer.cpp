/*
 * Builds JSON by appending to one string, with no tree in between. Every value and key passes
 * through Sep(), which decides from afterKey_ and the top of the first_ stack whether a comma is
 * due. Callers must pair each Begin with its End and follow each Key with one value, since nothing
 * here checks the nesting.
 */
#include "quic/qlog/json_writer.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace quic::qlog {

std::string FormatFloat(double v) {
  // JSON has no literal for NaN or infinity.
  if (!std::isfinite(v)) return "0";
  // Fixed notation needs at most about 330 characters, reached by doubles near 1e-308.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

std::string FormatMilliseconds(int64_t ns) { return FormatFloat(static_cast<double>(ns) / 1e6); }

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0a: out += "\\n"; break;
      case 0x0c: out += "\\f"; break;
      case 0x0d: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// After a key the value needs no comma; at top level first_ is empty, so none is written either.
void JSONWriter::Sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) b_.push_back(',');
    first_.back() = false;
  }
}

// Sep() must run before the push, so that the comma goes to the enclosing container.
void JSONWriter::BeginObject() { Sep(); b_.push_back('{'); first_.push_back(true); }
void JSONWriter::EndObject() { b_.push_back('}'); first_.pop_back(); }
void JSONWriter::BeginArray() { Sep(); b_.push_back('['); first_.push_back(true); }
void JSONWriter::EndArray() { b_.push_back(']'); first_.pop_back(); }

void JSONWriter::Key(std::string_view k) {
  Sep();
  AppendEscaped(b_, k);
  b_.push_back(':');
  afterKey_ = true;
}

void JSONWriter::String(std::string_view v) { Sep(); AppendEscaped(b_, v); }
void JSONWriter::Int(int64_t v) { Sep(); b_ += std::to_string(v); }
void JSONWriter::Uint(uint64_t v) { Sep(); b_ += std::to_string(v); }
void JSONWriter::Float(double v) { Sep(); b_ += FormatFloat(v); }
void JSONWriter::Bool(bool v) { Sep(); b_ += v ? "true" : "false"; }
void JSONWriter::Null() { Sep(); b_ += "null"; }

}  // namespace quic::qlog
