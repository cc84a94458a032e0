/*
 * Writes a sampled one-line record about a peer. LogPeerStatus checks the rate and the log level,
 * then asks Draw for a random number, and only a 0 lets the line be built and logged.
 * FormatPeerStatus builds the text and sends each value through Quote, so a quote or line break
 * inside a value cannot split the record.
 */
#include "p2pstack/core/canonicallog/canonicallog.h"

#include <fmt/format.h>

#include <array>

#include "util/log_sink.h"
#include "util/random.h"

namespace p2p::canonicallog {

namespace {

const vantle::util::Logger& Log() {
  // Allocated once and not deleted, so logging still works while other statics are destroyed at
  // exit.
  static const auto* l = new vantle::util::Logger("canonical-log");
  return *l;
}

// A uniform draw from [0, n) by rejection, so no value is favoured; nullopt when the
// random source fails (the line is then skipped).
std::optional<uint64_t> Draw(uint64_t n) {
  // The limit is a multiple of n, so all remainders are equally likely below it. For n = 100 it is
  // UINT64_MAX - 15, and the top 16 values are drawn again. n must not be 0.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    std::array<uint8_t, 8> b{};
    if (!vantle::util::RandomBytes(b)) return std::nullopt;
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    if (v < limit) return v % n;
  }
}

// Length of the valid UTF-8 sequence at the front of `s`, or 0.
std::size_t Utf8Length(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  // Bytes 0x80 to 0xc1 cannot start a sequence and give 0. The caller must pass a non-empty view.
  std::size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  for (std::size_t i = 1; i < n; i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    std::size_t take = 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // 0x7f fails both this test and the next, so it is written as \x7f.
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else if (std::size_t n = c >= 0x80 ? Utf8Length(s) : 0; n > 0) {
          out.append(s.substr(0, n));
          take = n;
        } else {
          out += fmt::format("\\x{:02x}", c);
        }
    }
    s.remove_prefix(take);
  }
  out.push_back('"');
  return out;
}

std::string FormatPeerStatus(int sample_rate, const peer::ID& p, const multiaddr::Multiaddr& addr,
                             std::initializer_list<std::string_view> keyVals) {
  std::string kv;
  std::size_t i = 0;
  for (std::string_view t : keyVals) {
    if (i++ % 2 == 0) {
      kv += fmt::format(" {}=", t);
    } else {
      kv += Quote(t);
    }
  }
  return fmt::format("CANONICAL_PEER_STATUS: peer={} addr={} sample_rate={}{}", p.String(), addr.String(),
                     sample_rate, kv);
}

void LogPeerStatus(int sample_rate, const peer::ID& p, const multiaddr::Multiaddr& addr,
                   std::initializer_list<std::string_view> keyVals) {
  // Refusing 0 here also keeps Draw from dividing by zero.
  if (sample_rate <= 0 || !Log().Enabled(vantle::util::LogLevel::Info)) return;
  auto draw = Draw(static_cast<uint64_t>(sample_rate));
  if (!draw || *draw != 0) return;
  vantle::util::Log(vantle::util::LogLevel::Info, Log().subsystem(), FormatPeerStatus(sample_rate, p, addr, keyVals));
}

}  // namespace p2p::canonicallog
