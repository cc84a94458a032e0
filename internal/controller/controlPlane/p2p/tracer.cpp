/*
 * Turns a hole-punch event into one debug log line. Trace hands the event to PayloadMapText, which
 * goes through the payload's JSON form and lets ValueText walk the parsed tree recursively, with
 * NumberText printing the numbers.
 */
#include "internal/controller/controlPlane/p2p/tracer.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "util/log_sink.h"
#include "p2pstack/p2p/protocol/holepunch/event_json.h"

namespace vantle::controlplane::overlay {

namespace {

// A decoded JSON number (a double) the way a default print shows it: the shortest
// digits that read back the same, in exponent form when the decimal exponent is below
// -4 or at least 6 ("1.5e+09", "250", "0.001").
std::string NumberText(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  const auto e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (s[e + 1] == '-') exp = -exp;
  // 1.5e9 has exponent 9 and stays "1.5e+09"; 250 has exponent 2 and goes on to the fixed form.
  // The text is copied out because s only views buf, which the next conversion overwrites.
  if (exp < -4 || exp >= 6) return std::string(s);  // to_chars already writes e+09
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

std::string ValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    // Integers pass through double too, so 1000000 prints as "1e+06" and values beyond 2^53 may
    // lose digits.
    case nlohmann::json::value_t::number_float: return NumberText(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + ValueText(v[i]);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, x] : v.items()) {  // nlohmann::json keeps keys sorted
        out += (first ? "" : " ") + k + ":" + ValueText(x);
        first = false;
      }
      return out + "]";
    }
    default: return "";
  }
}

}  // namespace

std::string PayloadMapText(const ::p2p::holepunch::Event& evt) {
  // With exceptions turned off, unreadable text yields a discarded value, which is not an object
  // and so ends as "map[]".
  auto payload = nlohmann::json::parse(::p2p::holepunch::EvtJSON(evt.Evt), nullptr, false);
  if (!payload.is_object()) return "map[]";
  return ValueText(payload);
}

void HolePunchTracer::Trace(::p2p::holepunch::Event evt) {
  std::lock_guard lk(mu_);
  // Asked first, so that a disabled debug level costs no JSON round trip.
  if (!util::GetLogSink()->Enabled(util::LogLevel::Debug, "controlplane")) return;
  const util::LogField fields[] = {{"module", "controlplane"}, {"fn", "hole_punch_trace"}};
  util::Log(util::LogLevel::Debug, "controlplane", "hole punch event: " + PayloadMapText(evt), fields);
}

}  // namespace vantle::controlplane::overlay
