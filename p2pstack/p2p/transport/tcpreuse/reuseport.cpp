/*
 * Lowercases the environment value, compares it with three off words and keeps the answer in a
 * function-local static, so changing the variable after the first call has no effect.
 */
#include "p2pstack/p2p/transport/tcpreuse/reuseport.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "util/log_sink.h"

namespace p2p::tcpreuse {

namespace {

std::string Lower(std::string_view v) {
  std::string s(v);
  // tolower needs a value in unsigned char range, so a possibly negative char is cast first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool ReuseportSwitchFor(std::optional<std::string_view> value) {
  if (!value) return true;
  const std::string v = Lower(*value);
  return !(v == "false" || v == "f" || v == "0");
}

bool ReuseportIsAvailable() {
  static const bool on = [] {
    const char* env = std::getenv("LIBP2P_TCP_REUSEPORT");
    const auto value = env ? std::optional<std::string_view>(env) : std::nullopt;
    const bool available = ReuseportSwitchFor(value);
    if (!available) {
      // An unset variable gives true, so value is present here.
      vantle::util::Logger("tcp-demultiplex").Infof("REUSEPORT disabled (LIBP2P_TCP_REUSEPORT={})", Lower(*value));
    }
    return available;
  }();
  return on;
}

}  // namespace p2p::tcpreuse
